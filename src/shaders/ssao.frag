#version 450 core
// Screen-space ambient occlusion from the depth pre-pass (r: 1 unoccluded), 16 hemisphere samples.

layout(binding = 0) uniform sampler2D uDepth;

uniform mat4 uProj;
uniform mat4 uInvProj;
uniform vec2 uTexel;
uniform float uRadius;
uniform float uIntensity;

in vec2 vUv;
out vec4 oColor;

vec3 ViewPosition(vec2 uv) {
  float d = textureLod(uDepth, uv, 0.0).r;
  vec4 p = uInvProj * vec4(vec3(uv, d) * 2.0 - 1.0, 1.0);
  return p.xyz / p.w;
}

float Hash(vec2 p) { return fract(sin(dot(p, vec2(12.9898, 78.233))) * 43758.5453); }

void main() {
  float depth = textureLod(uDepth, vUv, 0.0).r;
  if (depth >= 1.0) {
    oColor = vec4(1.0);
    return;
  }
  vec3 P = ViewPosition(vUv);
  vec3 right = ViewPosition(vUv + vec2(uTexel.x, 0.0)), left = ViewPosition(vUv - vec2(uTexel.x, 0.0));
  vec3 up = ViewPosition(vUv + vec2(0.0, uTexel.y)), down = ViewPosition(vUv - vec2(0.0, uTexel.y));
  vec3 dx = abs(right.z - P.z) < abs(P.z - left.z) ? right - P : P - left;
  vec3 dy = abs(up.z - P.z) < abs(P.z - down.z) ? up - P : P - down;
  vec3 N = normalize(cross(dx, dy));
  if (dot(N, -P) < 0.0) N = -N;
  float angle = Hash(gl_FragCoord.xy) * 6.28318531;
  vec3 helper = abs(N.z) < 0.9 ? vec3(0.0, 0.0, 1.0) : vec3(1.0, 0.0, 0.0);
  vec3 T = normalize(cross(helper, N));
  vec3 B = cross(N, T);
  vec3 Tr = T * cos(angle) + B * sin(angle);
  vec3 Br = cross(N, Tr);
  float occluded = 0.0;
  for (int i = 0; i < 16; ++i) {
    float f = float(i) + 0.5;
    float r = sqrt(f / 16.0);
    float a = f * 2.3999632;
    vec3 h = vec3(r * cos(a), r * sin(a), sqrt(max(1.0 - r * r, 0.0)));
    float s = f / 16.0;
    vec3 point = P + (Tr * h.x + Br * h.y + N * h.z) * uRadius * mix(0.15, 1.0, s * s);
    vec4 clip = uProj * vec4(point, 1.0);
    vec2 uv = clip.xy / clip.w * 0.5 + 0.5;
    if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0)))) continue;
    float sceneZ = ViewPosition(uv).z;
    if (sceneZ >= point.z + 0.02 + 0.006 * abs(P.z))
      occluded += smoothstep(0.0, 1.0, uRadius / max(abs(P.z - sceneZ), 1e-4));
  }
  oColor = vec4(pow(clamp(1.0 - occluded / 16.0, 0.0, 1.0), uIntensity));
}
