// Probe-volume global illumination as every program that lights with it reads it: the probe grid,
// the octahedral maps of the irradiance (8 x 8) and distance (16 x 16) tiles with their one-texel
// border, and the eight-probe lookup weighted by position, facing and visibility.
//
// The Vulkan build reads the grid from the RtParams block (included before this file) and the atlases
// from bindings 9, 15 and 13 of the ray-tracing set; the OpenGL build from loose uniforms and units
// 9, 15 and 16. A program that brings its own atlases and grid under these names defines
// DDGI_DECLARED before including this file.

#define kDdgiIrrRes 8
#define kDdgiDistRes 16

#ifndef DDGI_DECLARED
#ifdef VULKAN
layout(set = 0, binding = 9) uniform sampler2D uDdgiIrradiance;
layout(set = 0, binding = 15) uniform sampler2D uDdgiDistance;
layout(set = 0, binding = 13) uniform sampler2D uDdgiOffsets;
#else
layout(binding = 9) uniform sampler2D uDdgiIrradiance;
layout(binding = 15) uniform sampler2D uDdgiDistance;
layout(binding = 16) uniform sampler2D uDdgiOffsets;
uniform int uDdgi;
uniform vec3 uDdgiOrigin;
uniform vec3 uDdgiSpacing;
uniform ivec3 uDdgiCounts;
uniform int uDdgiColumns;
uniform vec2 uDdgiIrrSize;
uniform vec2 uDdgiDistSize;
#endif
#endif

// Zero counts as positive, so the fold is the same on both sides of an axis.
vec2 DdgiSignNotZero(vec2 v) { return vec2(v.x >= 0.0 ? 1.0 : -1.0, v.y >= 0.0 ? 1.0 : -1.0); }

// Y is up: the octahedron's poles are up and down, the lower half folds over the corners.
vec2 DdgiOctEncode(vec3 n) {
  n /= abs(n.x) + abs(n.y) + abs(n.z);
  vec2 p = n.xz;
  if (n.y < 0.0) p = (1.0 - abs(p.yx)) * DdgiSignNotZero(p);
  return p;
}

vec3 DdgiOctDecode(vec2 p) {
  vec3 n = vec3(p.x, 1.0 - abs(p.x) - abs(p.y), p.y);
  if (n.y < 0.0) n.xz = (1.0 - abs(n.zx)) * DdgiSignNotZero(n.xz);
  return normalize(n);
}

// Ray i of n spread evenly over the sphere, turned by this frame's rotation.
vec3 DdgiRayDirection(mat4 rotation, int i, int n) {
  float k = (float(i) + 0.5) / float(n);
  float phi = 2.399963229728653 * float(i);
  float y = 1.0 - 2.0 * k;
  float r = sqrt(max(0.0, 1.0 - y * y));
  return normalize(mat3(rotation) * vec3(cos(phi) * r, y, sin(phi) * r));
}

ivec3 DdgiProbeCoord(int i) {
  return ivec3(i % uDdgiCounts.x, (i / uDdgiCounts.x) % uDdgiCounts.y, i / (uDdgiCounts.x * uDdgiCounts.y));
}

int DdgiProbeIndex(ivec3 c) { return c.x + c.y * uDdgiCounts.x + c.z * uDdgiCounts.x * uDdgiCounts.y; }

// The probe's texel in the probe data, and its tile's corner in an atlas of res-texel tiles.
ivec2 DdgiProbeTexel(int i) { return ivec2(i % uDdgiColumns, i / uDdgiColumns); }

ivec2 DdgiTileCorner(int i, int res) { return DdgiProbeTexel(i) * (res + 2); }

vec3 DdgiProbePosition(int i) {
  return uDdgiOrigin + vec3(DdgiProbeCoord(i)) * uDdgiSpacing + texelFetch(uDdgiOffsets, DdgiProbeTexel(i), 0).xyz;
}

vec2 DdgiAtlasUV(int i, vec3 direction, int res, vec2 atlasSize) {
  vec2 inside = (DdgiOctEncode(direction) * 0.5 + 0.5) * float(res);
  return (vec2(DdgiTileCorner(i, res)) + 1.0 + inside) / atlasSize;
}

// Light arriving at P (normal N, V toward the viewer) from around D, as irradiance / pi in rgb with
// a = 1, or all zero where no probe sees the point.
vec4 DdgiIrradianceToward(vec3 P, vec3 N, vec3 V, vec3 D) {
  float smallest = min(uDdgiSpacing.x, min(uDdgiSpacing.y, uDdgiSpacing.z));
  // Off the surface and toward the eye, so probes just behind a thin wall don't leak through it.
  vec3 p = P + (0.2 * N + 0.8 * V) * 0.3 * smallest;
  vec3 rel = (p - uDdgiOrigin) / uDdgiSpacing;
  ivec3 base = clamp(ivec3(floor(rel)), ivec3(0), uDdgiCounts - 2);
  vec3 alpha = clamp(rel - vec3(base), 0.0, 1.0);
  vec3 sum = vec3(0.0);
  float weightSum = 0.0;
  for (int corner = 0; corner < 8; ++corner) {
    ivec3 step = ivec3(corner & 1, (corner >> 1) & 1, (corner >> 2) & 1);
    int probe = DdgiProbeIndex(clamp(base + step, ivec3(0), uDdgiCounts - 1));
    vec3 position = DdgiProbePosition(probe);
    vec3 tri = mix(1.0 - alpha, alpha, vec3(step));
    float weight = tri.x * tri.y * tri.z;
    vec3 toProbe = position - P;
    float facing = (dot(toProbe / max(length(toProbe), 1e-6), N) + 1.0) * 0.5;
    weight *= facing * facing + 0.2;
    vec3 fromProbe = p - position;
    float dp = length(fromProbe);
    vec2 moments = textureLod(uDdgiDistance, DdgiAtlasUV(probe, fromProbe / max(dp, 1e-6), kDdgiDistRes, uDdgiDistSize), 0.0).rg;
    if (dp > moments.x) {
      float variance = abs(moments.y - moments.x * moments.x);
      float gap = dp - moments.x;
      float chebyshev = variance / (variance + gap * gap);
      weight *= max(chebyshev * chebyshev * chebyshev, 0.0);
    }
    vec4 irradiance = textureLod(uDdgiIrradiance, DdgiAtlasUV(probe, D, kDdgiIrrRes, uDdgiIrrSize), 0.0);
    weight = max(weight * irradiance.a, 0.0);
    // Blended in a perceptual space: fewer dark seams between probes.
    sum += sqrt(max(irradiance.rgb, vec3(0.0))) * weight;
    weightSum += weight;
  }
  if (weightSum < 1e-5) return vec4(0.0);
  vec3 mean = sum / weightSum;
  return vec4(mean * mean, 1.0);
}

vec4 DdgiIrradiance(vec3 P, vec3 N, vec3 V) { return DdgiIrradianceToward(P, N, V, N); }
