#version 450 core
// One direction of the fluid surface's bilateral smoothing (r the splatted depth ahead of the camera,
// 1e6 where there is no fluid; thickness in r or g of uThickness as uThicknessG says). The filter's
// width is a world distance turned into pixels at the pixel's depth.

layout(binding = 0) uniform sampler2D uDepth;
layout(binding = 1) uniform sampler2D uThickness;

uniform vec2 uStep;
uniform float uWorldRadius;
uniform float uPixelsAt1m;
uniform int uThicknessG;
uniform int uOrtho;

in vec2 vUv;
out vec4 oColor;

float Thickness(vec2 uv) {
  vec4 t = texture(uThickness, uv);
  return uThicknessG == 1 ? t.g : t.r;
}

void main() {
  float d = texture(uDepth, vUv).r;
  float px = clamp(uWorldRadius * uPixelsAt1m / (uOrtho == 1 ? 1.0 : max(d, 0.05)), 1.0, 20.0);
  if (d >= 1e5) px = 4.0;  // no fluid: only a little thickness smoothing for a soft edge
  float sigma = max(px * 0.5, 0.5);
  float range = uWorldRadius;
  int n = int(ceil(px));
  float weights = 0.0;
  float thickness = 0.0;
  float depthWeights = 0.0;
  float depth = 0.0;
  for (int i = -n; i <= n; ++i) {
    vec2 uv = vUv + float(i) * uStep;
    float w = exp(-float(i * i) / (2.0 * sigma * sigma));
    weights += w;
    thickness += Thickness(uv) * w;
    float s = texture(uDepth, uv).r;
    if (d >= 1e5 || s >= 1e5) continue;
    float k = (s - d) / range;
    float wr = w * exp(-k * k);
    depth += s * wr;
    depthWeights += wr;
  }
  oColor = vec4(depthWeights > 0.0 ? depth / depthWeights : d, thickness / weights, 0.0, 1.0);
}
