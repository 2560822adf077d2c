#version 450 core
// The position-based fluid solver, one pass a dispatch (uPass 0 predict .. 8 velocity and
// statistics) for fluid record uFluid. For now no pass changes the particles.

layout(local_size_x = 64) in;

struct Particle {
  vec4 posAge;
  vec4 velLife;
  vec4 misc;
};

struct Fluid {
  vec4 words[470];  // 7520 bytes
};

layout(std430, binding = 8) buffer FluidState { vec4 state[]; };
layout(std430, binding = 9) buffer Fluids { Fluid fluids[]; };
layout(std430, binding = 10) buffer FluidGrid { uint grid[]; };
layout(std430, binding = 12) buffer Particles { Particle particles[]; };
layout(std430, binding = 16) readonly buffer FluidShapes { vec4 shapes[]; };

uniform int uPass;
uniform int uFluid;
uniform int uStats;

void main() {}
