#version 450 core
// Depth-of-field blur at half size: a 32-tap golden-angle spiral weighted by each tap's circle of
// confusion; alpha carries the pixel's own circle for the composite.

layout(binding = 0) uniform sampler2D uColor;
layout(binding = 1) uniform sampler2D uDepth;
layout(binding = 2) uniform sampler2D uFocus;

uniform float uNear;
uniform float uFar;
uniform float uLens;
uniform float uFocal;
uniform float uMaxCoc;
uniform vec2 uTexel;

in vec2 vUv;
out vec4 oColor;

float LinearDepth(float d) { return uNear * uFar / (uFar - d * (uFar - uNear)); }

float Coc(float dist, float focus) {
  return min(uLens * abs(dist - focus) / (dist * max(focus - uFocal, 1e-3)) * 0.5, uMaxCoc);
}

void main() {
  float focus = texelFetch(uFocus, ivec2(0), 0).r;
  float d0 = LinearDepth(texture(uDepth, vUv).r);
  float c0 = Coc(d0, focus);
  vec3 sum = texture(uColor, vUv).rgb;
  float weights = 1.0;
  float reach = max(c0, uMaxCoc * 0.5);
  for (int s = 1; s < 32; ++s) {
    float angle = float(s) * 2.39996323;
    float radius = sqrt(float(s) / 32.0) * reach;
    vec2 uv = vUv + vec2(cos(angle), sin(angle)) * radius * uTexel;
    float d = LinearDepth(texture(uDepth, uv).r);
    float coc = Coc(d, focus);
    if (d > d0) coc = min(coc, c0);
    float w = clamp(coc - radius + 1.0, 0.0, 1.0);
    sum += texture(uColor, uv).rgb * w;
    weights += w;
  }
  oColor = vec4(sum / weights, c0);
}
