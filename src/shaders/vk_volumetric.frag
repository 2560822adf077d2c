#version 450
// Volumetric fog at half size: 32 jittered steps from the camera to the surface (bunched near the
// camera) through height fog lit by the ambient (the probe grid inside it), the shadowed sun with a
// Henyey-Greenstein phase and the first 64 lamps. Out: in-scattered light and transmittance.
#define VK_OWN_PUSH 1
#include "vk_post.glsl"

layout(push_constant) uniform Pass {
  vec4 ambient;  // rgb the sky's ambient light, w the extinction per metre at the base height
  vec4 shape;    // base height, falloff, anisotropy, fog distance
  vec4 extra;    // lamp strength, frame number
} pc;

layout(location = 0) out vec4 outValue;

vec3 Ambient(vec3 p) {
  vec3 a = pc.ambient.rgb;
  if (frame.probeDims.w < 0.5) return a;
  vec3 counts = frame.probeDims.xyz;
  vec3 g = (p - frame.probeOrigin.xyz) / max(frame.probeOrigin.w, 1e-4);
  vec3 outside = max(max(-g, g - (counts - 1.0)), vec3(0.0));
  float inside = clamp(1.0 - length(outside), 0.0, 1.0);
  if (inside <= 0.0) return a;
  vec3 c = clamp(g, vec3(0.0), max(counts - 1.0, vec3(0.0)));
  ivec3 i0 = ivec3(floor(c));
  vec3 t = c - vec3(i0);
  ivec3 top = ivec3(counts) - 1;
  vec3 grid = vec3(0.0);
  for (int k = 0; k < 8; ++k) {
    ivec3 o = ivec3(k & 1, (k >> 1) & 1, (k >> 2) & 1);
    vec3 w3 = mix(1.0 - t, t, vec3(o));
    grid += texelFetch(uProbes, min(i0 + o, top), 0).rgb * (w3.x * w3.y * w3.z);
  }
  return mix(a, grid * 0.282095, inside);
}

float SunVisibility(vec3 p, float viewDepth) {
  if (frame.sunColor.w < 0.5 || viewDepth > frame.cascadeFar[3]) return 1.0;
  int c = 3;
  for (int k = 3; k >= 0; --k)
    if (frame.cascadeFar[k] >= viewDepth) c = k;
  vec4 q = frame.cascades[c] * vec4(p, 1.0);
  q.xyz /= q.w;
  vec3 s = vec3(q.x * 0.5 + 0.5, 0.5 - q.y * 0.5, q.z * 0.5 + 0.5);
  if (any(lessThan(s, vec3(0.0))) || any(greaterThan(s, vec3(1.0)))) return 1.0;
  return texture(uShadow, vec4(s.xy, float(c), s.z - 0.0005));
}

void main() {
  float d = textureLod(uIn0, vUv, 0.0).r;
  bool sky = d >= 1.0;
  vec2 ndc = vec2(2.0 * vUv.x - 1.0, 1.0 - 2.0 * vUv.y);
  vec4 far = frame.invViewProjJ * vec4(ndc, sky ? 1.0 : 2.0 * d - 1.0, 1.0);
  vec3 end = far.xyz / far.w;
  vec3 forward = frame.cameraForward.xyz;
  vec3 start = frame.cameraPos.xyz;
  if (frame.cameraPos.w > 0.5) {
    vec4 n = frame.invViewProjJ * vec4(ndc, -1.0, 1.0);
    start = n.xyz / n.w;
  }
  vec3 dir = normalize(end - start);
  float fogDistance = pc.shape.w;
  float len = sky ? fogDistance : min(distance(start, end), fogDistance);
  float cosFwd = max(dot(dir, forward), 0.001);
  float g = pc.shape.z;
  float cosSun = dot(dir, -frame.sunDir.xyz);
  float phase = (1.0 - g * g) / (4.0 * QS_PI * pow(max(1.0 + g * g - 2.0 * g * cosSun, 0.0001), 1.5));
  vec2 pixel = floor(gl_FragCoord.xy) + mod(pc.extra.y, 16.0) * 5.588238;
  float jitter = fract(52.9829189 * fract(0.06711056 * pixel.x + 0.00583715 * pixel.y));
  int lampCount = min(int(frame.params2.x), 64);
  vec3 scattered = vec3(0.0);
  float transmittance = 1.0;
  float lastT = 0.0;
  for (int i = 0; i < 32; ++i) {
    float f = (float(i) + jitter) / 32.0;
    float t = len * f * f;
    float ds = t - lastT;
    lastT = t;
    vec3 p = start + dir * t;
    float density = pc.ambient.w * exp(-max(p.y - pc.shape.x, 0.0) / max(pc.shape.y, 0.1));
    if (density < 0.000001) continue;
    vec3 light = Ambient(p);
    if (frame.sunDir.w > 0.5) light += frame.sunColor.rgb * phase * SunVisibility(p, t * cosFwd);
    if (pc.extra.x > 0.0) {
      for (int k = 0; k < lampCount; ++k) {
        Light l = lights[k];
        vec3 toLamp = l.posRange.xyz - p;
        float dist = length(toLamp);
        float r = dist / max(l.posRange.w, 1e-4);
        if (r >= 1.0) continue;
        float att = (1.0 - r * r * r * r) / max(dist * dist, 0.04);
        if (l.params.w > 0.5 && l.params.w < 1.5)
          att *= smoothstep(l.params.x, l.params.y, dot(-toLamp / max(dist, 1e-6), normalize(l.dir.xyz)));
        light += l.color.rgb * att * pc.extra.x / (4.0 * QS_PI);
      }
    }
    float T = exp(-density * ds);
    scattered += transmittance * light * (1.0 - T);
    transmittance *= T;
    if (transmittance < 0.01) break;
  }
  outValue = vec4(scattered, transmittance);
}
