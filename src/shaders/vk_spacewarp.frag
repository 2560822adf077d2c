#version 450
// Each opaque surface's motion for the headset's SpaceWarp, in normalised device coordinates (x
// right, y up, z the -1..1 depth), from vk_mesh.vert built with QS_SPACEWARP.
#define QS_VARYING in
#ifndef QS_SPACEWARP
#define QS_SPACEWARP 1
#endif
#include "vk_mesh_vertex.glsl"

layout(location = 0) out vec4 outMotion;

void main() {
  float w = abs(vWarpBefore.w) > 0.00001 ? vWarpBefore.w : 0.00001;
  outMotion = vec4(clamp(vWarpNow.xyz / vWarpNow.w - vWarpBefore.xyz / w, -2.0, 2.0), 0.0);
}
