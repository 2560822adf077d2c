#version 450
// Motion vectors from depth and the camera's two view-projections (this frame's UV minus last frame's).
#include "vk_post.glsl"

layout(location = 0) out vec2 outValue;

void main() {
  float depth = texture(uIn0, vUv).r;
  vec4 world = frame.invViewProjJ * vec4(vUv.x * 2.0 - 1.0, 1.0 - vUv.y * 2.0, depth * 2.0 - 1.0, 1.0);
  vec4 before = frame.prevViewProj * vec4(world.xyz / world.w, 1.0);
  vec2 uvBefore = vec2(before.x / before.w * 0.5 + 0.5, 0.5 - before.y / before.w * 0.5);
  outValue = vUv - uvBefore;
}
