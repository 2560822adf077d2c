#version 450 core
// Screen-space subsurface scattering for skin, one direction a pass (across, then down with
// uFinal 1). Skin pixels carry minus their scattering radius (metres) in the specular alpha; the
// across pass blurs the diffuse light without the highlights, the down pass puts them back sharp.

layout(binding = 0) uniform sampler2D uColor;
layout(binding = 1) uniform sampler2D uSpec;
layout(binding = 2) uniform sampler2D uDepth;

uniform float uNear;
uniform float uFar;
uniform float uScale;  // pixels across one metre at one metre
uniform int uFinal;
uniform float uOrtho;
uniform float uPad;
uniform vec2 uDir;     // one texel along this pass

in vec2 vUv;
out vec4 oColor;

float Linear(float d) {
  return uOrtho > 0.5 ? uNear + d * (uFar - uNear) : uNear * uFar / (uFar - d * (uFar - uNear));
}

void main() {
  vec4 c0 = texture(uColor, vUv);
  vec4 s0 = texture(uSpec, vUv);
  if (s0.a >= 0.0) {
    oColor = c0;
    return;
  }
  float radius = -s0.a;
  float d0 = Linear(texture(uDepth, vUv).r);
  float px = min(radius * uScale / (uOrtho > 0.5 ? 1.0 : max(d0, 0.001)), 48.0);
  bool down = uFinal == 1;
  vec3 centre = down ? c0.rgb : max(c0.rgb - s0.rgb, vec3(0.0));
  vec3 result = centre;
  if (px >= 0.75) {
    vec3 sigma = max(px * 0.5 * vec3(1.0, 0.45, 0.28), vec3(0.3));
    vec3 sum = centre;
    vec3 weights = vec3(1.0);
    for (int i = -6; i <= 6; ++i) {
      if (i == 0) continue;
      float o = float(i) / 6.0 * px * 1.25;
      vec2 uv = vUv + uDir * o;
      vec4 c = texture(uColor, uv);
      vec4 s = texture(uSpec, uv);
      vec3 tap = down ? c.rgb : max(c.rgb - s.rgb, vec3(0.0));
      float tapRadius = -s.a;
      if (tapRadius <= 0.0 || abs(Linear(texture(uDepth, uv).r) - d0) > radius * 4.0) tap = centre;
      vec3 w = exp(-0.5 * o * o / (sigma * sigma));
      sum += tap * w;
      weights += w;
    }
    result = sum / weights;
  }
  oColor = vec4(down ? result + s0.rgb : result, c0.a);
}
