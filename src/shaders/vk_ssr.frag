#version 450
// Screen-space reflections at half size: a world-space march with growing steps against the
// depth, refined by bisection; glossy surfaces draw a GGX half vector per pixel and frame. Out:
// the lit colour at the hit and a confidence (0 for no hit, the sky, skin or rough surfaces).
#define VK_OWN_PUSH 1
#include "vk_post.glsl"

layout(push_constant) uniform Pass {
  int frameNumber;
} pc;

layout(location = 0) out vec4 outValue;

const float kMaxRough = 0.2;

vec3 OctDecode(vec2 e) {
  e = e * 2.0 - 1.0;
  vec3 n = vec3(e, 1.0 - abs(e.x) - abs(e.y));
  if (n.z < 0.0) n.xy = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
  return normalize(n);
}

uvec2 Pcg2d(uvec2 v) {
  v = v * 1664525u + 1013904223u;
  v.x += v.y * 1664525u;
  v.y += v.x * 1664525u;
  v ^= v >> 16u;
  v.x += v.y * 1664525u;
  v.y += v.x * 1664525u;
  v ^= v >> 16u;
  return v;
}

vec3 WorldAt(vec2 uv, float d) {
  vec4 w = frame.invViewProjJ * vec4(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y, 2.0 * d - 1.0, 1.0);
  return w.xyz / w.w;
}

// A world point through the jittered view-projection: uv and stored depth; false behind the camera.
bool Project(vec3 p, out vec3 s) {
  vec4 c = frame.viewProj * vec4(p, 1.0);
  if (c.w <= 1e-5) return false;
  c.xyz /= c.w;
  s = vec3(c.x * 0.5 + 0.5, 0.5 - c.y * 0.5, c.z * 0.5 + 0.5);
  return true;
}

void main() {
  float d = textureLod(uIn1, vUv, 0.0).r;
  float rough = textureLod(uIn3, vUv, 0.0).a;
  if (d >= 1.0 || rough > kMaxRough || rough < 0.0) {
    outValue = vec4(0.0);
    return;
  }
  vec3 P = WorldAt(vUv, d);
  vec3 N = OctDecode(textureLod(uIn2, vUv, 0.0).xy);
  bool ortho = frame.cameraPos.w > 0.5;
  vec3 V = ortho ? frame.cameraForward.xyz : normalize(P - frame.cameraPos.xyz);
  uvec2 h = Pcg2d(uvec2(ivec2(gl_FragCoord.xy) + ivec2(pc.frameNumber * 7919, pc.frameNumber * 104729)));
  vec2 n = vec2(h >> 8u) / 16777216.0;
  vec3 R = reflect(V, N);
  bool roughRay = rough > 0.15;
  if (roughRay) {
    float a = rough * rough;
    float phi = 2.0 * QS_PI * n.x;
    float cosTheta = sqrt((1.0 - n.y) / (1.0 + (a * a - 1.0) * n.y));
    float sinTheta = sqrt(max(1.0 - cosTheta * cosTheta, 0.0));
    vec3 up = abs(N.y) < 0.999 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0);
    vec3 T = normalize(cross(up, N)), B = cross(N, T);
    vec3 H = normalize(T * (sinTheta * cos(phi)) + B * (sinTheta * sin(phi)) + N * cosTheta);
    vec3 r = reflect(V, H);
    if (dot(r, N) > 0.0) R = r;
  }
  float viewDistance = distance(P, frame.cameraPos.xyz);
  float stepLength = 0.15 + 0.01 * viewDistance;
  vec3 last = P + N * 0.03;
  vec3 q = last + R * stepLength * (roughRay ? n.x : 0.5);
  for (int i = 0; i < 40; ++i) {
    vec3 s;
    if (!Project(q, s) || any(lessThan(s.xy, vec2(0.0))) || any(greaterThan(s.xy, vec2(1.0)))) break;
    float sceneD = textureLod(uIn1, s.xy, 0.0).r;
    if (sceneD < 1.0 && s.z > sceneD) {
      float behind = distance(q, frame.cameraPos.xyz) - distance(WorldAt(s.xy, sceneD), frame.cameraPos.xyz);
      if (behind > 0.3 + 1.5 * stepLength) break;
      vec3 a = last, b = q;
      for (int k = 0; k < 6; ++k) {
        vec3 m = (a + b) * 0.5;
        vec3 sm;
        if (!Project(m, sm)) break;
        if (sm.z > textureLod(uIn1, sm.xy, 0.0).r) b = m;
        else a = m;
      }
      vec3 hit;
      if (!Project(b, hit)) break;
      vec3 hitN = OctDecode(textureLod(uIn2, hit.xy, 0.0).xy);
      if (dot(hitN, R) > 0.2) break;  // a back face
      vec2 border = min(hit.xy, 1.0 - hit.xy);
      float confidence = smoothstep(0.0, 0.08, min(border.x, border.y)) * (1.0 - smoothstep(0.1, 0.2, rough)) *
                         (1.0 - float(i) / 40.0) * smoothstep(-0.2, 0.2, -dot(R, -V));
      outValue = vec4(textureLod(uIn0, hit.xy, 0.0).rgb, confidence);
      return;
    }
    last = q;
    q += R * stepLength;
    stepLength *= 1.10;
  }
  outValue = vec4(0.0);
}
