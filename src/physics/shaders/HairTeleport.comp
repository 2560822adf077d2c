#version 450
#extension GL_GOOGLE_include_directive : require
// Moves every point with the frame and stops it.
#include "HairCommon.glsl"

void main() {
  uint i;
  if (!Thread(i)) return;
  x[i] = vec4((c.delta * vec4(x[i].xyz, 1.0)).xyz, x[i].w);
  previous[i] = x[i];
  velocities[i] = vec4(0.0);
}
