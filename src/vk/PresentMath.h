// The arithmetic of presentation, kept apart from Vulkan so it reads (and is checked) alone: how an
// eye image is cropped to the window, how two eyes split it, the foveation density map's bytes,
// the shading-rate decision of one tile, the HDR compose constants and the post chain's sharpening.
#pragma once

#include <cstdint>
#include <vector>

#include <glm/vec2.hpp>

namespace qs::vk {

// The part of an image shown: colour = image at offset + uv x scale.
struct MirrorCrop {
  glm::vec2 offset{0.0f}, scale{1.0f};
};
// The middle of the image at the window's shape (no bars).
MirrorCrop ShowImageCrop(uint32_t windowWidth, uint32_t windowHeight, uint32_t imageWidth, uint32_t imageHeight);

// Columns of the left and right eye on a window `width` wide (integer halves, the right takes the odd one).
struct EyeSplit {
  uint32_t left = 0, right = 0;
};
EyeSplit SplitEyes(uint32_t width);

// Density texels of one eye (R horizontal, G vertical; 255 full, 128 half, 64 quarter) for a map
// of width x height around the lens centre (UV); every texel (255, 255) when off.
std::vector<uint8_t> DensityMapBytes(uint32_t width, uint32_t height, glm::vec2 lens, bool on);

// One 16 x 16 tile's mean differences, strong-edge counts and mean motion (pixels): its rate
// (log2 width << 2 | log2 height; 0 full, 4 halved across, 1 halved down, 5 both).
struct TileMeasure {
  float meanAcross = 0.0f, meanDown = 0.0f;
  uint32_t edgesAcross = 0, edgesDown = 0;
  float meanMotion = 0.0f;
};
uint32_t TileRate(const TileMeasure& tile, float threshold);
// How far the threshold relaxes for a tile's mean motion in pixels.
float MotionRelax(float meanMotion);

// The HDR compose pass's constants: mode (1 HDR10, 2 scRGB), paper white and the HUD's nits.
struct HdrCompose {
  float mode = 0.0f, paperWhite = 1.0f, hudNits = 1.0f;
};
HdrCompose HdrComposeConstants(int hdrMode, float paperWhiteNits, float hudBrightness);

// The tonemap's sharpening after TAA: none with a vendor upscaler or without TAA.
float PostSharpen(float renderScale, float upscalerSharpness, bool taa, bool vendor);

}  // namespace qs::vk
