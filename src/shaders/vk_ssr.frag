#version 450
// Screen-space reflections: for now none found (zero weight).
#include "vk_post.glsl"

layout(location = 0) out vec4 outValue;

void main() {
  outValue = vec4(texture(uIn0, vUv).rgb, 0.0);
}
