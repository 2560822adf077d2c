#version 450
#extension GL_GOOGLE_include_directive : require
// Adds each free point's velocity into its eight grid cells, weighted. Float adds through compare-
// and-swap: core Vulkan has no float atomics.
#define GRID_BITS
#include "HairCommon.glsl"

void Add(uint word, float value) {
  uint old = gridBits[word];
  for (;;) {
    uint seen = atomicCompSwap(gridBits[word], old, floatBitsToUint(uintBitsToFloat(old) + value));
    if (seen == old) break;
    old = seen;
  }
}

void main() {
  uint i;
  if (!Thread(i) || Fixed(i)) return;
  vec3 v = velocities[i].xyz;
  uint cells[8];
  float weights[8];
  Corners(x[i].xyz, cells, weights);
  for (int k = 0; k < 8; ++k) {
    vec4 add = vec4(v * weights[k], weights[k]);
    for (uint e = 0u; e < 4u; ++e) Add(4u * cells[k] + e, add[e]);
  }
}
