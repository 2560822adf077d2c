#version 450
// Fluid particles as camera-facing splats, six vertices a particle in slot order.
#include "vk_common.glsl"

layout(location = 0) out vec2 vUv;
layout(location = 1) out float vViewDepth;

void main() {
  const vec2 corners[6] = vec2[](vec2(-1, -1), vec2(1, -1), vec2(1, 1), vec2(-1, -1), vec2(1, 1), vec2(-1, 1));
  uint slot = uint(gl_VertexIndex / 6) + uint(push.baseVertex);  // the fluid's first particle slot
  vec2 corner = corners[gl_VertexIndex % 6];
  vec4 posAge = particles[slot * 3u];
  float radius = particles[slot * 3u + 1u].w;
  vec3 world = posAge.xyz + (frame.camRight.xyz * corner.x + frame.camUp.xyz * corner.y) * radius;
  vUv = corner * 0.5 + 0.5;
  vViewDepth = dot(world - frame.cameraPos.xyz, frame.cameraForward.xyz);
  gl_Position = posAge.w < 0.0 ? vec4(2.0, 2.0, 2.0, 1.0) : frame.viewProj * vec4(world, 1.0);
}
