#version 450
// Bloom, one level down: a four-tap average.
#include "vk_post.glsl"

layout(location = 0) out vec4 outValue;

void main() {
  vec2 texel = 1.0 / vec2(textureSize(uInput0, 0));
  vec3 c = texture(uInput0, vUv + texel * vec2(-0.5, -0.5)).rgb + texture(uInput0, vUv + texel * vec2(0.5, -0.5)).rgb +
           texture(uInput0, vUv + texel * vec2(-0.5, 0.5)).rgb + texture(uInput0, vUv + texel * vec2(0.5, 0.5)).rgb;
  outValue = vec4(c * 0.25, 1.0);
}
