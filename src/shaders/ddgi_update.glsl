// Blends this frame's rays into a probe's atlas tile, included by ddgi_irradiance.comp
// (DDGI_DISTANCE 0: the light, cosine-weighted) and ddgi_distance.comp (DDGI_DISTANCE 1: the mean
// and mean square of the hit distance, sharply weighted). One group a probe of the slice, one
// thread a texel of its tile with the border; a border texel computes the interior texel it
// mirrors, so bilinear filtering across the tile edge follows the octahedron's fold.

#ifdef VULKAN
#include "vk_rt_params.glsl"
#endif
#include "ddgi.glsl"

#if DDGI_DISTANCE
#define DDGI_RES kDdgiDistRes
#else
#define DDGI_RES kDdgiIrrRes
#endif

#define DDGI_TILE (DDGI_RES + 2)
// Vulkan promises 256 threads a group: the 18-texel distance tile takes two rows a thread.
#if DDGI_DISTANCE
#define DDGI_ROWS 9
#else
#define DDGI_ROWS DDGI_TILE
#endif
layout(local_size_x = DDGI_TILE, local_size_y = DDGI_ROWS) in;

#ifdef VULKAN
layout(std430, set = 0, binding = 8) readonly buffer DdgiRays { vec4 ddgiRays[]; };
#if DDGI_DISTANCE
layout(set = 0, binding = 16, rg16f) uniform image2D uAtlas;
#else
layout(set = 0, binding = 16, rgba16f) uniform image2D uAtlas;
#endif
#else
layout(std430, binding = 8) readonly buffer DdgiRays { vec4 ddgiRays[]; };
#if DDGI_DISTANCE
layout(binding = 0, rg16f) uniform image2D uAtlas;
#else
layout(binding = 0, rgba16f) uniform image2D uAtlas;
#endif
uniform mat4 uRayRotation;
uniform int uRaysPerProbe;
uniform int uFirstProbe;
uniform int uProbeCount;
uniform float uHysteresis;
uniform float uMaxDistance;
#endif

// The interior texel a tile texel shows: border columns and rows fold with their other coordinate
// mirrored (the corners fold twice, onto the opposite corner).
ivec2 DdgiInteriorTexel(ivec2 local) {
  ivec2 t = local - 1;
  if (t.x < 0 || t.x >= DDGI_RES) {
    t.x = clamp(t.x, 0, DDGI_RES - 1);
    t.y = DDGI_RES - 1 - t.y;
  }
  if (t.y < 0 || t.y >= DDGI_RES) {
    t.y = clamp(t.y, 0, DDGI_RES - 1);
    t.x = DDGI_RES - 1 - t.x;
  }
  return clamp(t, ivec2(0), ivec2(DDGI_RES - 1));
}

#define DDGI_MAX_RAYS 128
shared vec4 sRays[DDGI_MAX_RAYS];
shared vec3 sDirections[DDGI_MAX_RAYS];

void BlendTexel(int slot, int probe, ivec2 local, int rays) {
  ivec2 texel = DdgiTileCorner(probe, DDGI_RES) + local;
  vec2 inside = (vec2(DdgiInteriorTexel(local)) + 0.5) / float(DDGI_RES) * 2.0 - 1.0;
  vec3 texelDir = DdgiOctDecode(inside);

  int backFaces = 0;
#if DDGI_DISTANCE
  vec3 sum = vec3(0.0);  // d w, d^2 w, w
#else
  vec4 sum = vec4(0.0);  // light w, w
#endif
  for (int ray = 0; ray < rays; ++ray) {
    vec4 r = sRays[ray];
    if (r.a < 0.0) ++backFaces;
    float facing = max(dot(texelDir, sDirections[ray]), 0.0);
#if DDGI_DISTANCE
    float w = pow(facing, 50.0);
    float d = min(abs(r.a), uMaxDistance);
    sum += vec3(d * w, d * d * w, w);
#else
    sum += vec4(r.rgb * facing, facing);
#endif
  }

  vec4 old = imageLoad(uAtlas, texel);
#if DDGI_DISTANCE
  vec2 value = sum.z > 1e-4 ? sum.xy / sum.z : old.xy;
  imageStore(uAtlas, texel, vec4(mix(value, old.xy, uHysteresis), 0.0, 0.0));
#else
  vec3 value = sum.w > 1e-4 ? sum.rgb / sum.w : old.rgb;
  // Rays that mostly meet back faces: the probe is inside something and is switched off.
  float inUse = float(backFaces) < 0.25 * float(rays) ? 1.0 : 0.0;
  imageStore(uAtlas, texel, vec4(mix(value, old.rgb, uHysteresis), inUse));
#endif
}

void main() {
  int slot = int(gl_WorkGroupID.x);
  int probe = (uFirstProbe + slot) % uProbeCount;
  ivec2 local = ivec2(gl_LocalInvocationID.xy);

  // Every texel reads every ray: load them and their directions once for the group.
  int rays = min(uRaysPerProbe, DDGI_MAX_RAYS);
  int threads = DDGI_TILE * DDGI_ROWS;
  for (int i = int(gl_LocalInvocationIndex); i < rays; i += threads) {
    sRays[i] = ddgiRays[slot * uRaysPerProbe + i];
    sDirections[i] = DdgiRayDirection(uRayRotation, i, uRaysPerProbe);
  }
  barrier();
  for (int row = local.y; row < DDGI_TILE; row += DDGI_ROWS) BlendTexel(slot, probe, ivec2(local.x, row), rays);
}
