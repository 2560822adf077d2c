#version 450
// Lit scene surfaces. For now: base colour x its texture, lit by the sun's Lambert term and the
// sky's SH; the full shading comes with the lit-surface work.
#include "vk_common.glsl"

#define QS_VARYING in
#include "vk_mesh_vertex.glsl"
#include "vk_scene_out.glsl"

#ifdef QS_GRAPH
QS_GRAPH_FUNCTION
#endif

vec4 BaseTexture(int index, vec2 uv) {
  if (index < 0) return vec4(1.0);
#ifdef QS_SPRITE_BATCH
  return texture(QS_TEX_NU(index), uv);  // each sprite of the batch has its own picture
#else
  return texture(QS_TEX(index), uv);
#endif
}

void main() {
  Material m = materials[vMaterial];
  vec2 uv = clamp(vUv * m.uvTransform.xy + m.uvTransform.zw, m.uvClamp.xy, m.uvClamp.zw);
  vec4 base = m.baseColor * BaseTexture(m.tex.x, uv);
#ifndef QS_SOLID
  if (m.params.w == 1.0 && base.a < m.params.z) discard;
#endif
  vec3 n = normalize(vNormal);
  vec3 light = SkyAmbient(n) * frame.params.x;
  if (frame.sunDir.w > 0.5) light += frame.sunColor.rgb * max(dot(n, -frame.sunDir.xyz), 0.0) / QS_PI;
  vec3 color = m.params3.x > 0.0 ? base.rgb * m.params3.x : base.rgb * light + m.emissive.rgb;
  outColor = vec4(GradeInPass(color), m.params.w == 2.0 ? base.a : 1.0);
#ifdef QS_SCENE_TARGETS
  vec2 uvNow = vClip.xy / max(vClip.w, 1e-6) * 0.5 + 0.5;
  vec2 uvBefore = vPrevClip.xy / max(vPrevClip.w, 1e-6) * 0.5 + 0.5;
  outNormalMotion = vec4(n.xy * 0.5 + 0.5, uvNow - uvBefore);
  outSpecular = vec4(0.0);
  outReflection = vec4(0.0);
#endif
}
