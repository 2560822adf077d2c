// The lit shader's shared render features that come with their own work (probe GI, virtual shadow
// maps, decals, the ocean's surface, cloud shadows). Until they land each answers "absent" (but the
// decals, which answer from their grid): no GI light, the cascades answer for the sun, the sea is
// flat and no cloud shades the sun. The frame keeps their switches off.

// GI irradiance at p towards n; false when the probes don't light this frame.
bool GiIrradiance(vec3 p, vec3 n, out vec3 light) {
  light = vec3(0.0);
  return false;
}

// Decals of the pixel's cluster blended into the surface, from the frame's decal grid.
#define QS_DECAL_OWN_INPUTS
#define QS_DECAL_GRID frame.decalGrid
#define QS_DECAL_VIEWPROJ frame.viewProj
#define QS_DECAL_EYE frame.cameraPos.xyz
#define QS_DECAL_FORWARD frame.cameraForward.xyz
#define QS_DECAL_SAMPLE(slot, uv, dx, dy) textureGrad(QS_TEX_NU(slot), uv, dx, dy)
#include "decals.glsl"

// The ocean's waves: a vertex's displacement and the surface's normal and foam (a flat sea).
vec3 OceanDisplace(vec3 p, float distance) { return vec3(0.0); }
vec4 OceanSurface(vec2 xz, float distance) { return vec4(0.0, 1.0, 0.0, 0.0); }

// How much of the sun the cloud layer lets through at p.
float CloudShadow(vec3 p) { return 1.0; }
