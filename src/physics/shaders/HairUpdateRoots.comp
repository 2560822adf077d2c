#version 450
#extension GL_GOOGLE_include_directive : require
// Puts each root where its skinned place is, at rest.
#include "HairCommon.glsl"

void main() {
  uint s;
  if (!Thread(s)) return;
  uint root = simStrands[s].x;
  x[root] = vec4(skinned[root].xyz, x[root].w);
  previous[root] = x[root];
  velocities[root] = vec4(0.0);
}
