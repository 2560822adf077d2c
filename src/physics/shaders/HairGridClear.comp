#version 450
#extension GL_GOOGLE_include_directive : require
// Empties the velocity grid.
#include "HairCommon.glsl"

void main() {
  uint cell;
  if (!Thread(cell)) return;
  grid[cell] = vec4(0.0);
}
