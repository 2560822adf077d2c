#version 450 core
// Shading rates for NVIDIA's shading-rate image from last frame's picture: one workgroup per 16 x 16
// tile, each thread a 2 x 2 quad. A tile whose perceptual luminance barely changes across (or
// down) is shaded once per two pixels that way; motion relaxes the threshold. "saved" counts the
// pixels shaded less than once each, times 256 / tile.

layout(local_size_x = 8, local_size_y = 8) in;

layout(binding = 0) uniform sampler2D uColor;  // luminance in alpha
layout(binding = 1) uniform sampler2D uNV;     // motion in zw
layout(binding = 0, r8ui) uniform writeonly uimage2D uRates;
layout(std430, binding = 11) buffer Saved { uint saved; };

uniform vec2 uSize;
uniform float uExposure;
uniform float uThreshold;
uniform int uCount;

shared vec3 sSums[64];
shared uvec2 sEdges[64];

vec4 Perceptual(vec4 l) {
  vec4 e = l * uExposure;
  return sqrt(e / (1.0 + e));
}

// The luminance of the 2 x 2 quad whose top-left pixel is p, gathered at the corner they share:
// w (0, 0), z (1, 0), x (0, 1), y (1, 1).
vec4 Quad(ivec2 p) { return Perceptual(textureGather(uColor, (vec2(p) + 1.0) / uSize, 3)); }

void main() {
  uint t = gl_LocalInvocationIndex;
  ivec2 p = ivec2(gl_GlobalInvocationID.xy) * 2;
  vec4 q = Quad(p);
  vec4 r = Quad(p + ivec2(2, 0));
  vec4 b = Quad(p + ivec2(0, 2));
  vec4 dx = abs(vec4(q.z - q.w, r.w - q.z, q.y - q.x, r.x - q.y));
  vec4 dy = abs(vec4(q.x - q.w, b.w - q.x, q.y - q.z, b.z - q.y));
  ivec2 size = ivec2(uSize);
  vec2 motion = texelFetch(uNV, clamp(p, ivec2(0), size - 1), 0).zw * uSize;
  float edge = 2.0 * uThreshold;
  sSums[t] = vec3(dot(dx, vec4(1.0)), dot(dy, vec4(1.0)), length(motion) * 4.0);
  sEdges[t] = uvec2(dot(vec4(greaterThan(dx, vec4(edge))), vec4(1.0)), dot(vec4(greaterThan(dy, vec4(edge))), vec4(1.0)));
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
  bool coarseX = mean.x < uThreshold * relax && sEdges[0].x <= 2u;
  bool coarseY = mean.y < uThreshold * relax && sEdges[0].y <= 2u;
  uint rate = coarseX && coarseY ? 3u : coarseX ? 2u : coarseY ? 1u : 0u;
  imageStore(uRates, ivec2(gl_WorkGroupID.xy), uvec4(rate));
  if (uCount == 1 && rate != 0u) atomicAdd(saved, rate == 3u ? 192u : 128u);
}
