#version 450
// A mirror's reflection shown as it was drawn.
#include "vk_post.glsl"

layout(location = 0) out vec4 outValue;

void main() {
  outValue = texture(uInput0, vUv);
}
