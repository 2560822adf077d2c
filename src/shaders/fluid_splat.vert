#version 450 core
// Fluid particles splatted as spheres (nearest depth, thickness, motion). For now every splat
// is placed behind the far plane, so nothing is drawn.

struct Particle {
  vec4 posAge;
  vec4 velLife;
  vec4 misc;
};

layout(std430, binding = 12) readonly buffer Particles { Particle particles[]; };
layout(std430, binding = 15) readonly buffer Order { uvec2 order[]; };

uniform mat4 uView;
uniform mat4 uProj;
uniform int uFirst;
uniform int uSorted;
uniform float uRadius;
uniform mat4 uCurViewProj;
uniform mat4 uPrevViewProj;
uniform float uStepped;

void main() { gl_Position = vec4(0.0, 0.0, 2.0, 1.0); }
