#version 450 core
// Ray-traced reflections at half resolution: a mirror ray below roughness 0.15, a GGX-sampled one
// above, lit at the hit by its emission, the sun, optionally the lamps, the GI probes' light (or the
// sky's diffuse light) and the hit's own sky reflection. rgb colour, a confidence that fades out toward the roughest surface
// that traces; (0, 0, 0, 0) where nothing is reflected (the environment reflection stays).

layout(local_size_x = 8, local_size_y = 8) in;

#include "raytrace.glsl"
#include "rtshade.glsl"
#include "rt_pixel.glsl"
#include "ddgi.glsl"

layout(set = 0, binding = 16, rgba16f) uniform writeonly image2D uReflections;
layout(set = 0, binding = 20) uniform sampler2D uNormals;
layout(set = 0, binding = 21) uniform sampler2D uSpec;

vec3 OctDecode(vec2 e) {
  e = e * 2.0 - 1.0;
  vec3 n = vec3(e, 1.0 - abs(e.x) - abs(e.y));
  if (n.z < 0.0) n.xy = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
  return normalize(n);
}

float Luminance(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }

// The lamps at the hit: one picked in proportion to its unshadowed brightness there.
vec3 LampTerm(RtSurface s, vec3 V) {
  float total = 0.0;
  for (int i = 0; i < uLightCount; ++i) {
    GpuLight light = rtLights[i];
    vec3 toL = light.posRange.xyz - s.position;
    float d2 = max(dot(toL, toL), 1e-4);
    float f = 1.0;
    if (light.posRange.w > 0.0) f = clamp(1.0 - pow(sqrt(d2) / light.posRange.w, 4.0), 0.0, 1.0);
    total += Luminance(light.color.rgb) * f * f / d2;
  }
  if (total <= 0.0) return vec3(0.0);
  float pick = Rand() * total, running = 0.0;
  for (int i = 0; i < uLightCount; ++i) {
    GpuLight light = rtLights[i];
    vec3 toL = light.posRange.xyz - s.position;
    float d2 = max(dot(toL, toL), 1e-4);
    float d = sqrt(d2);
    float f = 1.0;
    if (light.posRange.w > 0.0) f = clamp(1.0 - pow(d / light.posRange.w, 4.0), 0.0, 1.0);
    float w = Luminance(light.color.rgb) * f * f / d2;
    if (w <= 0.0) continue;
    running += w;
    if (running < pick) continue;
    vec3 L = toL / d;
    float attenuation = f * f / d2;
    if (light.params.w > 1.5) attenuation *= max(-dot(L, light.dir.xyz), 0.0);
    else if (light.params.w > 0.5) attenuation *= smoothstep(light.params.x, light.params.y, -dot(L, light.dir.xyz));
    if (attenuation <= 0.0 || dot(s.normal, L) <= 0.0) return vec3(0.0);
    if (RtOccluded(s.position + s.geoNormal * 1e-3, L, d - 2e-3)) return vec3(0.0);
    return Brdf(s, V, L) * light.color.rgb * attenuation * total / w;
  }
  return vec3(0.0);
}

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= int(uSize.x) || p.y >= int(uSize.y)) return;
  imageStore(uReflections, p, vec4(0.0));
  vec2 uv = (vec2(p) + 0.5) / uSize;
  float depth = textureLod(uDepth, uv, 0.0).r;
  if (depth >= 1.0) return;
  float roughness = textureLod(uSpec, uv, 0.0).a;
  float maxRough = uReflMaxRough > 0.0 ? uReflMaxRough : 0.45;
  if (roughness < 0.0 || roughness > maxRough) return;

  vec3 P = RtWorldFrom(vec2(p) + 0.5, depth);
  vec3 N = OctDecode(textureLod(uNormals, uv, 0.0).xy);
  vec3 V = normalize(P - uCamPos);
  rtSeed = Pcg(uint(p.x) + uint(p.y) * 4099u + uFrame * 104729u);
  vec3 R = reflect(V, N);
  if (roughness > 0.15) {
    float a = roughness * roughness;
    float u1 = Rand(), u2 = Rand();
    float cosTheta = sqrt((1.0 - u2) / (1.0 + (a * a - 1.0) * u2));
    float sinTheta = sqrt(max(0.0, 1.0 - cosTheta * cosTheta));
    float phi = 2.0 * PI * u1;
    vec3 H = Basis(N) * vec3(sinTheta * cos(phi), sinTheta * sin(phi), cosTheta);
    vec3 sampled = reflect(V, H);
    if (dot(sampled, N) > 0.0) R = sampled;
  }

  vec3 origin = P + N * (0.01 + 0.001 * distance(P, uCamPos));
  RtHit hit;
  if (!RtTrace(origin, R, 1e30, 0u, hit)) return;
  RtSurface s = RtSurfaceAt(hit, origin, R);
  if (s.backFace) return;

  vec3 color = s.emissive;
  if (any(greaterThan(uSunColor, vec3(0.0))) && dot(s.normal, uToSun) > 0.0 &&
      !RtOccluded(s.position + s.geoNormal * 1e-3, uToSun, 1e30))
    color += Brdf(s, -R, uToSun) * uSunColor;
  vec3 diffuse = s.albedo * (1.0 - s.metallic);
  if (uReflLamps != 0) color += LampTerm(s, -R);
  // the probes' light where they ran this frame and see the hit; elsewhere the sky's stands in
  vec4 probes = uDdgi == 1 ? DdgiIrradiance(s.position, s.normal, -R) : vec4(0.0);
  color += diffuse * (probes.a > 0.0 ? probes.rgb : textureLod(uEnv, DirToUV(s.normal), 8.0).rgb * uIBL);
  vec3 f0 = mix(vec3(0.04), s.albedo, s.metallic);
  color += f0 * textureLod(uEnv, DirToUV(reflect(R, s.normal)), s.roughness * 8.0).rgb * uIBL;

  float peak = max(color.r, max(color.g, color.b));
  if (peak > 8.0) color *= 8.0 / peak;
  float confidence = 1.0 - smoothstep(maxRough * 0.6, maxRough, roughness);
  imageStore(uReflections, p, vec4(color, confidence));
}
