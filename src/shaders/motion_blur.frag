#version 450 core
// Camera and object motion blur. For now the picture passes through unblurred.

layout(binding = 0) uniform sampler2D uInput;
layout(binding = 1) uniform sampler2D uMotion;
layout(binding = 2) uniform sampler2D uDepth;

uniform float uShutter;

in vec2 vUv;
out vec4 oColor;

void main() { oColor = texture(uInput, vUv); }
