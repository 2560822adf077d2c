#version 450 core
// One bloom downsample level (uFirst 1 on the first). For now a plain bilinear copy.

layout(binding = 0) uniform sampler2D uInput;

uniform vec2 uTexel;
uniform int uFirst;

in vec2 vUv;
out vec4 oColor;

void main() { oColor = vec4(texture(uInput, vUv).rgb, 1.0); }
