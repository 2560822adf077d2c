#version 450 core
// Exposure adaptation into a 1 x 1 target (r exposure multiplier, g reference log luminance).
// For now the exposure stays 1.

layout(binding = 0) uniform sampler2D uLuminance;
layout(binding = 1) uniform sampler2D uPrevious;

uniform float uTopLevel;
uniform int uReset;
uniform float uBias;
uniform float uRange;
uniform float uDt;

in vec2 vUv;
out vec4 oColor;

void main() { oColor = vec4(1.0, 0.0, 0.0, 1.0); }
