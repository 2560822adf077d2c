#version 450
// Screen-space ambient occlusion: for now no occlusion anywhere (1).
#include "vk_post.glsl"

layout(location = 0) out float outValue;

void main() {
  outValue = 1.0;
}
