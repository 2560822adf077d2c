#version 450 core
// Temporal anti-aliasing against the history (uReset: no usable history). For now the current
// image alone.

layout(binding = 0) uniform sampler2D uCurrent;
layout(binding = 1) uniform sampler2D uHistory;
layout(binding = 2) uniform sampler2D uMotion;

uniform vec2 uTexel;
uniform int uReset;

in vec2 vUv;
out vec4 oColor;

void main() { oColor = texture(uCurrent, vUv); }
