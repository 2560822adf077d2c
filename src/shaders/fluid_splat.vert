#version 450 core
// Fluid particles as camera-facing spheres, one instance a slot (through the sort order when
// uSorted); dead slots fall outside the clip volume.

layout(location = 0) in vec2 aCorner;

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

out vec2 vCorner;
out vec3 vCentre;  // view space
out vec2 vMotion;

void main() {
  uint slot = uSorted == 1 ? order[uFirst + gl_InstanceID].y : uint(uFirst + gl_InstanceID);
  vCorner = aCorner;
  vCentre = vec3(0.0);
  vMotion = vec2(0.0);
  if (slot == 0xFFFFFFFFu || particles[slot].posAge.w >= particles[slot].velLife.w) {
    gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
    return;
  }
  Particle p = particles[slot];
  vec3 centre = (uView * vec4(p.posAge.xyz, 1.0)).xyz;
  vec3 was = p.posAge.w > uStepped ? p.posAge.xyz - p.velLife.xyz * uStepped : p.posAge.xyz;
  vec4 cur = uCurViewProj * vec4(p.posAge.xyz, 1.0);
  vec4 prev = uPrevViewProj * vec4(was, 1.0);
  vMotion = (cur.xy / cur.w - prev.xy / prev.w) * 0.5;
  vCentre = centre;
  gl_Position = uProj * vec4(centre + vec3(aCorner * uRadius, 0.0), 1.0);
}
