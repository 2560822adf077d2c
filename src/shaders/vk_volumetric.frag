#version 450
// Volumetric fog: for now clear air (no in-scattering, full transmittance).
#include "vk_post.glsl"

layout(location = 0) out vec4 outValue;

void main() {
  outValue = vec4(0.0, 0.0, 0.0, 1.0);
}
