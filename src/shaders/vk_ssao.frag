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

vec3 At(vec2 uv) { return qsViewPosition(uv, textureLod(uIn0, uv, 0.0).r, pc.proj, pc.ortho != 0); }

void main() {
  float d = textureLod(uIn0, vUv, 0.0).r;
  if (d >= 1.0) {
    outValue = 1.0;
    return;
  }
  bool ortho = pc.ortho != 0;
  vec3 P = qsViewPosition(vUv, d, pc.proj, ortho);
  vec2 t = pc.params.xy;
  vec3 r1 = At(vUv + vec2(t.x, 0.0)) - P, l1 = P - At(vUv - vec2(t.x, 0.0));
  vec3 u1 = At(vUv + vec2(0.0, t.y)) - P, d1 = P - At(vUv - vec2(0.0, t.y));
  vec3 dx = abs(r1.z) < abs(l1.z) ? r1 : l1;
  vec3 dy = abs(u1.z) < abs(d1.z) ? u1 : d1;
  vec3 N = normalize(cross(dx, dy));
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
    float sceneZ = At(uv).z;
    if (sceneZ >= S.z + 0.02 + 0.006 * abs(P.z))
      occlusion += smoothstep(0.0, 1.0, radius / max(abs(P.z - sceneZ), 0.0001));
  }
  outValue = pow(clamp(1.0 - occlusion / 16.0, 0.0, 1.0), pc.params.w);
}
