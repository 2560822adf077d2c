#version 450 core
// Screen-space subsurface scattering for skin, one direction a pass (across, then down with
// uFinal 1). Skin pixels carry minus their scattering radius in the specular alpha.
// For now every pixel keeps its colour; the blur comes with the screen-space effects.

layout(binding = 0) uniform sampler2D uColor;
layout(binding = 1) uniform sampler2D uSpec;
layout(binding = 2) uniform sampler2D uDepth;

uniform float uNear;
uniform float uFar;
uniform float uScale;
uniform int uFinal;
uniform float uOrtho;
uniform float uPad;
uniform vec2 uDir;

in vec2 vUv;
out vec4 oColor;

void main() { oColor = texture(uColor, vUv); }
