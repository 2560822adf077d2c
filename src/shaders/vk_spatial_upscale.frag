#version 450
// The spatial upscaler: for now a plain bilinear fetch of the rendered picture.
#include "vk_post.glsl"

layout(location = 0) out vec4 outValue;

void main() {
  outValue = vec4(texture(uInput0, vUv).rgb, 1.0);
}
