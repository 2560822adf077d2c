#version 450 core
// Particle birth and motion: one row of work groups an emitter record, one thread a slot of its ring.
// uPass 0 runs the emitters of their own, 1 the sub-emitters; uCount 1 counts live particles.
// For now particles are neither born nor moved: every slot keeps what it holds.

layout(local_size_x = 64) in;

struct Particle {
  vec4 posAge;
  vec4 velLife;
  vec4 misc;
};

struct Emitter {
  vec4 words[13];  // 208 bytes
};

layout(std430, binding = 12) buffer Particles { Particle particles[]; };
layout(std430, binding = 13) readonly buffer Emitters { Emitter emitters[]; };
layout(std430, binding = 14) buffer Alive { uint alive[]; };

uniform int uPass;
uniform int uCount;

void main() {}
