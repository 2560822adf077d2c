// Numbers of the OpenGL renderer's temporal passes that depend only on the camera and the display:
// the depth of field's lens, motion blur's longest smear and the textures' mip bias. Pure; any thread.
#pragma once

#include <glm/vec2.hpp>

namespace qs {

struct DofLens {
  float focal = 0.0f;     // metres, a 35 mm frame 24 mm high
  float aperture = 0.0f;  // metres
  float lens = 0.0f;      // the circle-of-confusion scale in display pixels
  float max_coc = 0.0f;   // the largest circle in display pixels
};

// The lens for a vertical field of view (degrees, widening included) and f-stop (below 0.1 counts
// as 0.1) at a display height in pixels.
DofLens MakeDofLens(float fovDegrees, float fstop, int displayHeight);

// The longest motion-blur smear in pixels: 4 % of the display height.
float MotionBlurMaxPixels(int displayHeight);

// The mip bias of the scene's textures while TAA upscales: log2 of the render scale (0 at full
// size), so the render samples the display's level and the jitter cycle gathers its detail.
float TextureLodBias(glm::ivec2 renderSize, glm::ivec2 displaySize);

}  // namespace qs
