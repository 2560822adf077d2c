#version 450
// An image drawn elsewhere (a VR eye) shown on the window: the part at offset + uv x scale.
#define VK_OWN_PUSH 1
#include "vk_post.glsl"

layout(push_constant) uniform Pass {
  vec2 offset;
  vec2 scale;
} pc;

layout(location = 0) out vec4 outValue;

void main() {
  outValue = vec4(textureLod(uIn0, pc.offset + vUv * pc.scale, 0.0).rgb, 1.0);
}
