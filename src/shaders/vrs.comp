#version 450 core
// Shading rates for NVIDIA'\''s shading-rate image from the last frame'\''s picture. For now every tile
// is shaded at the full rate.

layout(local_size_x = 8, local_size_y = 8) in;

layout(binding = 0, r8ui) uniform writeonly uimage2D uRates;

uniform ivec2 uTiles;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x < uTiles.x && p.y < uTiles.y) imageStore(uRates, p, uvec4(0u));
}
