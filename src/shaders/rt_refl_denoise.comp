#version 450 core
// The ray-traced reflections' denoiser, one pixel a thread. Mode 0, temporal: reprojects last
// frame's premultiplied history where the surface is the same, clipped to the neighbourhood in
// YCoCg, and writes the guide (normal, view depth, roughness) and moments (history length, depth).
// Modes 1 to 3: edge-aware a-trous passes at strides 1, 2 and 4; the last one un-premultiplies.
// Vulkan only (its push block); the OpenGL renderer never builds it.

layout(local_size_x = 8, local_size_y = 8) in;

layout(binding = 0) uniform sampler2D uInput;
layout(binding = 1) uniform sampler2D uHistory;
layout(binding = 2) uniform sampler2D uMoments;
layout(binding = 3) uniform sampler2D uDepth;
layout(binding = 4) uniform sampler2D uNormalMotion;
layout(binding = 5) uniform sampler2D uSpecular;
layout(binding = 6, rgba16f) uniform writeonly image2D uOutput;
layout(binding = 7, rg16f) uniform writeonly image2D uMomentsOut;
layout(binding = 8, rgba16f) uniform writeonly image2D uGuideOut;
layout(binding = 9) uniform sampler2D uGuide;

#ifdef VULKAN
layout(push_constant) uniform Push {
  vec4 proj;
  ivec2 size;
  int mode;
  int reset;
} pc;
#define P_PROJ pc.proj
#define P_SIZE pc.size
#define P_MODE pc.mode
#define P_RESET pc.reset
#else
uniform vec4 proj;
uniform ivec2 size;
uniform int mode;
uniform int reset;
#define P_PROJ proj
#define P_SIZE size
#define P_MODE mode
#define P_RESET reset
#endif

// The scene stores octahedral normals remapped to 0..1.
vec3 OctDecode(vec2 stored) {
  vec2 e = stored * 2.0 - 1.0;
  vec3 n = vec3(e, 1.0 - abs(e.x) - abs(e.y));
  if (n.z < 0.0) n.xy = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
  return normalize(n);
}

vec3 ToYCoCg(vec3 c) {
  return vec3(0.25 * c.r + 0.5 * c.g + 0.25 * c.b, 0.5 * c.r - 0.5 * c.b, -0.25 * c.r + 0.5 * c.g - 0.25 * c.b);
}

vec3 FromYCoCg(vec3 c) { return vec3(c.x + c.y - c.z, c.x + c.z, c.x - c.y - c.z); }

float ViewDepth(float d) { return d >= 1.0 ? 60000.0 : P_PROJ.w / (2.0 * d - 1.0 + P_PROJ.z); }

void Temporal(ivec2 p) {
  vec2 uv = (vec2(p) + 0.5) / vec2(P_SIZE);
  // the scene's targets are at render size, the reflections at their own: read by uv
  float d = textureLod(uDepth, uv, 0.0).r;
  vec4 nm = textureLod(uNormalMotion, uv, 0.0);
  float rough = textureLod(uSpecular, uv, 0.0).a;
  float depth = ViewDepth(d);
  imageStore(uGuideOut, p, vec4(nm.xy, depth, rough));
  if (d >= 1.0) {
    imageStore(uOutput, p, vec4(0.0));
    imageStore(uMomentsOut, p, vec4(0.0, depth, 0.0, 0.0));
    return;
  }
  vec4 c = texelFetch(uInput, p, 0);
  vec4 centre = vec4(c.rgb * c.a, c.a);
  vec4 m1 = vec4(0.0);
  vec4 m2 = vec4(0.0);
  for (int y = -1; y <= 1; ++y) {
    for (int x = -1; x <= 1; ++x) {
      vec4 s = texelFetch(uInput, clamp(p + ivec2(x, y), ivec2(0), P_SIZE - 1), 0);
      vec4 v = vec4(ToYCoCg(s.rgb * s.a), s.a);
      m1 += v;
      m2 += v * v;
    }
  }
  m1 /= 9.0;
  vec4 sigma = sqrt(max(m2 / 9.0 - m1 * m1, 0.0));
  float len = 0.0;
  vec4 previous = centre;
  vec2 prevUv = uv - nm.zw;
  if (P_RESET == 0 && all(greaterThanEqual(prevUv, vec2(0.0))) && all(lessThanEqual(prevUv, vec2(1.0)))) {
    vec2 moments = texture(uMoments, prevUv).rg;
    if (abs(moments.y - depth) < 0.05 * depth + 0.02) {
      len = moments.x;
      previous = texture(uHistory, prevUv);
    }
  }
  float t = clamp(rough / 0.6, 0.0, 1.0);
  float gamma = mix(1.0, 3.0, t);
  vec4 clipped = clamp(vec4(ToYCoCg(previous.rgb), previous.a), m1 - gamma * sigma, m1 + gamma * sigma);
  previous = vec4(FromYCoCg(clipped.rgb), clipped.a);
  len = min(len + 1.0, mix(4.0, 32.0, t));
  imageStore(uOutput, p, mix(previous, centre, 1.0 / len));
  imageStore(uMomentsOut, p, vec4(len, depth, 0.0, 0.0));
}

void Spatial(ivec2 p) {
  vec4 centre = texelFetch(uInput, p, 0);
  vec4 g = texelFetch(uGuide, p, 0);
  float len = texelFetch(uMoments, p, 0).r;
  float reach = clamp((g.w - 0.05) / 0.4, 0.0, 1.0) * mix(1.0, 0.4, clamp(len / 24.0, 0.0, 1.0));
  vec4 result = centre;
  if (reach > 0.0 && g.z < 50000.0) {
    int stride = 1 << (P_MODE - 1);
    vec3 n = OctDecode(g.xy);
    const float kernel[2] = float[](0.5, 0.25);
    vec4 sum = centre * 0.25;
    float weights = 0.25;
    for (int y = -1; y <= 1; ++y) {
      for (int x = -1; x <= 1; ++x) {
        if (x == 0 && y == 0) continue;
        ivec2 q = p + ivec2(x, y) * stride;
        if (any(lessThan(q, ivec2(0))) || any(greaterThanEqual(q, P_SIZE))) continue;
        vec4 h = texelFetch(uGuide, q, 0);
        float w = kernel[abs(x)] * kernel[abs(y)] * reach;
        w *= exp(-abs(h.z - g.z) / (0.02 * g.z + 0.01) * 4.0);
        w *= pow(max(dot(n, OctDecode(h.xy)), 0.0), 16.0);
        w *= exp(-abs(h.w - g.w) * 12.0);
        sum += texelFetch(uInput, q, 0) * w;
        weights += w;
      }
    }
    result = sum / weights;
  }
  if (P_MODE == 3) result.rgb /= max(result.a, 0.0001);
  imageStore(uOutput, p, result);
}

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(p, P_SIZE))) return;
  if (P_MODE == 0) {
    Temporal(p);
  } else {
    Spatial(p);
  }
}
