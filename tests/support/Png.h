// Reading the player's screenshots in tests: a PNG as RGB bytes with pixel look-ups.
#pragma once

#include <array>
#include <cstdint>
#include <string>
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

// The mean colour of the (2 radius + 1) square around a pixel (clamped into the picture), so one
// edge pixel doesn't decide.
std::array<float, 3> MeanAround(const Picture& picture, int x, int y, int radius = 1);

// The largest difference of any channel of any pixel of two pictures (a missing pixel reads black).
int LargestDifference(const Picture& a, const Picture& b);

}  // namespace qs::test
