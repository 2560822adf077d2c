#version 450 core
// Depth-of-field composite: the sharp picture where the circle of confusion is small, the blurred
// one where it is large.

layout(binding = 0) uniform sampler2D uColor;
layout(binding = 1) uniform sampler2D uBlur;

in vec2 vUv;
out vec4 oColor;

void main() {
  vec3 sharp = texture(uColor, vUv).rgb;
  vec4 blurred = texture(uBlur, vUv);
  oColor = vec4(mix(sharp, blurred.rgb, smoothstep(0.5, 2.5, blurred.a)), 1.0);
}
