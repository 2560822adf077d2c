#version 450 core
// Screen-space reflection hits at half size: rgb the reflected colour, a the confidence (0 no hit).
// A ray from each smooth surface marches the depth buffer in 40 growing steps, refined by six
// bisections; rough surfaces (above 0.15) jitter it by a GGX microfacet each frame.

layout(binding = 0) uniform sampler2D uColor;
layout(binding = 1) uniform sampler2D uDepth;
layout(binding = 2) uniform sampler2D uNV;
layout(binding = 3) uniform sampler2D uSpec;

uniform mat4 uViewProj;
uniform mat4 uInvViewProj;
uniform vec3 uCameraPos;
uniform vec3 uCameraForward;
uniform int uOrtho;
uniform int uFrame;

in vec2 vUv;
out vec4 oColor;

const float PI = 3.14159265359;

vec3 WorldAt(vec2 uv, float depth) {
  vec4 p = uInvViewProj * vec4(vec3(uv, depth) * 2.0 - 1.0, 1.0);
  return p.xyz / p.w;
}

float ViewDist(vec3 p) { return uOrtho == 1 ? dot(p - uCameraPos, uCameraForward) : length(p - uCameraPos); }

vec3 DecodeNormal(vec2 e) {
  vec3 n = vec3(e, 1.0 - abs(e.x) - abs(e.y));
  if (n.z < 0.0) n.xy = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
  return normalize(n);
}

vec2 Noise(uvec2 v) {
  v = v * 1664525u + 1013904223u;
  v.x += v.y * 1664525u;
  v.y += v.x * 1664525u;
  v ^= v >> 16u;
  v.x += v.y * 1664525u;
  v.y += v.x * 1664525u;
  v ^= v >> 16u;
  return vec2(v >> 8u) / 16777216.0;
}

// Where a point falls on screen; false behind the camera or off screen.
bool Project(vec3 p, out vec2 uv) {
  vec4 clip = uViewProj * vec4(p, 1.0);
  if (clip.w <= 0.0) return false;
  uv = clip.xy / clip.w * 0.5 + 0.5;
  return all(greaterThanEqual(uv, vec2(0.0))) && all(lessThanEqual(uv, vec2(1.0)));
}

// How far the point lies behind the surface drawn where it projects (the sky is never in front).
float Behind(vec3 p, vec2 uv) {
  float d = texture(uDepth, uv).r;
  if (d >= 1.0) return -1e9;
  return ViewDist(p) - ViewDist(WorldAt(uv, d));
}

void main() {
  oColor = vec4(0.0);
  float depth = texture(uDepth, vUv).r;
  if (depth >= 1.0) return;
  float rough = texture(uSpec, vUv).a;
  if (rough > 0.2 || rough < 0.0) return;

  vec3 P = WorldAt(vUv, depth);
  vec3 N = DecodeNormal(texture(uNV, vUv).xy);
  vec3 V = uOrtho == 1 ? uCameraForward : normalize(P - uCameraPos);
  uint frame = uint(uFrame);
  vec2 xi = Noise(uvec2(gl_FragCoord.xy) + uvec2(frame * 7919u, frame * 104729u));

  vec3 R = reflect(V, N);
  bool jitter = rough > 0.15;
  if (jitter) {
    float a = rough * rough;
    float phi = 2.0 * PI * xi.x;
    float cosT = sqrt((1.0 - xi.y) / (1.0 + (a * a - 1.0) * xi.y));
    float sinT = sqrt(max(1.0 - cosT * cosT, 0.0));
    vec3 T = normalize(cross(N, abs(N.y) < 0.99 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0)));
    vec3 B = cross(N, T);
    vec3 H = normalize(T * cos(phi) * sinT + B * sin(phi) * sinT + N * cosT);
    vec3 jittered = reflect(V, H);
    if (dot(jittered, N) > 0.0) R = jittered;
  }

  float stepLength = 0.15 + 0.01 * ViewDist(P);
  vec3 prev = P + N * 0.03;
  vec3 pos = prev + R * stepLength * (jitter ? xi.x : 0.5);
  for (int i = 0; i < 40; ++i) {
    pos += R * stepLength;
    stepLength *= 1.10;
    vec2 uv;
    if (!Project(pos, uv)) return;
    float behind = Behind(pos, uv);
    if (behind <= 0.0) {
      prev = pos;
      continue;
    }
    if (behind > 0.3 + stepLength * 1.5) return;  // passed behind something thick
    vec3 a = prev, b = pos, hit = pos;
    for (int k = 0; k < 6; ++k) {
      vec3 mid = 0.5 * (a + b);
      vec2 m;
      if (Project(mid, m) && Behind(mid, m) > 0.0) {
        b = mid;
        hit = mid;
      } else {
        a = mid;
      }
    }
    vec2 hitUv;
    if (!Project(hit, hitUv)) return;
    if (dot(DecodeNormal(texture(uNV, hitUv).xy), R) > 0.2) return;  // the back of something
    float edge = min(min(hitUv.x, 1.0 - hitUv.x), min(hitUv.y, 1.0 - hitUv.y));
    float confidence = smoothstep(0.0, 0.08, edge) * (1.0 - smoothstep(0.1, 0.2, rough)) * (1.0 - float(i) / 40.0) *
                       smoothstep(-0.2, 0.2, -dot(R, -V));
    oColor = vec4(texture(uColor, hitUv).rgb, confidence);
    return;
  }
}
