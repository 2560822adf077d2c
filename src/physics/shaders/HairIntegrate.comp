#version 450
#extension GL_GOOGLE_include_directive : require
// The update's first step: samples the velocity grid where the point starts, then integrates.
#include "HairCommon.glsl"

#include "HairIntegrateCommon.glsl"

void main() {
  uint i;
  if (!Thread(i) || Fixed(i)) return;
  uint cells[8];
  float weights[8];
  Corners(x[i].xyz, cells, weights);
  vec4 sampled = vec4(0.0);
  for (int k = 0; k < 8; ++k) sampled += grid[cells[k]] * weights[k];
  gridVelocity[i] = sampled;
  Integrate(i);
}
