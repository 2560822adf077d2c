#version 450
// Exposure adaptation: the picture's mean log luminance against the reference taken in the first
// frames; the view brightens or darkens by a quarter of a change, faster into light than out.
#define VK_OWN_PUSH 1
#include "vk_post.glsl"

layout(push_constant) uniform Pass {
  float dt;
  float bias;
  float range;
  int reset;
} pc;

layout(location = 0) out vec2 outValue;

void main() {
  float sum = 0.0;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) sum += texelFetch(uIn0, ivec2(x, y), 0).r;
  float logLum = sum / 64.0;
  if (pc.reset != 0) {
    outValue = vec2(exp2(pc.bias), logLum);
    return;
  }
  vec2 before = texelFetch(uIn1, ivec2(0), 0).rg;
  float ev = clamp((before.y - logLum) / log(2.0) * 0.75 + pc.bias, -pc.range, pc.range);
  float target = exp2(ev);
  float speed = target < before.x ? 3.0 : 1.2;
  outValue = vec2(before.x + (target - before.x) * (1.0 - exp(-pc.dt * speed)), before.y);
}
