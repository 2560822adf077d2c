#version 450
// Exposure adaptation: the adapted log luminance moves towards the measured one.
#define VK_OWN_PUSH 1
#include "vk_post.glsl"

layout(push_constant) uniform Pass {
  vec4 rate;  // blend towards the measurement this frame
} pc;

layout(location = 0) out vec2 outValue;

void main() {
  float measured = texture(uInput0, vec2(0.5)).r;
  vec2 before = texture(uInput1, vec2(0.5)).rg;
  float adapted = mix(before.x, measured, clamp(pc.rate.x, 0.0, 1.0));
  outValue = vec2(adapted, measured);
}
