#version 450 core
// Fluid sphere splats: 0 nearest depth, 1 thickness, 2 motion.

layout(location = 0) out vec4 oDepth;
layout(location = 1) out vec4 oThickness;
layout(location = 2) out vec4 oMotion;

void main() {
  oDepth = vec4(1e6);
  oThickness = vec4(0.0);
  oMotion = vec4(0.0);
}
