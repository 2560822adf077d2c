#version 450
// A particle sprite: its texture (a soft dot without one) times its colour, faded where it meets
// the scene when the pass asks. Nearly clear pixels are demoted so neighbours keep derivatives.
#extension GL_EXT_demote_to_helper_invocation : require
#define VK_OWN_PUSH 1
#include "vk_common.glsl"

layout(push_constant) uniform SpritePush {
  uint first;
  uint sorted;
  int curveRow;
  int texture;
  vec4 colorStart;
  vec4 colorEnd;
  vec4 size;
  vec4 flipbook;
  vec4 extra;  // soft, near, far
} sprite;

layout(location = 0) in vec4 vColor;
layout(location = 1) in vec2 vUv;
layout(location = 2) in float vViewDepth;
layout(location = 0) out vec4 outColor;

void main() {
  vec4 tex = sprite.texture >= 0 ? texture(QS_TEX(sprite.texture), vUv)
                                 : vec4(1.0, 1.0, 1.0, smoothstep(1.0, 0.2, length(vUv * 2.0 - 1.0)));
  vec4 c = tex * vColor;
  if (sprite.extra.x > 0.5) {
    float z = texelFetch(uSceneDepth, ivec2(gl_FragCoord.xy), 0).r * 2.0 - 1.0;
    float n = sprite.extra.y, f = sprite.extra.z;
    float sceneDistance = frame.cameraPos.w > 0.5 ? n + (z * 0.5 + 0.5) * (f - n) : 2.0 * n * f / (f + n - z * (f - n));
    c.a *= clamp((sceneDistance - vViewDepth) * 2.0, 0.0, 1.0);
  }
  if (c.a < 0.003) demote;
#ifdef QS_GRADE
  outColor = vec4(Grade(c.rgb, gl_FragCoord.xy, frame.params3.yz), c.a);
#else
  outColor = c;
#endif
}
