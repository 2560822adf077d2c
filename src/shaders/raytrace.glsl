// The ray-tracing scene's records and RtTrace for the compute tracers. For now every ray misses.

uniform int uRtInstanceCount;

bool RtTrace(vec3 origin, vec3 direction, float tMax, out float t) {
  t = tMax;
  return false;
}
