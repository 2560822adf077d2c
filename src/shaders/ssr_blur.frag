#version 450 core
// Screen-space reflection blur at half size: glossy hits pass unchanged, rougher ones are spread by
// a confidence-weighted 5 x 5 Gaussian that widens with roughness.

layout(binding = 0) uniform sampler2D uSSR;
layout(binding = 1) uniform sampler2D uSpec;

in vec2 vUv;
out vec4 oColor;

void main() {
  vec4 hit = texture(uSSR, vUv);
  float rough = texture(uSpec, vUv).a;
  if (rough <= 0.05) {
    oColor = hit;
    return;
  }
  vec2 texel = 1.0 / vec2(textureSize(uSSR, 0)) * mix(0.6, 1.6, clamp((rough - 0.05) * 4.0, 0.0, 1.0));
  vec3 colour = vec3(0.0);
  float confidence = 0.0;
  float weights = 0.0;
  for (int y = -2; y <= 2; ++y) {
    for (int x = -2; x <= 2; ++x) {
      float k = exp(-0.35 * float(x * x + y * y));
      vec4 s = texture(uSSR, vUv + vec2(x, y) * texel);
      colour += s.rgb * s.a * k;
      confidence += s.a * k;
      weights += k;
    }
  }
  oColor = vec4(colour / max(confidence, 1e-4), confidence / weights);
}
