#version 450
#extension GL_GOOGLE_include_directive : require
// Carries the free points with the frame's move, by one minus the world-transform influence.
#include "HairCommon.glsl"

vec4 Carry(vec4 p, float carried) {
  vec3 moved = (c.delta * vec4(p.xyz, 1.0)).xyz;
  return vec4(p.xyz + carried * (moved - p.xyz), p.w);
}

void main() {
  uint i;
  if (!Thread(i) || Fixed(i)) return;
  float carried = 1.0 - Gradient(MaterialOf(i).influence, rest[i].w);
  if (carried <= 0.0) return;
  x[i] = Carry(x[i], carried);
  previous[i] = Carry(previous[i], carried);
}
