#version 450
// One level of the depth pyramid: the farthest depth of the source texels a destination texel
// covers. Level 0 halves the render size down to a power of two, so one texel may cover 3 x 3.
layout(local_size_x = 8, local_size_y = 8) in;

layout(binding = 0) uniform sampler2D uSource;
layout(binding = 1, r32f) uniform writeonly image2D uLevel;

layout(push_constant) uniform Level {
  ivec2 sourceSize;  // the depth buffer for level 0, else the level above
  ivec2 size;        // this level's size
  int sourceMip;     // the level read from the source view
} pc;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= pc.size.x || p.y >= pc.size.y) return;
  // [p * src / dst, ceil((p + 1) * src / dst)), at least one texel, rounded outwards
  ivec2 lo = (p * pc.sourceSize) / pc.size;
  ivec2 hi = max(((p + 1) * pc.sourceSize + pc.size - 1) / pc.size, lo + 1);
  lo = min(lo, pc.sourceSize - 1);
  hi = min(hi, pc.sourceSize);
  float farthest = 0.0;
  for (int y = lo.y; y < hi.y; ++y)
    for (int x = lo.x; x < hi.x; ++x) farthest = max(farthest, texelFetch(uSource, ivec2(x, y), pc.sourceMip).r);
  imageStore(uLevel, p, vec4(farthest));
}
