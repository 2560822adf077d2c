#version 450
// Fluid particles as camera-facing spheres, six vertices an instance: where each lies ahead of the
// camera and how far it moved on screen since the fluid last stepped.
#define VK_OWN_PUSH 1
#include "vk_common.glsl"

layout(push_constant) uniform SplatPush {
  uint first;
  uint sorted;
  float radius;
  float stepped;  // seconds the fluid stepped this frame
} splat;

layout(location = 0) out vec2 vCorner;
layout(location = 1) out float vAhead;
layout(location = 2) out vec2 vMotion;

void main() {
  const vec2 corners[6] = vec2[](vec2(-1, -1), vec2(1, -1), vec2(1, 1), vec2(-1, -1), vec2(1, 1), vec2(-1, 1));
  vec2 corner = corners[gl_VertexIndex % 6];
  uint entry = splat.first + uint(gl_InstanceIndex);
  uint slot = splat.sorted == 1u ? order[entry].y : entry;
  vCorner = corner;
  vAhead = 0.0;
  vMotion = vec2(0.0);
  if (slot >= uint(particles.length()) / 3u) {
    gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
    return;
  }
  vec4 posAge = particles[slot * 3u];
  vec4 velLife = particles[slot * 3u + 1u];
  if (posAge.w >= velLife.w) {
    gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
    return;
  }
  vec3 centre = posAge.xyz;
  vec3 world = centre + (frame.camRight.xyz * corner.x + frame.camUp.xyz * corner.y) * splat.radius;
  vec4 clip = frame.viewProj * vec4(world, 1.0);
  clip.z = (clip.z + clip.w) * 0.5;
  gl_Position = clip;
  vAhead = dot(centre - frame.cameraPos.xyz, frame.cameraForward.xyz);
  // born since the fluid stepped: it was where it is
  vec3 was = posAge.w > splat.stepped ? centre - velLife.xyz * splat.stepped : centre;
  vec4 now = frame.curViewProj * vec4(centre, 1.0);
  vec4 before = frame.prevViewProj * vec4(was, 1.0);
  vec2 d = now.xy / now.w - before.xy / before.w;
  vMotion = vec2(0.5 * d.x, -0.5 * d.y);
}
