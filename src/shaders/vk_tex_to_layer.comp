#version 450 core
// Resamples one texture into a layer of the ray tracer's RGBA16F texture array, reading the source
// mip level nearest the layer's size through the material sampler.

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform sampler2D uSrc;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2DArray uDst;

layout(push_constant) uniform Push {
  int layer;
  int size;
} pc;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= pc.size || p.y >= pc.size) return;
  vec2 uv = (vec2(p) + 0.5) / float(pc.size);
  float lod = max(0.0, log2(float(textureSize(uSrc, 0).x) / float(pc.size)));
  imageStore(uDst, ivec3(p, pc.layer), textureLod(uSrc, uv, lod));
}
