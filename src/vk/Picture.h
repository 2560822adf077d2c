// Turns a read-back swapchain picture into the tightly packed RGB bytes a screenshot receives,
// for the SDR formats, HDR10 (PQ-encoded BT.2020) and scRGB (linear half floats).
#pragma once

#include <cstdint>
#include <vector>

namespace qs::vk {

// Output modes of the swapchain.
enum : int { kOutputSdr = 0, kOutputHdr10 = 1, kOutputScRgb = 2 };

// Converts width x height pixels of the VkFormat (as an int) in the output mode; HDR values are
// divided by the paper-white level, clamped and encoded with gamma 2.2.
std::vector<uint8_t> PictureToRgb(const void* pixels, int format, int mode, uint32_t width, uint32_t height,
                                  float paperWhiteNits);

}  // namespace qs::vk
