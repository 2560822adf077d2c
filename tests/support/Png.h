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

// The mean colour of the (2 radius + 1) square around a pixel (clamped into the picture), so one
// edge pixel doesn't decide.
std::array<float, 3> MeanAround(const Picture& picture, int x, int y, int radius = 1);

// The largest difference of any channel of any pixel of two pictures (a missing pixel reads black).
int LargestDifference(const Picture& a, const Picture& b);

// A rectangle of pixels: columns x0 to x1 - 1, rows y0 to y1 - 1.
struct Region {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The brightness of a colour: the mean of its channels (levels).
float Brightness(const std::array<int, 3>& colour);
double Brightness(const std::array<double, 3>& colour);
// The brightness of the (2 radius + 1) square around a pixel (clamped into the picture), so one
// grid line of a floor doesn't decide.
float BrightnessAround(const Picture& picture, int x, int y, int radius = 1);
// The mean colour of the region (levels; pixels outside are clamped into the picture); black when
// the region is empty.
std::array<double, 3> MeanColour(const Picture& picture, const Region& region);
// The mean brightness of the region's pixels, from the sum of all their channels; 0 when the
// region is empty.
double MeanBrightness(const Picture& picture, const Region& region);
// The mean luma (weights 0.3, 0.6, 0.1, not rounded) of the (2 radius + 1) square around a pixel,
// clamped into the picture.
double MeanLumaAround(const Picture& picture, int x, int y, int radius);

// The mean difference of two pictures over the region, channel by channel (red, green, blue; levels).
std::array<double, 3> MeanDifferences(const Picture& a, const Picture& b, const Region& region);
// The mean difference between horizontal neighbours over the region, all channels (levels): how
// much detail the picture holds there.
double HorizontalContrast(const Picture& p, const Region& region);
// The picture stretched to width x height with bilinear filtering (pixel centres aligned).
Picture StretchBilinear(const Picture& p, int width, int height);
// Banding of picture a over picture b: over every column of the region and every run of the given
// number of consecutive rows, the largest (max - min in a) - (max - min in b) of any channel.
int BandingBeyond(const Picture& a, const Picture& b, const Region& region, int rows);

// The darkest and the brightest luma (0..255, weights 0.3, 0.6, 0.1) of the rectangle [x0, x1) x
// [y0, y1), cut to the picture; {255, 0} when nothing is left of it.
std::pair<int, int> LumaRange(const Picture& p, int x0, int y0, int x1, int y1);
// More than one flat colour: a frame of NaN, or a floor blacked out under a black sky, is flat.
bool IsPicture(const Picture& p);

}  // namespace qs::test
