#version 450
// HDR output: the linear picture at paper white with the premultiplied HUD over it at its own
// brightness, encoded for the display: PQ in Rec. 2020 (HDR10) or linear scRGB (1 = 80 nits).
#define VK_OWN_PUSH 1
#include "vk_post.glsl"

layout(push_constant) uniform Pass {
  float mode;  // 1 HDR10, 2 scRGB
  float paperWhite;
  float hudNits;
} pc;

layout(location = 0) out vec4 outValue;

vec3 Pq(vec3 nits) {
  vec3 y = clamp(nits, 0.0, 10000.0) / 10000.0;
  const float m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
  vec3 p = pow(y, vec3(m1));
  return pow((c1 + c2 * p) / (1.0 + c3 * p), vec3(m2));
}

void main() {
  vec3 nits = max(texture(uIn0, vUv).rgb, vec3(0.0)) * pc.paperWhite;
  vec4 hud = texture(uIn1, vUv);
  if (hud.a > 0.0) {
    vec3 c = clamp(hud.rgb / hud.a, 0.0, 1.0);
    nits = nits * (1.0 - hud.a) + pow(c, vec3(2.2)) * pc.hudNits * hud.a;
  }
  if (pc.mode < 1.5) {
    const mat3 toRec2020 = transpose(mat3(0.6274, 0.3293, 0.0433, 0.0691, 0.9195, 0.0114, 0.0164, 0.0880, 0.8956));
    outValue = vec4(Pq(toRec2020 * nits), 1.0);
  } else {
    outValue = vec4(nits / 80.0, 1.0);
  }
}
