// Ocean waves for the lit shaders: the wave grid of qs::Ocean as it is (three 64 x 64 cascades, two
// vec4 a texel: (dx, height, dz, fold) and (slope x, slope z, 0, 0)). OceanSample is the twin of
// Ocean::Sample; OceanDisplace moves a vertex, OceanSurface gives the normal and foam.
// An includer other than the OpenGL lit shaders defines QS_OCEAN_OWN_INPUTS and supplies the
// buffer oceanWaves[], QS_OCEAN0 (cascade sizes x, y, z, level) and QS_OCEAN1 (foam strength,
// 1 with an ocean, 0, 0).
#ifndef QS_OCEAN_GLSL
#define QS_OCEAN_GLSL

#ifndef QS_OCEAN_OWN_INPUTS
uniform vec4 uOcean[2];
layout(std430, binding = 8) readonly buffer OceanWaves { vec4 oceanWaves[]; };
#define QS_OCEAN0 uOcean[0]
#define QS_OCEAN1 uOcean[1]
#endif

vec4 OceanTexel(int cascade, int field, int column, int row) {
  return oceanWaves[((cascade * 64 + row) * 64 + column) * 2 + field];
}

// Bilinear, wrapping every cascade size; first along x, then along z.
vec4 OceanSample(int cascade, int field, vec2 xz) {
  vec2 g = xz / (QS_OCEAN0[cascade] / 64.0);
  vec2 f0 = floor(g);
  vec2 t = g - f0;
  ivec2 i0 = clamp(ivec2(mod(f0, 64.0)), ivec2(0), ivec2(63));
  ivec2 i1 = (i0 + 1) % 64;
  vec4 top = mix(OceanTexel(cascade, field, i0.x, i0.y), OceanTexel(cascade, field, i1.x, i0.y), t.x);
  vec4 bottom = mix(OceanTexel(cascade, field, i0.x, i1.y), OceanTexel(cascade, field, i1.x, i1.y), t.x);
  return mix(top, bottom, t.y);
}

// How much each cascade counts at a distance from the camera: the finer two fade out.
vec3 OceanFades(float dist, float near) {
  return vec3(1.0, 1.0 - smoothstep(6.0 * near, 16.0 * near, dist), 1.0 - smoothstep(near, 3.0 * near, dist));
}

vec3 OceanDisplace(vec2 xz, float dist) {
  vec3 fade = OceanFades(dist, 90.0);
  vec3 d = vec3(0.0);
  for (int i = 0; i < 3; ++i) d += OceanSample(i, 0, xz).xyz * fade[i];
  return d;
}

vec3 OceanDisplace(vec3 p, float dist) { return OceanDisplace(p.xz, dist); }

// xyz the surface normal from the slopes, w the foam.
vec4 OceanSurface(vec2 xz, float dist) {
  vec3 fade = OceanFades(dist, 250.0);
  vec2 slope = vec2(0.0);
  float fold = 0.0;
  for (int i = 0; i < 3; ++i) {
    slope += OceanSample(i, 1, xz).xy * fade[i];
    fold += OceanSample(i, 0, xz).w * fade[i];
  }
  float foam = clamp(smoothstep(0.08, 0.45, fold) * QS_OCEAN1.x, 0.0, 1.0);
  return vec4(normalize(vec3(-slope.x, 1.0, -slope.y)), foam);
}

#endif
