#version 450
// One level of the depth pyramid: the farthest of each 2 x 2 block of the level above.
layout(local_size_x = 8, local_size_y = 8) in;

layout(binding = 0) uniform sampler2D uSource;
layout(binding = 1, r32f) uniform writeonly image2D uLevel;

layout(push_constant) uniform Level {
  ivec2 size;        // this level's size
  ivec2 sourceSize;  // the level above
  int first;         // 1: the source is the depth buffer itself
} pc;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= pc.size.x || p.y >= pc.size.y) return;
  ivec2 s = min(p * 2, pc.sourceSize - 1);
  ivec2 t = min(s + 1, pc.sourceSize - 1);
  float a = texelFetch(uSource, s, 0).r, b = texelFetch(uSource, ivec2(t.x, s.y), 0).r;
  float c = texelFetch(uSource, ivec2(s.x, t.y), 0).r, d = texelFetch(uSource, t, 0).r;
  imageStore(uLevel, p, vec4(max(max(a, b), max(c, d))));
}
