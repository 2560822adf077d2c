#version 450
// Marks the virtual shadow map pages the picture needs: one thread a pixel of the depth pre-pass,
// one bit a page (level x 1024 + slot row x 32 + slot column), set only when not set yet.

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform sampler2D uDepth;
layout(set = 0, binding = 1) uniform sampler2D uTable;
layout(std430, set = 0, binding = 2) buffer Requests { uint requests[]; };

layout(push_constant) uniform MarkPush {
  mat4 invViewProj;
  vec4 eye;   // w: also the pages two levels coarser (a soft sun's penumbra)
  vec4 size;  // render width, height
} pc;

#define VSM_TABLE(p) texelFetch(uTable, (p), 0).r
#include "vsm.glsl"

void Mark(Vsm v, int l, vec2 xy) {
  ivec2 texel = ivec2(clamp(VsmTexel(v, l, xy), vec2(0.0), vec2(float(kVsmTexels - 1))));
  ivec2 slot = VsmSlot(v, l, texel);
  uint bit = uint(l) * 1024u + uint(slot.y) * 32u + uint(slot.x);
  uint mask = 1u << (bit & 31u);
  // most pixels find their page already asked for
  if ((requests[bit >> 5u] & mask) == 0u) atomicOr(requests[bit >> 5u], mask);
}

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= int(pc.size.x) || p.y >= int(pc.size.y) || !VsmOn()) return;
  float depth = texelFetch(uDepth, p, 0).r;
  if (depth >= 1.0) return;
  vec2 uv = (vec2(p) + 0.5) / pc.size.xy;
  vec4 w = pc.invViewProj * vec4(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0, depth * 2.0 - 1.0, 1.0);
  vec3 P = w.xyz / w.w;
  Vsm v = VsmParams();
  float distance = length(P - pc.eye.xyz);
  if (distance > v.maxDist) return;
  vec2 xy = vec2(dot(v.R, P), dot(v.U, P));
  int l = VsmLevel(v, xy, distance, 4.0);
  if (l < 0) return;
  Mark(v, l, xy);
  if (pc.eye.w > 0.5 && l + 2 < v.levels) Mark(v, l + 2, xy);
}
