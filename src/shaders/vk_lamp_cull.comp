#version 450
// Lamp culling into the clusters' lists: for now every cluster's list is empty (count 0).
layout(local_size_x = 64) in;

layout(std430, binding = 0) readonly buffer Lamps { vec4 lamps[]; };
layout(std430, binding = 1) writeonly buffer LampLists { uint lampLists[]; };

layout(push_constant) uniform Cull {
  uvec4 counts;  // lamps, clusters x, y, z
  vec4 planes;   // near, far, slice scale, slice bias
} pc;

void main() {
  uint cluster = gl_GlobalInvocationID.x;
  if (cluster >= pc.counts.y * pc.counts.z * pc.counts.w) return;
  lampLists[cluster * 64u] = 0u;
}
