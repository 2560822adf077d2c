#version 450
// One fluid splat: its view depth (blended by MIN: the nearest), thickness and motion (summed).
#include "vk_common.glsl"

layout(location = 0) in vec2 vUv;
layout(location = 1) in float vViewDepth;
layout(location = 0) out float outDepth;
layout(location = 1) out float outThickness;
layout(location = 2) out vec4 outMotion;

void main() {
  vec2 p = vUv * 2.0 - 1.0;
  float r2 = dot(p, p);
  if (r2 > 1.0) discard;
  outDepth = vViewDepth;
  outThickness = sqrt(1.0 - r2) * 0.1;
  outMotion = vec4(0.0);
}
