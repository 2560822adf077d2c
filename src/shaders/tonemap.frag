#version 450 core
// Tone mapping into the window. For now a clamped copy of the current image.

layout(binding = 0) uniform sampler2D uInput;
layout(binding = 1) uniform sampler2D uBloom;
layout(binding = 2) uniform sampler2D uExposureTex;

uniform float uExposure;
uniform vec3 uWhiteBalance;

in vec2 vUv;
out vec4 oColor;

void main() { oColor = vec4(clamp(texture(uInput, vUv).rgb, 0.0, 1.0), 1.0); }
