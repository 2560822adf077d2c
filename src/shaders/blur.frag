#version 450 core
// The depth-aware blur of the ambient occlusion. For now the occlusion passes through.

layout(binding = 0) uniform sampler2D uInput;
layout(binding = 1) uniform sampler2D uDepth;

in vec2 vUv;
out vec4 oColor;

void main() { oColor = texture(uInput, vUv); }
