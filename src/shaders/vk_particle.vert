#version 450
// Camera-facing particle quads built from the vertex index: six vertices a particle, in the
// sorted draw order. Particles are three vec4 (position and age, velocity and size, colour).
#ifdef QS_MULTIVIEW
#extension GL_EXT_multiview : require
#endif
#include "vk_common.glsl"

layout(location = 0) out vec4 vColor;
layout(location = 1) out vec2 vUv;

void main() {
  const vec2 corners[6] = vec2[](vec2(-1, -1), vec2(1, -1), vec2(1, 1), vec2(-1, -1), vec2(1, 1), vec2(-1, 1));
  uint slot = order[gl_VertexIndex / 6].y;
  vec2 corner = corners[gl_VertexIndex % 6];
  vec4 posAge = particles[slot * 3u];
  vec4 velSize = particles[slot * 3u + 1u];
  vColor = particles[slot * 3u + 2u];
  vUv = corner * 0.5 + 0.5;
  vec3 world = posAge.xyz + (frame.camRight.xyz * corner.x + frame.camUp.xyz * corner.y) * velSize.w;
  mat4 viewProj = frame.viewProj;
#ifdef QS_MULTIVIEW
  if (gl_ViewIndex == 1) viewProj = frame.viewProjR;
#endif
  // a dead particle (age below 0) collapses to a point off screen
  gl_Position = posAge.w < 0.0 ? vec4(2.0, 2.0, 2.0, 1.0) : viewProj * vec4(world, 1.0);
}
