// Probe-volume global illumination for the lit shaders. For now the volume adds no light.

uniform int uDdgiOn;

vec3 DdgiIrradiance(vec3 p, vec3 n) { return vec3(0.0); }
