#version 450 core
// Sort keys of the alpha-blended particles: one row of work groups a sort job, one thread a slot.
// Ascending keys draw the jobs in order and, within one, the farthest particle first, dead ones last.

layout(local_size_x = 64) in;

struct Particle {
  vec4 posAge;   // position, age
  vec4 velLife;  // velocity, lifetime
  vec4 misc;     // rotation, spin, size scale, events
};

layout(std430, binding = 11) readonly buffer Jobs { uvec4 jobs[]; };  // first slot, capacity, offset, rank
layout(std430, binding = 12) readonly buffer Particles { Particle particles[]; };
layout(std430, binding = 15) writeonly buffer Order { uvec2 order[]; };  // key, slot

uniform vec3 uCameraPos;

void main() {
  uvec4 job = jobs[gl_WorkGroupID.y];
  uint local = gl_GlobalInvocationID.x;
  if (local >= job.y) return;
  uint slot = job.x + local;
  Particle p = particles[slot];
  uint far = 0xFFFFFu;
  if (p.posAge.w < p.velLife.w) {
    float t = clamp(distance(p.posAge.xyz, uCameraPos) / 2048.0, 0.0, 1.0);
    far = 0xFFFFEu - uint(t * 1048574.0);
  }
  order[job.z + local] = uvec2((job.w << 20) | far, slot);
}
