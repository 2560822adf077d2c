#version 450
// The picture for the display: the scene colour times the exposure, the display curve (filmic or
// standard), then sRGB encoding for the window's UNORM image. Grading comes with post-processing.
#define VK_OWN_PUSH 1
#include "vk_post.glsl"

layout(push_constant) uniform Pass {
  vec4 exposure;  // exposure, 1 for the filmic curve, 1 when the target stores linear values
} pc;

layout(location = 0) out vec4 outValue;

void main() {
  vec3 c = texture(uInput0, vUv).rgb * pc.exposure.x;
  if (pc.exposure.y > 0.5) c = (c * (2.51 * c + 0.03)) / (c * (2.43 * c + 0.59) + 0.14);  // filmic
  else c = c / (1.0 + c);
  c = clamp(c, 0.0, 1.0);
  outValue = vec4(pc.exposure.z > 0.5 ? c : qsLinearToSrgb(c), 1.0);
}
