#include "support/Png.h"

#include <algorithm>

#include <stb/stb_image.h>

namespace qs::test {

std::array<int, 3> Picture::At(int x, int y) const {
  if (width <= 0 || height <= 0) return {0, 0, 0};
  x = std::clamp(x, 0, width - 1);
  y = std::clamp(y, 0, height - 1);
  const uint8_t* p = rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
  return {p[0], p[1], p[2]};
}

bool ReadPicture(const std::string& path, Picture& out) {
  out = Picture{};
  int w = 0, h = 0, channels = 0;
  unsigned char* data = stbi_load(path.c_str(), &w, &h, &channels, 3);
  if (!data) return false;
  out.width = w;
  out.height = h;
  out.rgb.assign(data, data + static_cast<size_t>(w) * h * 3);
  stbi_image_free(data);
  return true;
}

std::pair<int, int> LumaRange(const Picture& p, int x0, int y0, int x1, int y1) {
  int lo = 255, hi = 0;
  for (int y = std::max(y0, 0); y < std::min(y1, p.height); ++y) {
    for (int x = std::max(x0, 0); x < std::min(x1, p.width); ++x) {
      const std::array<int, 3> c = p.At(x, y);
      const int luma = (c[0] * 3 + c[1] * 6 + c[2]) / 10;
      lo = std::min(lo, luma);
      hi = std::max(hi, luma);
    }
  }
  return {lo, hi};
}

bool IsPicture(const Picture& p) {
  const auto [lo, hi] = LumaRange(p, 0, 0, p.width, p.height);
  return hi - lo > 24;
}

}  // namespace qs::test
