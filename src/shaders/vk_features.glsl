// The lit shader's shared render features that come with their own work (probe GI, virtual shadow
// maps, decals, the ocean's surface, cloud shadows). Until they land each answers "absent" (but the
// decals, the ocean and the clouds, which answer from their data): no GI light and the cascades
// answer for the sun. The frame keeps their switches off.

// GI irradiance at p towards n; false when the probes don't light this frame.
bool GiIrradiance(vec3 p, vec3 n, out vec3 light) {
  light = vec3(0.0);
  return false;
}

// The virtual shadow maps' answer, -1 where their pages are not ready (so everywhere).
float VirtualSunShadow(vec3 p, vec3 Ng, float viewDepth) { return -1.0; }

// Decals of the pixel's cluster blended into the surface, from the frame's decal grid.
#define QS_DECAL_OWN_INPUTS
#define QS_DECAL_GRID frame.decalGrid
#define QS_DECAL_VIEWPROJ frame.viewProj
#define QS_DECAL_EYE frame.cameraPos.xyz
#define QS_DECAL_FORWARD frame.cameraForward.xyz
#define QS_DECAL_SAMPLE(slot, uv, dx, dy) textureGrad(QS_TEX_NU(slot), uv, dx, dy)
#include "decals.glsl"

// The ocean's surface normal and foam, and how much of the sun the cloud layer lets through at p.
#include "vk_ocean.glsl"
#include "vk_clouds.glsl"
float CloudShadow(vec3 p) { return CloudShadow(p, -frame.sunDir.xyz); }
