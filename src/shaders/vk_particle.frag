#version 450
// Particle quads: a soft round spot in the particle's colour.
#include "vk_common.glsl"

layout(location = 0) in vec4 vColor;
layout(location = 1) in vec2 vUv;
layout(location = 0) out vec4 outColor;

void main() {
  float r = length(vUv * 2.0 - 1.0);
  float alpha = vColor.a * clamp(1.0 - r, 0.0, 1.0);
  outColor = vec4(vColor.rgb, alpha);
}
