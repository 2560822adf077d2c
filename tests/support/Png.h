// Reading the player's screenshots in tests: a PNG as RGB bytes with pixel look-ups.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qs::test {

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // rows top to bottom
  // The pixel at (x, y), clamped into the picture.
  std::array<int, 3> At(int x, int y) const;
};

// Reads a PNG (any format stb_image reads) as RGB; false (picture empty) when it can't.
bool ReadPicture(const std::string& path, Picture& out);

// The darkest and the brightest luma (0..255, weights 0.3, 0.6, 0.1) of the rectangle [x0, x1) x
// [y0, y1), cut to the picture; {255, 0} when nothing is left of it.
std::pair<int, int> LumaRange(const Picture& p, int x0, int y0, int x1, int y1);
// More than one flat colour: a frame of NaN, or a floor blacked out under a black sky, is flat.
bool IsPicture(const Picture& p);

}  // namespace qs::test
