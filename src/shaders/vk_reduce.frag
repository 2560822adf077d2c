#version 450
// Log-luminance reduction: the mean of a 2 x 2 block of the level above.
#include "vk_post.glsl"

layout(location = 0) out float outValue;

void main() {
  vec2 texel = 1.0 / vec2(textureSize(uInput0, 0));
  outValue = 0.25 * (texture(uInput0, vUv + texel * vec2(-0.5)).r + texture(uInput0, vUv + texel * vec2(0.5, -0.5)).r +
                     texture(uInput0, vUv + texel * vec2(-0.5, 0.5)).r + texture(uInput0, vUv + texel * vec2(0.5)).r);
}
