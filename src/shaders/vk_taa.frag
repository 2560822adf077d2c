#version 450
// Temporal anti-aliasing: for now the current picture alone.
#include "vk_post.glsl"

layout(location = 0) out vec4 outValue;

void main() {
  outValue = vec4(texture(uInput0, vUv).rgb, 1.0);
}
