#version 450 core
// Resamples one picture of any size and format into a layer of an RGBA16F array texture, reading
// the source mip level that matches the layer's size.

layout(local_size_x = 8, local_size_y = 8) in;

layout(binding = 0) uniform sampler2D uSrc;
layout(binding = 0, rgba16f) uniform writeonly image2DArray uDst;

uniform int uSize;
uniform int uLayer;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= uSize || p.y >= uSize) return;
  vec2 uv = (vec2(p) + 0.5) / float(uSize);
  float lod = max(0.0, log2(float(textureSize(uSrc, 0).x) / float(uSize)));
  imageStore(uDst, ivec3(p, uLayer), textureLod(uSrc, uv, lod));
}
