#version 450 core
// The reference picture of both renderers: one path a pixel a frame through the ray scene, added
// to a running sum (rgb sum, a samples) whose mean is the output. The sum is cut back to
// uHistoryCap samples first, so a light-only change fades in instead of starting over.

layout(local_size_x = 8, local_size_y = 8) in;

#include "raytrace.glsl"
#include "rtshade.glsl"

#ifdef VULKAN
layout(set = 0, binding = 16, rgba32f) uniform image2D uAccum;
layout(set = 0, binding = 17, rgba16f) uniform writeonly image2D uOutput;
#else
layout(binding = 0, rgba32f) uniform image2D uAccum;
layout(binding = 1, rgba16f) uniform writeonly image2D uOutput;
uniform mat4 uInvViewProj;
uniform vec3 uCamPos;
uniform uint uFrame;
uniform int uReset;
uniform float uHistoryCap;
uniform int uMaxBounces;
uniform vec2 uSize;
#endif

vec3 TracePath(vec3 origin, vec3 dir) {
  vec3 radiance = vec3(0.0);
  vec3 throughput = vec3(1.0);
  for (int bounce = 0; bounce <= uMaxBounces; ++bounce) {
    RtHit hit;
    uint flags = bounce == 0 ? RT_EYE : 0u;
    if (!RtTrace(origin, dir, 1e30, flags, hit)) {
      radiance += throughput * Sky(dir, bounce == 0 ? uSkyIntensity : uIBL);
      break;
    }
    RtSurface s = RtSurfaceAt(hit, origin, dir);
    vec3 V = -dir;
    radiance += throughput * (s.emissive + DirectLight(s, V));
    if (bounce == uMaxBounces) break;

    vec3 N = s.normal;
    mat3 basis = Basis(N);
    vec3 f0 = mix(vec3(0.04), s.albedo, s.metallic);
    float nv = max(dot(N, V), 1e-4);
    vec3 Fv = FresnelSchlick(f0, nv);
    float odds = clamp(0.333 * (Fv.r + Fv.g + Fv.b) + s.metallic * 0.5, 0.1, 0.9);
    float u1 = Rand(), u2 = Rand();
    vec3 L;
    if (Rand() < odds) {
      float a = s.roughness * s.roughness;
      float cosT = sqrt((1.0 - u1) / (1.0 + (a * a - 1.0) * u1));
      float sinT = sqrt(max(0.0, 1.0 - cosT * cosT));
      float phi = 2.0 * PI * u2;
      vec3 H = basis * vec3(sinT * cos(phi), sinT * sin(phi), cosT);
      L = reflect(-V, H);
      float nl = dot(N, L);
      if (nl <= 0.0) break;
      float nh = max(dot(N, H), 1e-4), vh = max(dot(V, H), 1e-4);
      throughput *= FresnelSchlick(f0, vh) * GSmith(nv, nl, a) * vh / (nh * nv) / odds;
    } else {
      float r = sqrt(u1);
      float phi = 2.0 * PI * u2;
      L = basis * vec3(r * cos(phi), r * sin(phi), sqrt(max(0.0, 1.0 - u1)));
      throughput *= (1.0 - Fv) * (1.0 - s.metallic) * s.albedo / (1.0 - odds);
    }
    if (dot(L, s.geoNormal) <= 0.0) break;
    if (bounce >= 2) {
      float keep = clamp(max(throughput.r, max(throughput.g, throughput.b)), 0.05, 0.95);
      if (Rand() > keep) break;
      throughput /= keep;
    }
    origin = s.position + s.geoNormal * 1e-3;
    dir = L;
  }
  return radiance;
}

void main() {
  ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
  if (pixel.x >= int(uSize.x) || pixel.y >= int(uSize.y)) return;
  rtSeed = Pcg(uint(pixel.x) + uint(pixel.y) * 9781u + uFrame * 6271u);
  vec2 ndc = ((vec2(pixel) + vec2(Rand(), Rand())) / uSize) * 2.0 - 1.0;
#ifdef VULKAN
  ndc.y = -ndc.y;  // Vulkan images start at the top
#endif
  vec4 far = uInvViewProj * vec4(ndc, 1.0, 1.0);
  vec3 dir = normalize(far.xyz / far.w - uCamPos);
  vec3 radiance = TracePath(uCamPos, dir);

  float luminance = dot(radiance, vec3(0.2126, 0.7152, 0.0722));
  if (luminance > 64.0) radiance *= 64.0 / luminance;
  if (any(isnan(radiance))) radiance = vec3(0.0);

  vec4 acc = uReset != 0 ? vec4(0.0) : imageLoad(uAccum, pixel);
  if (acc.a > uHistoryCap) acc *= uHistoryCap / acc.a;
  acc += vec4(radiance, 1.0);
  imageStore(uAccum, pixel, acc);
  imageStore(uOutput, pixel, vec4(acc.rgb / acc.a, 1.0));
}
