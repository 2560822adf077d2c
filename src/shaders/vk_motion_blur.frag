#version 450
// Motion blur: for now the picture unblurred.
#include "vk_post.glsl"

layout(location = 0) out vec4 outValue;

void main() {
  outValue = vec4(texture(uIn0, vUv).rgb, 1.0);
}
