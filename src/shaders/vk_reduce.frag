#version 450
// Log-luminance reduction: each of the 8 x 8 texels is the mean of its 8 x 8 block of the 64 x 64.
#include "vk_post.glsl"

layout(location = 0) out float outValue;

void main() {
  ivec2 base = ivec2(gl_FragCoord.xy) * 8;
  float sum = 0.0;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) sum += texelFetch(uIn0, base + ivec2(x, y), 0).r;
  outValue = sum / 64.0;
}
