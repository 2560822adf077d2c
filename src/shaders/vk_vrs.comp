#version 450
// Shading rates from last frame's picture: one group per 16 x 16 tile, each thread a 2 x 2 quad. A
// tile whose perceptual luminance barely changes across (or down), with few strong edges, is shaded
// once per two pixels that way; motion relaxes the threshold, and a lens's rim coarsens further.
// The counter sums 192 (2 x 2) or 128 (halved one way) a coarse tile: / 256 is the tiles saved.
layout(local_size_x = 8, local_size_y = 8) in;

layout(binding = 0) uniform sampler2D uPicture;  // linear
layout(binding = 1) uniform sampler2D uNormalMotion;  // motion (UV) in zw
layout(binding = 2, r8ui) uniform writeonly uimage2D uRates;
layout(std430, binding = 3) buffer Saved { uint saved; };
layout(binding = 4) uniform sampler2D uExposure;

layout(push_constant) uniform Rates {
  vec2 size;
  float exposure;
  float threshold;
  int autoExposure;
  int pad0, pad1, pad2;
  vec4 fovea;  // lens centre (UV), inner and outer radius; z 0 when off
} pc;

shared vec3 sSums[64];
shared uvec2 sEdges[64];

float gExposure;

// The four pixels of the quad whose top-left is p, gathered at their shared corner, made
// perceptual: w (0, 0), z (1, 0), x (0, 1), y (1, 1).
vec4 Quad(ivec2 p) {
  vec2 uv = (vec2(p) + 1.0) / pc.size;
  vec4 l = textureGather(uPicture, uv, 0) * 0.2126 + textureGather(uPicture, uv, 1) * 0.7152 +
           textureGather(uPicture, uv, 2) * 0.0722;
  vec4 e = max(l, vec4(0.0)) * gExposure;
  return sqrt(e / (1.0 + e));
}

void main() {
  gExposure = pc.exposure * (pc.autoExposure == 1 ? texelFetch(uExposure, ivec2(0), 0).r : 1.0);
  uint t = gl_LocalInvocationIndex;
  ivec2 p = ivec2(gl_GlobalInvocationID.xy) * 2;
  vec4 q = Quad(p);
  vec4 r = Quad(p + ivec2(2, 0));
  vec4 b = Quad(p + ivec2(0, 2));
  vec4 dx = abs(vec4(q.z - q.w, r.w - q.z, q.y - q.x, r.x - q.y));
  vec4 dy = abs(vec4(q.x - q.w, b.w - q.x, q.y - q.z, b.z - q.y));
  ivec2 size = ivec2(pc.size);
  vec2 motion = texelFetch(uNormalMotion, clamp(p, ivec2(0), size - 1), 0).zw * pc.size;
  float edge = 2.0 * pc.threshold;
  sSums[t] = vec3(dot(dx, vec4(1.0)), dot(dy, vec4(1.0)), length(motion) * 4.0);
  sEdges[t] = uvec2(dot(vec4(greaterThan(dx, vec4(edge))), vec4(1.0)),
                    dot(vec4(greaterThan(dy, vec4(edge))), vec4(1.0)));
  barrier();
  for (uint s = 32u; s > 0u; s >>= 1u) {
    if (t < s) {
      sSums[t] += sSums[t + s];
      sEdges[t] += sEdges[t + s];
    }
    barrier();
  }
  if (t != 0u) return;
  vec3 mean = sSums[0] / 256.0;
  float relax = 1.0 + mean.z * 0.25;
  bool across = mean.x < pc.threshold * relax && sEdges[0].x <= 2u;
  bool down = mean.y < pc.threshold * relax && sEdges[0].y <= 2u;
  uint rate = (across ? 4u : 0u) | (down ? 1u : 0u);
  if (pc.fovea.z > 0.0) {
    float radius = length(((vec2(gl_WorkGroupID.xy) + 0.5) * 16.0 / pc.size - pc.fovea.xy) * 2.0);
    if (radius > pc.fovea.w) rate = 5u;
    else if (radius > pc.fovea.z) rate |= 4u;
  }
  imageStore(uRates, ivec2(gl_WorkGroupID.xy), uvec4(rate));
  if (rate != 0u) atomicAdd(saved, rate == 5u ? 192u : 128u);
}
