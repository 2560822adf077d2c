#version 450 core
// The fluid surface over the scene copy: colour into output 0, motion into output 1, depth written.
// For now no surface is drawn (every pixel is discarded), so the scene shows through unchanged.

layout(binding = 0) uniform sampler2D uFluid;
layout(binding = 1) uniform sampler2D uScene;
layout(binding = 2) uniform sampler2D uEnv;
layout(binding = 3) uniform sampler2D uMotion;

uniform vec4 uProjTerms;
uniform vec4 uRight;
uniform vec4 uUp;
uniform vec4 uBack;
uniform vec4 uColor;
uniform vec4 uAmbient;
uniform vec4 uSunDir;
uniform vec4 uSunColor;

in vec2 vUv;
layout(location = 0) out vec4 oColor;
layout(location = 1) out vec4 oMotion;

void main() {
  // Nothing is splatted yet: leave the scene, its depth and its motion as they are.
  discard;
}
