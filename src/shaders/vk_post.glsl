// Fullscreen passes: the pass's inputs in set 0 (bindings 0-3) and the renderer's set 0 as set 1.
#define VK_SET 1
#include "vk_common.glsl"

layout(set = 0, binding = 0) uniform sampler2D uIn0;
layout(set = 0, binding = 1) uniform sampler2D uIn1;
layout(set = 0, binding = 2) uniform sampler2D uIn2;
layout(set = 0, binding = 3) uniform sampler2D uIn3;

layout(location = 0) in vec2 vUv;

// A view-space position from a stored depth (0..1) at uv; proj = (P00, P11, P22, P32).
vec3 qsViewPosition(vec2 uv, float depth, vec4 proj, bool ortho) {
  float ndcZ = 2.0 * depth - 1.0;
  vec2 ndc = vec2(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y);
  if (ortho) return vec3(ndc.x / proj.x, ndc.y / proj.y, (ndcZ - proj.w) / proj.z);
  float z = -proj.w / (ndcZ + proj.z);
  return vec3(ndc.x * -z / proj.x, ndc.y * -z / proj.y, z);
}

// The inverse: a view-space position to uv.
vec2 qsViewToUv(vec3 p, vec4 proj, bool ortho) {
  vec2 ndc = ortho ? vec2(p.x * proj.x, p.y * proj.y) : vec2(p.x * proj.x, p.y * proj.y) / -p.z;
  return vec2(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
}

bool qsFinite(vec3 c) { return !any(isnan(c)) && !any(isinf(c)); }
