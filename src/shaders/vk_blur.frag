#version 450
// The occlusion blur: 4 x 4 bilinear taps weighted by how close their depth lies to the pixel's,
// so occlusion doesn't bleed across depth edges.
#define VK_OWN_PUSH 1
#include "vk_post.glsl"

layout(push_constant) uniform Pass {
  vec4 proj;
  vec4 params;  // 1 / aoRaw width, 1 / aoRaw height
  int ortho;
} pc;

layout(location = 0) out float outValue;

float ViewZ(vec2 uv) { return qsViewPosition(uv, textureLod(uIn1, uv, 0.0).r, pc.proj, pc.ortho != 0).z; }

void main() {
  float z0 = ViewZ(vUv);
  float sum = 0.0, weights = 0.0;
  for (int y = -2; y <= 1; ++y)
    for (int x = -2; x <= 1; ++x) {
      vec2 uv = vUv + (vec2(x, y) + 0.5) * pc.params.xy;
      float w = max(1.0 - abs(ViewZ(uv) - z0) / (0.03 * abs(z0) + 0.03), 0.0) + 0.001;
      sum += texture(uIn0, uv).r * w;
      weights += w;
    }
  outValue = sum / weights;
}
