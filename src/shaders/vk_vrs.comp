#version 450
// Shading rates from the last picture's contrast: one rate texel per 16 x 16 tile; for now every
// tile is shaded in full (rate 1 x 1) and counted.
layout(local_size_x = 8, local_size_y = 8) in;

layout(binding = 0) uniform sampler2D uColor;
layout(binding = 1) uniform sampler2D uMotion;
layout(binding = 2, r8ui) uniform writeonly uimage2D uRates;
layout(std430, binding = 3) buffer Saving { uint saving[]; };
layout(binding = 4) uniform sampler2D uPrevRates;

layout(push_constant) uniform Rates {
  ivec4 size;        // rate image size, tile size
  vec4 threshold;    // contrast threshold
  vec4 unused;
} pc;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= pc.size.x || p.y >= pc.size.y) return;
  imageStore(uRates, p, uvec4(0u));
  atomicAdd(saving[0], 1u);
}
