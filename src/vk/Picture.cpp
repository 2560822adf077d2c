// Screenshot pixel conversion from the swapchain's formats to RGB bytes.
#include "vk/Picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qs::vk {

namespace {

// PictureToRgb picks one of three decoders by output mode. The two HDR branches bring each channel
// to nits, through PqToNits or HalfToFloat, and pass it to Encode, which scales by paper white and
// applies the gamma. The remaining branch only reorders bytes. Pixels are read as tightly packed
// rows, so any row padding must be gone before the call.
constexpr int kB8G8R8A8Unorm = 44;          // VK_FORMAT_B8G8R8A8_UNORM
constexpr int kA2R10G10B10Unorm = 58;       // VK_FORMAT_A2R10G10B10_UNORM_PACK32

float HalfToFloat(uint16_t h) {
  uint32_t exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
  float sign = (h & 0x8000) ? -1.0f : 1.0f;
  // Exponent 31 must be caught here, or the last line would scale it like an ordinary number.
  if (exponent == 31) return 65504.0f;  // infinity or NaN reads as the largest half
  // Subnormal halves have no hidden bit, so the mantissa counts units of 2^-24.
  if (exponent == 0) return sign * std::ldexp(static_cast<float>(mantissa), -24);
  // 0x400 restores the hidden bit: 0x3C00 has exponent 15 and mantissa 0, giving 1024 x 2^-10 = 1.
  return sign * std::ldexp(static_cast<float>(mantissa | 0x400), static_cast<int>(exponent) - 25);
}

// The SMPTE ST 2084 decoding curve: v = 1 makes num and den both 0.1640625, so the result is 10000
// nits. The max keeps the base of the last pow from going negative near black.
float PqToNits(float v) {
  float p = std::pow(v, 1.0f / 78.84375f);
  float num = std::max(p - 0.8359375f, 0.0f);
  float den = 18.8515625f - 18.6875f * p;
  return 10000.0f * std::pow(num / den, 1.0f / 0.1593017578125f);
}

uint8_t Encode(float nits, float paperWhite) {
  // The clamp also keeps negative values out of pow, which would give NaN. 100 nits at a paper
  // white of 200 gives 0.5 and then byte 186.
  float c = std::clamp(nits / paperWhite, 0.0f, 1.0f);
  return static_cast<uint8_t>(std::lround(std::pow(c, 1.0f / 2.2f) * 255.0f));
}

}  // namespace

std::vector<uint8_t> PictureToRgb(const void* pixels, int format, int mode, uint32_t width, uint32_t height,
                                  float paperWhiteNits) {
  size_t count = static_cast<size_t>(width) * height;
  std::vector<uint8_t> rgb(count * 3);
  if (paperWhiteNits <= 0) paperWhiteNits = 200.0f;
  if (mode == kOutputHdr10) {
    const uint8_t* in = static_cast<const uint8_t*>(pixels);
    for (size_t i = 0; i < count; ++i) {
      uint32_t v;
      std::memcpy(&v, in + i * 4, 4);
      uint32_t lo = v & 0x3FF, mid = (v >> 10) & 0x3FF, hi = (v >> 20) & 0x3FF;
      // Red is in the highest ten bits of the A2R10G10B10 layout and in the lowest ten otherwise;
      // green stays in the middle.
      uint32_t r = format == kA2R10G10B10Unorm ? hi : lo, g = mid, b = format == kA2R10G10B10Unorm ? lo : hi;
      float R = PqToNits(r / 1023.0f), G = PqToNits(g / 1023.0f), B = PqToNits(b / 1023.0f);
      // BT.2020 to BT.709, valid only on linear light, hence after PqToNits. Each row sums to
      // about 1, so greys stay grey; colours outside BT.709 can go negative and are clamped in
      // Encode.
      float r709 = 1.6605f * R - 0.5876f * G - 0.0728f * B;
      float g709 = -0.1246f * R + 1.1329f * G - 0.0083f * B;
      float b709 = -0.0182f * R - 0.1006f * G + 1.1187f * B;
      rgb[i * 3 + 0] = Encode(r709, paperWhiteNits);
      rgb[i * 3 + 1] = Encode(g709, paperWhiteNits);
      rgb[i * 3 + 2] = Encode(b709, paperWhiteNits);
    }
  } else if (mode == kOutputScRgb) {
    const uint8_t* in = static_cast<const uint8_t*>(pixels);
    for (size_t i = 0; i < count; ++i) {
      uint16_t h[4];
      std::memcpy(h, in + i * 8, 8);
      // In scRGB 1.0 stands for 80 nits. The fourth half, alpha, is dropped.
      for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = Encode(HalfToFloat(h[c]) * 80.0f, paperWhiteNits);
    }
  } else {
    const uint8_t* in = static_cast<const uint8_t*>(pixels);
    bool swap = format == kB8G8R8A8Unorm;
    for (size_t i = 0; i < count; ++i) {
      rgb[i * 3 + 0] = in[i * 4 + (swap ? 2 : 0)];
      rgb[i * 3 + 1] = in[i * 4 + 1];
      rgb[i * 3 + 2] = in[i * 4 + (swap ? 0 : 2)];
    }
  }
  return rgb;
}

}  // namespace qs::vk
