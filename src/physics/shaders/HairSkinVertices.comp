#version 450
#extension GL_GOOGLE_include_directive : require
// Where each point's rest pose is in the world now, and its rest turn in the world.
#include "HairCommon.glsl"

void main() {
  uint i;
  if (!Thread(i)) return;
  vec4 frame = c.rotation;
  turnWorld[i] = QMul(QMul(frame, restTurnQ[i]), QConj(frame));
  if (Fixed(i)) return;
  skinned[i] = c.frame * vec4(rest[i].xyz, 1.0);
}
