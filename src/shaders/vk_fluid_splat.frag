#version 450
// One fluid sphere's splat: the depth of its front ahead of the camera (kept by MIN: the nearest),
// its thickness and its motion weighted by the thickness (both summed).
#define VK_OWN_PUSH 1
#include "vk_common.glsl"

layout(push_constant) uniform SplatPush {
  uint first;
  uint sorted;
  float radius;
  float stepped;
} splat;

layout(location = 0) in vec2 vCorner;
layout(location = 1) in float vAhead;
layout(location = 2) in vec2 vMotion;
layout(location = 0) out float outDepth;
layout(location = 1) out float outThickness;
layout(location = 2) out vec4 outMotion;

void main() {
  float r2 = dot(vCorner, vCorner);
  if (r2 > 1.0) discard;
  float z = sqrt(1.0 - r2);
  float thickness = 2.0 * z * splat.radius;
  outDepth = vAhead - z * splat.radius;
  outThickness = thickness;
  outMotion = vec4(vMotion * thickness, thickness, 0.0);
}
