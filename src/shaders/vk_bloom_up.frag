#version 450
// Bloom, one level up: the smaller level added to this one.
#include "vk_post.glsl"

layout(location = 0) out vec4 outValue;

void main() {
  outValue = vec4(texture(uInput0, vUv).rgb + texture(uInput1, vUv).rgb, 1.0);
}
