#version 450 core
// One direction of the fluid surface's bilateral smoothing: r the splatted depth, thickness in r or
// g of uThickness (uThicknessG). For now the depth and thickness pass through unfiltered.

layout(binding = 0) uniform sampler2D uDepth;
layout(binding = 1) uniform sampler2D uThickness;

uniform vec2 uStep;
uniform float uWorldRadius;
uniform float uPixelsAt1m;
uniform int uThicknessG;
uniform int uOrtho;

in vec2 vUv;
out vec4 oColor;

void main() {
  float depth = texture(uDepth, vUv).r;
  vec4 t = texture(uThickness, vUv);
  oColor = vec4(depth, uThicknessG == 1 ? t.g : t.r, 0.0, 1.0);
}
