#version 450 core
// Camera-facing particle sprites, one instance a slot (through the sort order when uSorted).
// For now every sprite is placed behind the far plane, so nothing is drawn.

layout(location = 0) in vec2 aCorner;

struct Particle {
  vec4 posAge;
  vec4 velLife;
  vec4 misc;
};

layout(std430, binding = 12) readonly buffer Particles { Particle particles[]; };
layout(std430, binding = 15) readonly buffer Order { uvec2 order[]; };

uniform mat4 uViewProj;
uniform int uFirst;
uniform int uSorted;

out vec4 vColor;

void main() {
  vColor = vec4(0.0);
  gl_Position = vec4(aCorner, 2.0, 1.0);
}
