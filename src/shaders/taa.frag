#version 450 core
// Temporal anti-aliasing and upscaling: this frame's jittered render-size picture against the
// display-size history, the history clipped to the neighbourhood's colour box in YCoCg. Alpha keeps
// the luminance for the shading-rate pass. QS_LEAN: one history tap and five neighbours.

layout(binding = 0) uniform sampler2D uCurrent;
layout(binding = 1) uniform sampler2D uHistory;
layout(binding = 2) uniform sampler2D uNV;
layout(binding = 3) uniform sampler2D uDepth;

uniform vec2 uTexel;     // one display pixel
uniform vec2 uCurTexel;  // one render pixel
uniform vec2 uJitter;
uniform int uUpscale;
uniform mat4 uInvCurViewProj;
uniform mat4 uPrevViewProj;
uniform int uReset;
uniform int uFrames;  // frames the history holds since its reset
uniform float uBlend;

in vec2 vUv;
out vec4 oColor;

vec3 Safe(vec3 c) { return any(isnan(c)) || any(isinf(c)) ? vec3(0.0) : c; }
float MaxOf(vec3 c) { return max(c.r, max(c.g, c.b)); }
vec3 Compress(vec3 c) { return c / (1.0 + MaxOf(c)); }
vec3 Expand(vec3 c) { return c / max(1.0 - MaxOf(c), 1e-4); }
vec3 ToYCoCg(vec3 c) {
  return vec3(0.25 * c.r + 0.5 * c.g + 0.25 * c.b, 0.5 * c.r - 0.5 * c.b, -0.25 * c.r + 0.5 * c.g - 0.25 * c.b);
}
vec3 FromYCoCg(vec3 c) { return vec3(c.x + c.y - c.z, c.x + c.z, c.x - c.y - c.z); }
float Luminance(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }

// Catmull-Rom through five bilinear taps (the four corner taps weigh almost nothing).
vec3 HistoryAt(vec2 uv) {
#ifdef QS_LEAN
  return textureLod(uHistory, uv, 0.0).rgb;
#else
  vec2 size = vec2(textureSize(uHistory, 0));
  vec2 pos = uv * size;
  vec2 centre = floor(pos - 0.5) + 0.5;
  vec2 f = pos - centre;
  vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
  vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
  vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));
  vec2 w3 = f * f * (-0.5 + 0.5 * f);
  vec2 w12 = w1 + w2;
  vec2 t0 = (centre - 1.0) / size;
  vec2 t12 = (centre + w2 / w12) / size;
  vec2 t3 = (centre + 2.0) / size;
  vec3 sum = textureLod(uHistory, vec2(t12.x, t0.y), 0.0).rgb * (w12.x * w0.y) +
             textureLod(uHistory, vec2(t0.x, t12.y), 0.0).rgb * (w0.x * w12.y) +
             textureLod(uHistory, vec2(t12.x, t12.y), 0.0).rgb * (w12.x * w12.y) +
             textureLod(uHistory, vec2(t3.x, t12.y), 0.0).rgb * (w3.x * w12.y) +
             textureLod(uHistory, vec2(t12.x, t3.y), 0.0).rgb * (w12.x * w3.y);
  float weight = w12.x * w0.y + w0.x * w12.y + w12.x * w12.y + w3.x * w12.y + w12.x * w3.y;
  return max(sum / weight, vec3(0.0));
#endif
}

vec3 ClipToBox(vec3 h, vec3 lo, vec3 hi) {
  vec3 centre = 0.5 * (hi + lo);
  vec3 extent = 0.5 * (hi - lo) + 1e-4;
  vec3 v = h - centre;
  vec3 a = abs(v / extent);
  float m = max(a.x, max(a.y, a.z));
  return m > 1.0 ? centre + v / m : h;
}

// Upscaling: this frame's colour where the output pixel lies, from the four rendered samples around
// it, each weighted by its own distance in output pixels (a filtered fetch would blend them as if
// they sat on the render grid, and the history could never gain detail beyond the render size);
// weights tells how near the samples came.
vec3 Gathered(vec2 uv0, ivec2 size, out float weights) {
  ivec2 first = ivec2(floor(uv0 / uCurTexel - 0.5));
  vec3 sum = vec3(0.0);
  weights = 0.0;
  for (int k = 0; k < 4; ++k) {
    ivec2 at = clamp(first + ivec2(k & 1, k >> 1), ivec2(0), size - 1);
    vec2 away = ((vec2(at) + 0.5) * uCurTexel - uv0) / uTexel;
    float w = exp(-2.0 * dot(away, away));
    sum += Safe(texelFetch(uCurrent, at, 0).rgb) * w;
    weights += w;
  }
  return sum / max(weights, 1e-6);
}

void main() {
  vec2 uv0 = vUv + uJitter;
  ivec2 size = textureSize(uCurrent, 0);
  ivec2 texel = clamp(ivec2(floor(uv0 / uCurTexel)), ivec2(0), size - 1);
  float weights = 1.0;
  vec3 current = uUpscale == 1 ? Gathered(uv0, size, weights) : Safe(texelFetch(uCurrent, texel, 0).rgb);

#ifdef QS_LEAN
  const int kTaps = 5;
  const ivec2 kOffsets[5] = ivec2[](ivec2(0, 0), ivec2(-1, 0), ivec2(1, 0), ivec2(0, -1), ivec2(0, 1));
#else
  const int kTaps = 9;
  const ivec2 kOffsets[9] = ivec2[](ivec2(-1, -1), ivec2(0, -1), ivec2(1, -1), ivec2(-1, 0), ivec2(0, 0),
                                    ivec2(1, 0), ivec2(-1, 1), ivec2(0, 1), ivec2(1, 1));
#endif
  vec3 m1 = vec3(0.0), m2 = vec3(0.0);
  float nearest = 2.0;
  vec2 nearestUv = uv0;
  for (int i = 0; i < kTaps; ++i) {
    ivec2 at = clamp(texel + kOffsets[i], ivec2(0), size - 1);
    float d = texelFetch(uDepth, at, 0).r;
    if (d < nearest) {
      nearest = d;
      nearestUv = (vec2(at) + 0.5) * uCurTexel;
    }
    vec3 c = ToYCoCg(Compress(Safe(texelFetch(uCurrent, at, 0).rgb)));
    m1 += c;
    m2 += c * c;
  }

  vec2 motion = texture(uNV, nearestUv).zw;
  if (nearest >= 1.0) {
    // the sky moves with the camera alone
    vec4 far = uInvCurViewProj * vec4(vUv * 2.0 - 1.0, 1.0, 1.0);
    vec4 prev = uPrevViewProj * vec4(far.xyz / far.w, 1.0);
    motion = prev.w > 1e-5 ? vUv - (prev.xy / prev.w * 0.5 + 0.5) : vec2(0.0);
  }
  vec2 prevUv = vUv - motion;
  if (uReset == 1 || any(lessThan(prevUv, vec2(0.0))) || any(greaterThan(prevUv, vec2(1.0)))) {
    oColor = vec4(current, Luminance(current));
    return;
  }

  vec3 mean = m1 / float(kTaps);
  vec3 sigma = sqrt(max(m2 / float(kTaps) - mean * mean, vec3(0.0)));
  vec3 history = ToYCoCg(Compress(Safe(HistoryAt(prevUv))));
  history = ClipToBox(history, mean - 1.25 * sigma, mean + 1.25 * sigma);

  float speed = length(motion / uTexel);
  float blend = mix(uBlend, 0.3, clamp(speed / 30.0, 0.0, 1.0));
  if (uUpscale == 1) {
    // an output pixel gets a near sample only in some frames of the jitter cycle: the first frames
    // after a reset count alike so the cycle fills the history, and a frame counts as near as its
    // samples came
    blend = max(blend, 1.0 / float(uFrames + 1)) * min(weights, 1.0);
  }
  vec3 result = mix(history, ToYCoCg(Compress(current)), blend);
  vec3 colour = max(Expand(FromYCoCg(result)), vec3(0.0));
  oColor = vec4(colour, Luminance(colour));
}
