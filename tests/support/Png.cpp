#include "support/Png.h"

#include <algorithm>
#include <cstdlib>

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

std::array<float, 3> MeanAround(const Picture& picture, int x, int y, int radius) {
  std::array<float, 3> sum{};
  const float count = float((2 * radius + 1) * (2 * radius + 1));
  for (int dy = -radius; dy <= radius; ++dy)
    for (int dx = -radius; dx <= radius; ++dx) {
      const std::array<int, 3> c = picture.At(x + dx, y + dy);
      for (size_t k = 0; k < 3; ++k) sum[k] += float(c[k]) / count;
    }
  return sum;
}

int LargestDifference(const Picture& a, const Picture& b) {
  auto at = [](const Picture& p, int x, int y) {
    return x < p.width && y < p.height ? p.At(x, y) : std::array<int, 3>{0, 0, 0};
  };
  int largest = 0;
  for (int y = 0; y < std::max(a.height, b.height); ++y)
    for (int x = 0; x < std::max(a.width, b.width); ++x)
      for (size_t c = 0; c < 3; ++c) largest = std::max(largest, std::abs(at(a, x, y)[c] - at(b, x, y)[c]));
  return largest;
}

}  // namespace qs::test
