// The lit shader's shared render features that come with their own work (probe GI, virtual shadow
// maps, decals, the ocean's surface, cloud shadows), each answering from its own data; a feature
// switched off for the frame answers "absent".

// The probes' atlases are set 0's bindings 22-24; the grid comes with the frame block.
#define DDGI_DECLARED
#define uDdgiOrigin frame.ddgiOrigin.xyz
#define uDdgiSpacing frame.ddgiSpacing.xyz
#define uDdgiCounts frame.ddgiCounts.xyz
#define uDdgiColumns int(frame.ddgiSpacing.w)
#define uDdgiIrrSize frame.ddgiSizes.xy
#define uDdgiDistSize frame.ddgiSizes.zw
#include "ddgi.glsl"

// The probes' light at p (normal n, v toward the eye) arriving from around d; false when the probes
// don't light this frame. A point no probe sees gets none.
bool GiIrradiance(vec3 p, vec3 n, vec3 v, vec3 d, out vec3 light) {
  light = vec3(0.0);
  if (frame.ddgiOrigin.w < 0.5) return false;
  light = DdgiIrradianceToward(p, n, v, d).rgb;
  return true;
}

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
