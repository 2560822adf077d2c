#version 450
// HDR output: the linear picture scaled to the paper white; the HDR curves come with presentation.
#define VK_OWN_PUSH 1
#include "vk_post.glsl"

layout(push_constant) uniform Pass {
  vec4 nits;  // paper white, peak
} pc;

layout(location = 0) out vec4 outValue;

void main() {
  outValue = vec4(texture(uInput0, vUv).rgb * pc.nits.x / 80.0, 1.0);
}
