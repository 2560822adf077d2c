#version 450
// Ambient occlusion at half size from the depth alone: a normal from the nearer depth differences,
// 16 hemisphere samples on a rotated spiral, each occluding when the depth there lies in front of it.
#define VK_OWN_PUSH 1
#include "vk_post.glsl"

layout(push_constant) uniform Pass {
  vec4 proj;    // P00, P11, P22, P32
  vec4 params;  // 1 / render width, 1 / render height, radius, intensity
  int ortho;
} pc;

layout(location = 0) out float outValue;

// Depths are read by texel and placed at that texel's centre: a position rebuilt from a depth whose
// texel lies elsewhere is off the surface, and on a floor seen at a slant that bends the normal
// row by row into bands.
vec3 At(ivec2 texel) {
  texel = clamp(texel, ivec2(0), textureSize(uIn0, 0) - 1);
  vec2 uv = (vec2(texel) + 0.5) * pc.params.xy;
  return qsViewPosition(uv, texelFetch(uIn0, texel, 0).r, pc.proj, pc.ortho != 0);
}

// The step to the neighbour along one axis whose depth differs less (the one inside the picture
// at its border).
vec3 Tangent(vec3 P, ivec2 texel, ivec2 axis) {
  vec3 ahead = At(texel + axis) - P, behind = P - At(texel - axis);
  if (any(greaterThanEqual(texel + axis, textureSize(uIn0, 0)))) return behind;
  if (any(lessThan(texel - axis, ivec2(0)))) return ahead;
  return abs(ahead.z) < abs(behind.z) ? ahead : behind;
}

void main() {
  // the full-size texel at this half-size pixel's corner
  ivec2 centre = ivec2(gl_FragCoord.xy) * 2;
  if (texelFetch(uIn0, min(centre, textureSize(uIn0, 0) - 1), 0).r >= 1.0) {
    outValue = 1.0;
    return;
  }
  bool ortho = pc.ortho != 0;
  vec3 P = At(centre);
  vec3 N = normalize(cross(Tangent(P, centre, ivec2(1, 0)), Tangent(P, centre, ivec2(0, 1))));
  vec3 toCamera = ortho ? vec3(0.0, 0.0, 1.0) : -P;
  if (dot(N, toCamera) < 0.0) N = -N;
  float a = 2.0 * QS_PI * fract(sin(dot(floor(gl_FragCoord.xy), vec2(12.9898, 78.233))) * 43758.5453);
  vec3 r = vec3(cos(a), sin(a), 0.0);
  vec3 T = normalize(r - N * dot(r, N));
  vec3 B = cross(N, T);
  float radius = pc.params.z;
  float occlusion = 0.0;
  for (int i = 0; i < 16; ++i) {
    float fi = float(i) + 0.5;
    float rr = sqrt(fi / 16.0), angle = fi * 2.3999632;
    vec3 h = vec3(rr * cos(angle), rr * sin(angle), sqrt(max(0.0, 1.0 - rr * rr)));
    float len = radius * mix(0.15, 1.0, (fi / 16.0) * (fi / 16.0));
    vec3 S = P + (T * h.x + B * h.y + N * h.z) * len;
    if (!ortho && S.z >= 0.0) continue;
    vec2 uv = qsViewToUv(S, pc.proj, ortho);
    if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0)))) continue;
    float sceneZ = At(ivec2(floor(uv / pc.params.xy))).z;
    if (sceneZ >= S.z + 0.02 + 0.006 * abs(P.z))
      occlusion += smoothstep(0.0, 1.0, radius / max(abs(P.z - sceneZ), 0.0001));
  }
  outValue = pow(clamp(1.0 - occlusion / 16.0, 0.0, 1.0), pc.params.w);
}
