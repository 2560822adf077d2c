// Presentation arithmetic (see PresentMath.h).
#include "vk/PresentMath.h"

#include <algorithm>
#include <cmath>

namespace qs::vk {

// Pure functions that share no state: each result depends on the arguments alone. They cover
// fitting an image to a window, splitting the window between eyes, building the density map,
// rating a tile, and preparing the HDR and sharpening constants. Only TileRate builds on another
// of them, MotionRelax. A zero size here returns the default crop, the whole image, before any
// division.
MirrorCrop ShowImageCrop(uint32_t windowWidth, uint32_t windowHeight, uint32_t imageWidth, uint32_t imageHeight) {
  MirrorCrop crop;
  if (!windowWidth || !windowHeight || !imageWidth || !imageHeight) return crop;
  const float A = float(windowWidth) / float(windowHeight), a = float(imageWidth) / float(imageHeight);
  // The longer axis of the image is cut: a 2:1 window over a 1:1 image gives scale (1, 0.5) and
  // offset (0, 0.25).
  crop.scale = A > a ? glm::vec2(1.0f, a / A) : glm::vec2(A / a, 1.0f);
  crop.offset = (glm::vec2(1.0f) - crop.scale) * 0.5f;
  return crop;
}

EyeSplit SplitEyes(uint32_t width) { return {width / 2, width - width / 2}; }

std::vector<uint8_t> DensityMapBytes(uint32_t width, uint32_t height, glm::vec2 lens, bool on) {
  std::vector<uint8_t> bytes(size_t(width) * height * 2, 255);
  if (!on) return bytes;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const glm::vec2 at((float(x) + 0.5f) / float(width) - lens.x, (float(y) + 0.5f) / float(height) - lens.y);
      // Doubled, so that a centred lens has d = 1 at the middle of each border. At d = 0.5 the
      // texel is (128, 255): horizontal density drops before vertical.
      const float d = 2.0f * std::sqrt(at.x * at.x + at.y * at.y);
      uint8_t* texel = &bytes[(size_t(y) * width + x) * 2];
      texel[0] = d < 0.45f ? 255 : d < 0.8f ? 128 : 64;
      texel[1] = d < 0.6f ? 255 : d < 0.9f ? 128 : 64;
    }
  return bytes;
}

float MotionRelax(float meanMotion) { return 1.0f + meanMotion * 0.25f; }

uint32_t TileRate(const TileMeasure& tile, float threshold) {
  // Motion raises the limit: a mean of 4 pixels doubles the threshold, so moving tiles coarsen
  // sooner.
  const float limit = threshold * MotionRelax(tile.meanMotion);
  const bool across = tile.meanAcross < limit && tile.edgesAcross <= 2;
  const bool down = tile.meanDown < limit && tile.edgesDown <= 2;
  // Each bit is a log2 of 1, a size of two pixels, with the width's shifted up by two.
  return (across ? 4u : 0u) | (down ? 1u : 0u);
}

HdrCompose HdrComposeConstants(int hdrMode, float paperWhiteNits, float hudBrightness) {
  HdrCompose h;
  // Any mode other than 2 is treated as HDR10.
  h.mode = hdrMode == 2 ? 2.0f : 1.0f;
  h.paperWhite = std::max(1.0f, paperWhiteNits);
  h.hudNits = h.paperWhite * std::clamp(hudBrightness, 0.25f, 4.0f);
  return h;
}

float PostSharpen(float renderScale, float upscalerSharpness, bool taa, bool vendor) {
  if (!taa || vendor) return 0.0f;
  // A render scale of 0.5 with sharpness 0.1 gives 0.3 + 0.1 = 0.4; the cap is 0.6.
  return std::min(0.6f, (1.0f - renderScale) * 0.6f + upscalerSharpness);
}

}  // namespace qs::vk
