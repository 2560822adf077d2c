#version 450
#extension GL_GOOGLE_include_directive : require
// Turns each cell's velocity sum into its mean.
#include "HairCommon.glsl"

void main() {
  uint cell;
  if (!Thread(cell)) return;
  vec4 g = grid[cell];
  if (g.w > 0.0) grid[cell] = vec4(g.xyz / g.w, g.w);
}
