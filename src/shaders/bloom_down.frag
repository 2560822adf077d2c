#version 450 core
// One bloom downsample level, 13 taps (uFirst 1 on the first: luminance-weighted groups that keep
// single bright pixels from flickering, and no NaN or infinite tap gets through).

layout(binding = 0) uniform sampler2D uInput;

uniform vec2 uTexel;
uniform int uFirst;

in vec2 vUv;
out vec4 oColor;

vec3 Tap(vec2 offset) {
  vec3 c = texture(uInput, vUv + offset * uTexel).rgb;
  return any(isnan(c)) || any(isinf(c)) ? vec3(0.0) : c;
}

float Weight(vec3 group) { return 1.0 / (1.0 + dot(group, vec3(0.2126, 0.7152, 0.0722))); }

void main() {
  vec3 a = Tap(vec2(-2, 2)), b = Tap(vec2(0, 2)), c = Tap(vec2(2, 2));
  vec3 d = Tap(vec2(-2, 0)), e = Tap(vec2(0, 0)), f = Tap(vec2(2, 0));
  vec3 g = Tap(vec2(-2, -2)), h = Tap(vec2(0, -2)), i = Tap(vec2(2, -2));
  vec3 j = Tap(vec2(-1, 1)), k = Tap(vec2(1, 1)), l = Tap(vec2(-1, -1)), m = Tap(vec2(1, -1));
  vec3 result;
  if (uFirst == 1) {
    vec3 groups[5] = vec3[]((j + k + l + m) * 0.25, (a + b + d + e) * 0.25, (b + c + e + f) * 0.25,
                            (d + e + g + h) * 0.25, (e + f + h + i) * 0.25);
    float weights[5] = float[](0.5, 0.125, 0.125, 0.125, 0.125);
    vec3 sum = vec3(0.0);
    float total = 0.0;
    for (int n = 0; n < 5; ++n) {
      float w = weights[n] * Weight(groups[n]);
      sum += groups[n] * w;
      total += w;
    }
    result = min(sum / total, vec3(500.0));
  } else {
    result = e * 0.125 + (a + c + g + i) * 0.03125 + (b + d + f + h) * 0.0625 + (j + k + l + m) * 0.125;
  }
  oColor = vec4(result, 1.0);
}
