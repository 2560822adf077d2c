#version 450
// Virtual-geometry cluster culling: for now every cluster of a job is kept.
layout(local_size_x = 64) in;

layout(std430, binding = 0) readonly buffer Clusters { vec4 clusters[]; };
layout(std430, binding = 1) readonly buffer Jobs { uvec4 jobs[]; };
layout(std430, binding = 2) readonly buffer Instances { mat4 instances[]; };
layout(std430, binding = 3) writeonly buffer Draws { uvec4 draws[]; };
layout(std430, binding = 4) buffer DrawCount { uint drawCount; };
layout(std430, binding = 5) buffer Stats { uint stats[]; };
layout(std430, binding = 6) writeonly buffer Visible { uint visible[]; };
layout(binding = 7) uniform sampler2D uDepthPyramid;
layout(binding = 8) uniform sampler2D uPrevDepthPyramid;

layout(push_constant) uniform Cull {
  uvec4 params;  // jobs, phase, occlusion on, -
} pc;

void main() {
  uint job = gl_GlobalInvocationID.x;
  if (job >= pc.params.x) return;
  uint slot = atomicAdd(drawCount, 1u);
  draws[slot] = jobs[job];
  visible[slot] = job;
}
