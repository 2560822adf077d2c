#version 450
// Bloom, one level down: 13 taps. The first level averages five groups weighted against their
// brightness (fireflies can't dominate); the others use the fixed weights. Bad values read black.
#define VK_OWN_PUSH 1
#include "vk_post.glsl"

layout(push_constant) uniform Pass {
  vec2 texel;  // of the source
  int first;
} pc;

layout(location = 0) out vec4 outValue;

vec3 Tap(vec2 offset) {
  vec3 c = texture(uIn0, vUv + offset * pc.texel).rgb;
  return qsFinite(c) ? c : vec3(0.0);
}

float Karis(vec3 c) { return 1.0 / (1.0 + dot(c, vec3(0.2126, 0.7152, 0.0722))); }

void main() {
  vec3 a = Tap(vec2(-2, -2)), b = Tap(vec2(0, -2)), c = Tap(vec2(2, -2));
  vec3 d = Tap(vec2(-2, 0)), e = Tap(vec2(0, 0)), f = Tap(vec2(2, 0));
  vec3 g = Tap(vec2(-2, 2)), h = Tap(vec2(0, 2)), i = Tap(vec2(2, 2));
  vec3 j = Tap(vec2(-1, -1)), k = Tap(vec2(1, -1)), l = Tap(vec2(-1, 1)), m = Tap(vec2(1, 1));
  if (pc.first != 0) {
    vec3 groups[5] = vec3[5]((j + k + l + m) * 0.25, (a + b + d + e) * 0.25, (b + c + e + f) * 0.25,
                             (d + e + g + h) * 0.25, (e + f + h + i) * 0.25);
    float base[5] = float[5](0.5, 0.125, 0.125, 0.125, 0.125);
    vec3 sum = vec3(0.0);
    float weights = 0.0;
    for (int n = 0; n < 5; ++n) {
      float w = base[n] * Karis(groups[n]);
      sum += groups[n] * w;
      weights += w;
    }
    outValue = vec4(min(sum / max(weights, 1e-6), vec3(500.0)), 1.0);
    return;
  }
  vec3 sum = e * 0.125 + (a + c + g + i) * 0.03125 + (b + d + f + h) * 0.0625 + (j + k + l + m) * 0.125;
  outValue = vec4(sum, 1.0);
}
