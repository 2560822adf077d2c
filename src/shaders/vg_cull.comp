#version 450 core
// Virtual-geometry cluster culling, one thread a cluster job. For now no cluster is kept.

layout(local_size_x = 64) in;

layout(std430, binding = 7) readonly buffer Jobs { uvec4 jobs[]; };
layout(std430, binding = 8) buffer Counts { uint counts[]; };

uniform int uJobCount;

void main() {}
