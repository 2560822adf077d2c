#version 450 core
// Stand-in for the probe volume's irradiance pass until the probe GI is built: it only claims the GI
// counters binding of the ray-tracing set, so the GI pipelines exist.

layout(local_size_x = 64) in;

layout(std430, set = 0, binding = 14) buffer DdgiCounters { uint counters[4]; };

void main() {
  if (gl_GlobalInvocationID.x == 0u) counters[0] = 0u;
}
