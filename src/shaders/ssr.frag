#version 450 core
// Screen-space reflection hits at half size (rgb colour, a confidence). For now nothing is hit.

layout(binding = 0) uniform sampler2D uColor;
layout(binding = 1) uniform sampler2D uDepth;
layout(binding = 2) uniform sampler2D uNV;
layout(binding = 3) uniform sampler2D uSpec;

uniform mat4 uViewProj;
uniform mat4 uInvViewProj;
uniform vec3 uCameraPos;
uniform vec3 uCameraForward;
uniform int uOrtho;
uniform int uFrame;

in vec2 vUv;
out vec4 oColor;

void main() { oColor = vec4(0.0); }
