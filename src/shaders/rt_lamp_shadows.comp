#version 450 core
// Ray-traced lamp shadows: one ray a pixel for each lamp of the frame's list that holds a slot
// (params.z = tile + 1024 x (slot + 1)), aimed at a random point of the lamp's shape. Sixteen slots
// in four RGBA8 groups side by side: slot s is channel s % 4 of group s / 4.

layout(local_size_x = 8, local_size_y = 8) in;

#include "raytrace.glsl"
#include "rtshade.glsl"
#include "rt_pixel.glsl"

layout(set = 0, binding = 16, rgba8) uniform writeonly image2D uLampRays;

// The lamp's slot 0..15, or -1 for none or one past the sixteen.
int LampSlot(float z) {
  int v = int(floor(z + 0.5));
  if (v < 1023) return -1;
  int slot = (v + 1) / 1024 - 1;
  return slot < 16 ? slot : -1;
}

// 1 when the lamp's sampled point reaches P.
float LampVisible(GpuLight light, vec3 P, vec3 N) {
  float r1 = Rand(), r2 = Rand();
  float angle = 2.0 * PI * r2;
  vec3 target;
  if (light.params.w > 1.5) {
    vec3 n = light.dir.xyz, tx = light.axis.xyz, ty = cross(n, tx);
    vec2 local = light.axis.w > 0.5 ? sqrt(r1) * vec2(cos(angle), sin(angle)) : vec2(r1, r2) * 2.0 - 1.0;
    target = light.posRange.xyz + tx * local.x * light.params.x + ty * local.y * light.params.y;
    if (dot(P - target, n) <= 0.0) return 0.0;
  } else {
    vec3 toLamp = light.posRange.xyz - P;
    vec3 along = dot(toLamp, toLamp) > 1e-12 ? normalize(toLamp) : N;
    target = light.posRange.xyz + Basis(along) * vec3(sqrt(r1) * vec2(cos(angle), sin(angle)) * 0.05, 0.0);
  }
  vec3 L = normalize(target - P);
  float NdotL = dot(N, L);
  if (NdotL <= 0.0) return 0.0;
  vec3 start = RtShadowStart(P, N, NdotL);
  float reach = distance(start, target) - 0.05;
  if (reach <= 0.0) return 1.0;
  return RtOccluded(start, normalize(target - start), reach) ? 0.0 : 1.0;
}

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  int width = int(uSize.x);
  if (p.x >= width || p.y >= int(uSize.y)) return;
  vec4 groups[4] = vec4[4](vec4(1.0), vec4(1.0), vec4(1.0), vec4(1.0));
  float depth = texelFetch(uDepth, p, 0).r;
  if (depth < 1.0) {
    vec3 P = RtWorldAt(p);
    vec3 N = RtDepthNormal(p, P);
    for (int i = 0; i < uLightCount; ++i) {
      GpuLight light = rtLights[i];
      int slot = LampSlot(light.params.z);
      if (slot < 0) continue;
      if (light.posRange.w > 0.0 && distance(P, light.posRange.xyz) > light.posRange.w) continue;
      rtSeed = Pcg(uint(p.x) + uint(p.y) * 4099u + uint(i) * 7919u + uFrame * 104729u);
      groups[slot / 4][slot % 4] = LampVisible(light, P, N);
    }
  }
  for (int g = 0; g < 4; ++g) imageStore(uLampRays, ivec2(p.x + g * width, p.y), groups[g]);
}
