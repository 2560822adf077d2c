// Baked sky and probe lighting for the lit shaders: SHIrradiance (the sky's SH9 irradiance in a
// direction), ProbeIrradiance (trilinear probe irradiance) and CellSlots (a streamed cell's layers).
// For now the probes give the sky's irradiance alone.

layout(binding = 11) uniform sampler3D uProbes;

uniform float uIBL;  // the ambient strength
uniform vec3 uSH[9];
uniform int uHasProbes;
uniform vec3 uProbeOrigin;
uniform vec3 uProbeSpacing;
uniform ivec3 uProbeDims;

vec3 SHIrradiance(vec3 n) {
  return max(uSH[0] * 0.886227 + uSH[1] * 1.023328 * n.y + uSH[2] * 1.023328 * n.z + uSH[3] * 1.023328 * n.x,
             vec3(0.0));
}

vec3 ProbeIrradiance(vec3 p, vec3 n) { return SHIrradiance(n); }

vec2 CellSlots(vec3 p) { return vec2(-1.0); }
