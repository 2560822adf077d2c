#version 450
#extension GL_GOOGLE_include_directive : require
// Pulls the points near each strand's root towards their rest pose.
#include "HairCommon.glsl"

void main() {
  uint s;
  if (!Thread(s)) return;
  uvec4 range = simStrands[s];
  Material m = materials[range.z];
  for (uint i = range.x; i < range.y; ++i) {
    float f = rest[i].w;
    if (f > max(m.globalPose.w, m.skinPose.w) && m.globalPose.y == 0.0 && m.skinPose.y == 0.0) break;
    if (x[i].w == 0.0) continue;
    float k = clamp(Gradient(m.globalPose, f) + Gradient(m.skinPose, f), 0.0, 1.0);
    if (k > 0.0) x[i] = vec4(x[i].xyz + k * (skinned[i].xyz - x[i].xyz), x[i].w);
  }
}
