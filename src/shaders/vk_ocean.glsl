// The ocean's waves (ocean.glsl) from set 0: the frame block's ocean0 and ocean1 and the slot's
// wave grid. Included after vk_common.glsl by the mesh vertex stage and the lit shader.
#define QS_OCEAN_OWN_INPUTS
#define QS_OCEAN0 frame.ocean0
#define QS_OCEAN1 frame.ocean1
#include "ocean.glsl"

// Whether a material's surface is the ocean's grid this frame; the flag is off whenever the grid
// didn't go up whole, so nothing reads a stale or partial one.
bool IsOceanSurface(vec4 motion) { return motion.x == 1.0 && frame.ocean1.y > 0.5; }

// The cascades fade by the horizontal distance from the camera.
float OceanDistance(vec2 xz, vec3 eye) { return length(xz - eye.xz); }
