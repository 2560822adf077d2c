#version 450
// Depth-only passes (the pre-pass, sun cascades, lamp tiles). QS_SOLID: nothing (the depth test
// runs before the shader). Otherwise cut-outs cast cut-out shadows: masked materials and sprites
// demote below their alpha cut-off, and the scene pass's own pre-pass (QS_CUTOUT_TEST) discards
// what is nearer than the camera cut-out as the lit shader does.
#ifdef QS_MULTIVIEW
#extension GL_EXT_multiview : require
#endif
#if !defined(QS_SOLID) || defined(QS_CUTOUT_TEST)
#extension GL_EXT_demote_to_helper_invocation : require
#endif
#include "vk_common.glsl"

#define QS_VARYING in
#include "vk_mesh_vertex.glsl"

void main() {
#if !defined(QS_SOLID) || defined(QS_CUTOUT_TEST)
  Material m = materials[vMaterial];
#ifdef QS_CUTOUT_TEST
  vec3 eye = frame.cameraPos.xyz;
#ifdef QS_MULTIVIEW
  if (gl_ViewIndex == 1) eye = frame.cameraPosR.xyz;
#endif
  if (m.params2.y > 0.0 && distance(vWorld, eye) < m.params2.y) discard;
#endif
  bool sprite = m.params3.x > 0.0 || m.params.w == 2.0 && m.params3.y > 0.5;
  if (m.params.w == 1.0 || sprite) {
    float alpha = m.baseColor.a;
    if (m.tex.x >= 0) alpha *= texture(QS_TEX(m.tex.x), clamp(vUv, m.uvClamp.xy, m.uvClamp.zw)).a;
    if (alpha < m.params.z) demote;
  }
#endif
}
