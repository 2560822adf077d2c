#version 450 core
// Fluid sphere splats: 0 the nearest distance ahead of the camera, 1 thickness, 2 motion x
// thickness and thickness (the last two summed by additive blending).

uniform float uRadius;

in vec2 vCorner;
in vec3 vCentre;
in vec2 vMotion;
layout(location = 0) out vec4 oDepth;
layout(location = 1) out vec4 oThickness;
layout(location = 2) out vec4 oMotion;

void main() {
  float r2 = dot(vCorner, vCorner);
  if (r2 > 1.0) discard;
  float z = sqrt(1.0 - r2);
  float thickness = 2.0 * z * uRadius;
  oDepth = vec4(-(vCentre.z + z * uRadius));
  oThickness = vec4(thickness);
  oMotion = vec4(vMotion * thickness, thickness, 0.0);
}
