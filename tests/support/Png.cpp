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

}  // namespace qs::test
