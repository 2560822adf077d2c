// The cloud layer (clouds.glsl) from set 0: the frame block's clouds0..clouds2 and the noise tile
// at its bindless index. An includer that draws the clouds defines CLOUDS_DRAW first.
#define CLOUD_TEX QS_TEX(int(frame.clouds2.w))
#define CLOUDS0 frame.clouds0
#define CLOUDS1 frame.clouds1
#define CLOUDS2 frame.clouds2
#include "clouds.glsl"
