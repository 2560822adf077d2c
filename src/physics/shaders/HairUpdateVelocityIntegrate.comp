#version 450
#extension GL_GOOGLE_include_directive : require
// The velocity after a substep, then the next substep's integration.
#include "HairCommon.glsl"

#include "HairIntegrateCommon.glsl"

void main() {
  uint i;
  if (!Thread(i) || Fixed(i)) return;
  UpdateVelocity(i);
  Integrate(i);
}
