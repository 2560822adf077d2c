#version 450 core
// The depth of field's focus distance in a 1 x 1 target: a fixed distance, or the nearest of five
// depths about the screen centre, eased from last frame's value.

layout(binding = 0) uniform sampler2D uDepth;
layout(binding = 1) uniform sampler2D uPrevious;

uniform float uNear;
uniform float uFar;
uniform float uFixed;
uniform float uDt;
uniform int uReset;

in vec2 vUv;
out vec4 oColor;

float LinearDepth(float d) { return uNear * uFar / (uFar - d * (uFar - uNear)); }

void main() {
  float target = uFixed;
  if (target <= 0.0) {
    const vec2 taps[5] = vec2[](vec2(0.0), vec2(0.03, 0.0), vec2(-0.03, 0.0), vec2(0.0, 0.04), vec2(0.0, -0.04));
    target = uFar;
    for (int i = 0; i < 5; ++i) target = min(target, LinearDepth(texture(uDepth, vec2(0.5) + taps[i]).r));
  }
  float focus = target;
  if (uReset != 1 && uFixed <= 0.0) {
    float previous = texelFetch(uPrevious, ivec2(0), 0).r;
    focus = previous + (target - previous) * (1.0 - exp(-uDt * 6.0));
  }
  oColor = vec4(focus, 0.0, 0.0, 1.0);
}
