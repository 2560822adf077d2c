/*
 * Loads pictures into RGB bytes and boils them down to numbers a test can compare: means,
 * contrast, differences, banding and luma ranges. ReadPicture fills a Picture, and the measuring
 * functions read it back through Picture::At, whose clamping decides what a square or region
 * hanging over the edge sees. Two go another way: LargestDifference takes pixels beyond the
 * smaller picture as black, and LumaRange cuts its rectangle to the picture. StretchBilinear
 * builds a picture of another size from the same look-ups. Nothing is kept between calls.
 */
#include "support/Png.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <stb/stb_image.h>

namespace qs::test {

std::array<int, 3> Picture::At(int x, int y) const {
  // std::clamp needs a low bound no greater than the high one, and width - 1 would be -1 here, so
  // an empty picture reads black before any clamping.
  if (width <= 0 || height <= 0) return {0, 0, 0};
  x = std::clamp(x, 0, width - 1);
  y = std::clamp(y, 0, height - 1);
  // Rows are packed without padding: in a picture 4 wide, pixel (1, 2) starts at byte (2 * 4 + 1)
  // * 3 = 27.
  const uint8_t* p = rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
  return {p[0], p[1], p[2]};
}

bool ReadPicture(const std::string& path, Picture& out) {
  // Cleared first, so a failed load doesn't leave the caller with an earlier picture.
  out = Picture{};
  int w = 0, h = 0, channels = 0;
  // The last argument makes stb_image convert to three channels, so the w * h * 3 bytes copied
  // below are right for a grey or RGBA file too; channels only receives the file's own count.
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
  // 9 for radius 1. It holds at an edge as well, because clamping repeats border pixels instead of
  // dropping them.
  const float count = float((2 * radius + 1) * (2 * radius + 1));
  for (int dy = -radius; dy <= radius; ++dy)
    for (int dx = -radius; dx <= radius; ++dx) {
      const std::array<int, 3> c = picture.At(x + dx, y + dy);
      for (size_t k = 0; k < 3; ++k) sum[k] += float(c[k]) / count;
    }
  return sum;
}

float Brightness(const std::array<int, 3>& colour) {
  return static_cast<float>(colour[0] + colour[1] + colour[2]) / 3.0f;
}

double Brightness(const std::array<double, 3>& colour) { return (colour[0] + colour[1] + colour[2]) / 3.0; }

float BrightnessAround(const Picture& picture, int x, int y, int radius) {
  float sum = 0.0f;
  for (int dy = -radius; dy <= radius; ++dy)
    for (int dx = -radius; dx <= radius; ++dx) {
      const std::array<int, 3> c = picture.At(x + dx, y + dy);
      sum += float(c[0] + c[1] + c[2]);
    }
  return sum / float(3 * (2 * radius + 1) * (2 * radius + 1));
}

std::array<double, 3> MeanColour(const Picture& picture, const Region& region) {
  std::array<double, 3> sum{};
  int n = 0;
  for (int y = region.y0; y < region.y1; ++y)
    for (int x = region.x0; x < region.x1; ++x, ++n) {
      const std::array<int, 3> c = picture.At(x, y);
      for (size_t k = 0; k < 3; ++k) sum[k] += c[k];
    }
  if (n > 0)
    for (double& channel : sum) channel /= double(n);
  return sum;
}

double MeanBrightness(const Picture& picture, const Region& region) {
  double sum = 0.0;
  int n = 0;
  for (int y = region.y0; y < region.y1; ++y)
    for (int x = region.x0; x < region.x1; ++x, ++n) {
      const std::array<int, 3> c = picture.At(x, y);
      sum += c[0] + c[1] + c[2];
    }
  return n > 0 ? sum / (3.0 * n) : 0.0;
}

double MeanLumaAround(const Picture& picture, int x, int y, int radius) {
  double sum = 0.0;
  for (int dy = -radius; dy <= radius; ++dy)
    for (int dx = -radius; dx <= radius; ++dx) {
      const std::array<int, 3> c = picture.At(x + dx, y + dy);
      // Dividing by 10.0 keeps the fraction that LumaRange's integer division drops: (10, 20, 35)
      // gives 18.5 here and 18 there.
      sum += (c[0] * 3 + c[1] * 6 + c[2]) / 10.0;
    }
  return sum / double((2 * radius + 1) * (2 * radius + 1));
}

int LargestDifference(const Picture& a, const Picture& b) {
  // At would repeat the smaller picture's border, which could hide a difference in size; beyond
  // the right or bottom edge this gives black instead.
  auto at = [](const Picture& p, int x, int y) {
    return x < p.width && y < p.height ? p.At(x, y) : std::array<int, 3>{0, 0, 0};
  };
  int largest = 0;
  for (int y = 0; y < std::max(a.height, b.height); ++y)
    for (int x = 0; x < std::max(a.width, b.width); ++x)
      for (size_t c = 0; c < 3; ++c) largest = std::max(largest, std::abs(at(a, x, y)[c] - at(b, x, y)[c]));
  return largest;
}

std::array<double, 3> MeanDifferences(const Picture& a, const Picture& b, const Region& region) {
  std::array<double, 3> sums{};
  int n = 0;
  for (int y = region.y0; y < region.y1; ++y)
    for (int x = region.x0; x < region.x1; ++x, ++n) {
      const std::array<int, 3> p = a.At(x, y), q = b.At(x, y);
      for (int c = 0; c < 3; ++c) sums[c] += std::abs(p[c] - q[c]);
    }
  for (double& sum : sums) sum = n > 0 ? sum / n : 0.0;
  return sums;
}

double HorizontalContrast(const Picture& p, const Region& region) {
  double sum = 0.0;
  // Counts channel comparisons, not pixels: a region 4 wide and 2 high has 3 * 2 pairs and so 18
  // terms. A region one column wide has no pairs and gives 0.
  int n = 0;
  for (int y = region.y0; y < region.y1; ++y)
    for (int x = region.x0; x + 1 < region.x1; ++x) {
      const std::array<int, 3> a = p.At(x, y), b = p.At(x + 1, y);
      for (int c = 0; c < 3; ++c, ++n) sum += std::abs(a[c] - b[c]);
    }
  return n > 0 ? sum / n : 0.0;
}

Picture StretchBilinear(const Picture& p, int width, int height) {
  Picture out;
  out.width = width;
  out.height = height;
  out.rgb.resize(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // The half pixels line up centres: stretching 2 columns to 4 puts column 0 at 0.5 * 2 / 4 -
      // 0.5 = -0.25 and column 1 at 0.25.
      const float sx = (static_cast<float>(x) + 0.5f) * p.width / width - 0.5f;
      const float sy = (static_cast<float>(y) + 0.5f) * p.height / height - 0.5f;
      // A cast alone would round -0.25 up to 0 and leave a negative weight; floor gives -1 with
      // weight 0.75, and At clamps both neighbours to column 0.
      const int ix = static_cast<int>(std::floor(sx)), iy = static_cast<int>(std::floor(sy));
      const float fx = sx - ix, fy = sy - iy;
      const std::array<int, 3> a = p.At(ix, iy), b = p.At(ix + 1, iy), c = p.At(ix, iy + 1), d = p.At(ix + 1, iy + 1);
      for (int k = 0; k < 3; ++k) {
        const float top = a[k] + (b[k] - a[k]) * fx, bottom = c[k] + (d[k] - c[k]) * fx;
        out.rgb[(static_cast<size_t>(y) * width + x) * 3 + k] = static_cast<uint8_t>(std::lround(top + (bottom - top) * fy));
      }
    }
  return out;
}

int BandingBeyond(const Picture& a, const Picture& b, const Region& region, int rows) {
  auto range = [&](const Picture& p, int x, int y, int channel) {
    int lo = 255, hi = 0;
    for (int k = 0; k < rows; ++k) {
      const int v = p.At(x, y + k)[channel];
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    return hi - lo;
  };
  // Starting at 0 means a picture with less banding than b gives 0, not a negative number, and so
  // does a region with fewer than `rows` rows.
  int worst = 0;
  for (int x = region.x0; x < region.x1; ++x)
    for (int y = region.y0; y + rows <= region.y1; ++y)
      for (int c = 0; c < 3; ++c) worst = std::max(worst, range(a, x, y, c) - range(b, x, y, c));
  return worst;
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
  // An empty picture gives 0 - 255 and so is no picture; a spread of 24 still counts as flat, 25
  // doesn't.
  return hi - lo > 24;
}

}  // namespace qs::test
