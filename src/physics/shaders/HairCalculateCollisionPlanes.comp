#version 450
#extension GL_GOOGLE_include_directive : require
// A plane from each point's nearest surface, or none.
#include "HairCommon.glsl"

void main() {
  uint i;
  if (!Thread(i)) return;
  vec4 n = contacts[2 * i], q = contacts[2 * i + 1];
  bool use = n.w > 0.0 && MaterialOf(i).limits.y > 0.0 && !Fixed(i);
  planes[i] = use ? vec4(n.xyz, -dot(n.xyz, q.xyz)) : vec4(0.0, 0.0, 0.0, uintBitsToFloat(0x7f800000u));
}
