#version 450
// The occlusion blur: a 3 x 3 box.
#include "vk_post.glsl"

layout(location = 0) out float outValue;

void main() {
  vec2 texel = 1.0 / vec2(textureSize(uInput0, 0));
  float sum = 0.0;
  for (int y = -1; y <= 1; ++y)
    for (int x = -1; x <= 1; ++x) sum += texture(uInput0, vUv + vec2(x, y) * texel).r;
  outValue = sum / 9.0;
}
