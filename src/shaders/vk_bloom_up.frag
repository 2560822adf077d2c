#version 450
// Bloom, one level up: a 3 x 3 tent of the level below plus this level's own downsample, so no
// separate combine pass is needed.
#define VK_OWN_PUSH 1
#include "vk_post.glsl"

layout(push_constant) uniform Pass {
  vec2 texel;  // of the level below
} pc;

layout(location = 0) out vec4 outValue;

void main() {
  vec3 sum = vec3(0.0);
  for (int y = -1; y <= 1; ++y)
    for (int x = -1; x <= 1; ++x) {
      float w = (x == 0 ? 2.0 : 1.0) * (y == 0 ? 2.0 : 1.0);
      sum += texture(uIn0, vUv + vec2(x, y) * pc.texel).rgb * w;
    }
  outValue = vec4(sum / 16.0 + texture(uIn1, vUv).rgb, 1.0);
}
