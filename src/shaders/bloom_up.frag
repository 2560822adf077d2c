#version 450 core
// One bloom upsample level, added onto the larger level by blending. For now it adds nothing.

layout(binding = 0) uniform sampler2D uInput;

uniform vec2 uTexel;
uniform float uRadius;

in vec2 vUv;
out vec4 oColor;

void main() { oColor = vec4(0.0); }
