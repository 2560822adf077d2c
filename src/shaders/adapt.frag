#version 450 core
// Exposure adaptation into a 1 x 1 target (r exposure multiplier, g reference log luminance). The
// first frames after a reset re-take the reference and give exactly 2^bias; later frames move the
// exposure towards the view, faster towards a brighter one.

layout(binding = 0) uniform sampler2D uLuminance;
layout(binding = 1) uniform sampler2D uPrevious;

uniform float uTopLevel;
uniform int uReset;
uniform float uBias;
uniform float uRange;
uniform float uDt;

in vec2 vUv;
out vec4 oColor;

void main() {
  float logLum = textureLod(uLuminance, vec2(0.5), uTopLevel).r;
  if (uReset == 1) {
    oColor = vec4(exp2(uBias), logLum, 0.0, 1.0);
    return;
  }
  vec2 previous = texture(uPrevious, vec2(0.5)).rg;
  float ev = clamp((previous.g - logLum) / log(2.0) * 0.75 + uBias, -uRange, uRange);
  float target = exp2(ev);
  float speed = target < previous.r ? 3.0 : 1.2;
  oColor = vec4(previous.r + (target - previous.r) * (1.0 - exp(-uDt * speed)), previous.g, 0.0, 1.0);
}
