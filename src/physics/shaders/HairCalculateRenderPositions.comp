#version 450
#extension GL_GOOGLE_include_directive : require
// Each drawn point: its simulated strand's point at the same fraction, in hair space, plus its rest offset from it.
#include "HairCommon.glsl"

void main() {
  uint s;
  if (!Thread(s)) return;
  uvec4 range = renderStrands[s];
  uvec4 sim = simStrands[range.z];
  uint count = range.y - range.x, simCount = sim.y - sim.x;
  for (uint j = 0u; j < count; ++j) {
    float t = count > 1u ? float(j) / float(count - 1u) * float(simCount - 1u) : 0.0;
    uint k = min(uint(t), simCount - 1u), k1 = min(k + 1u, simCount - 1u);
    float f = t - float(k);
    vec3 world = mix(x[sim.x + k].xyz, x[sim.x + k1].xyz, f);
    vec3 at = mix(rest[sim.x + k].xyz, rest[sim.x + k1].xyz, f);
    vec3 p = (c.toHair * vec4(world, 1.0)).xyz + (renderRest[range.x + j].xyz - at);
    uint o = 3u * (range.x + j);
    renderPositions[o] = p.x;
    renderPositions[o + 1u] = p.y;
    renderPositions[o + 2u] = p.z;
  }
}
