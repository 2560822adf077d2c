#version 450
// Depth-only passes (shadow casters, the depth pre-pass, the in-pass pre-pass): nothing but the
// alpha test of masked materials.
#include "vk_common.glsl"

#define QS_VARYING in
#include "vk_mesh_vertex.glsl"

void main() {
#if !defined(QS_SOLID) || defined(QS_CUTOUT_TEST)
  Material m = materials[vMaterial];
  if (m.params.w == 1.0 && m.tex.x >= 0) {
    float alpha = m.baseColor.a * texture(QS_TEX(m.tex.x), vUv * m.uvTransform.xy + m.uvTransform.zw).a;
    if (alpha < m.params.z) discard;
  }
#endif
}
