#version 450 core
// Puts the half-size fog over the picture (blended ONE, SRC_ALPHA: picture x transmittance +
// in-scattered light); uBlur averages four bilinear taps to hide the fixed jitter pattern.

layout(binding = 0) uniform sampler2D uFog;

uniform int uBlur;

in vec2 vUv;
out vec4 oColor;

void main() {
  if (uBlur == 0) {
    oColor = texture(uFog, vUv);
    return;
  }
  vec2 texel = 1.0 / vec2(textureSize(uFog, 0));
  vec4 sum = vec4(0.0);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) sum += texture(uFog, vUv + vec2(2 * x - 1, 2 * y - 1) * texel);
  }
  oColor = sum * 0.25;
}
