#version 450 core
// Particle sprite shading. For now transparent.

layout(binding = 0) uniform sampler2D uTexture;

in vec4 vColor;
out vec4 oColor;

void main() { oColor = vColor; }
