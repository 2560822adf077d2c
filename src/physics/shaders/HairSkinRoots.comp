#version 450
#extension GL_GOOGLE_include_directive : require
// Where each strand's root is in the world now.
#include "HairCommon.glsl"

void main() {
  uint s;
  if (!Thread(s)) return;
  uint root = simStrands[s].x;
  skinned[root] = c.frame * vec4(rest[root].xyz, 1.0);
}
