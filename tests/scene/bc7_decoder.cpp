// BC7 decoding for the tests: modes 1, 3, 4, 5, 6 and 7 (the two three-subset modes are not read).
#include "scene/bc7_decoder.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace qs::test {
namespace {

// Decodes BC7 blocks to RGBA8 pixels and measures how far two images differ. The image function
// walks the blocks row by row and hands them to the block decoder, which finds the mode, takes its
// row of bit counts from the table and reads the fields in stream order through one BitReader. As
// the reader's position is the only record of where a field starts, reads can't be reordered or
// skipped. A row's counts must use up exactly 128 bits: mode 6 has 7 + 56 + 2 + 63.
struct ModeLayout {
  int subsets, partitionBits, rotationBits, indexSelectionBits, colourBits, alphaBits;
  int endpointPBits, sharedPBits, indexBits, secondIndexBits;
};

// Indexed by mode; a subsets value of 0 marks a mode this decoder doesn't read.
constexpr ModeLayout kModes[8] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {2, 6, 0, 0, 6, 0, 0, 1, 3, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {2, 6, 0, 0, 7, 0, 1, 0, 2, 0}, {1, 0, 2, 1, 5, 6, 0, 0, 2, 3}, {1, 0, 2, 0, 7, 8, 0, 0, 2, 2},
    {1, 0, 0, 0, 7, 7, 1, 0, 4, 0}, {2, 6, 0, 0, 5, 5, 1, 0, 2, 0}};

// Bit i of a mask, counted from the lowest, is the subset of pixel i, with pixels numbered row by
// row.
constexpr uint16_t kTwoSubsetMasks[64] = {
    0xCCCC, 0x8888, 0xEEEE, 0xECC8, 0xC880, 0xFEEC, 0xFEC8, 0xEC80, 0xC800, 0xFFEC, 0xFE80, 0xE800, 0xFFE8,
    0xFF00, 0xFFF0, 0xF000, 0xF710, 0x008E, 0x7100, 0x08CE, 0x008C, 0x7310, 0x3100, 0x8CCE, 0x088C, 0x3110,
    0x6666, 0x366C, 0x17E8, 0x0FF0, 0x718E, 0x399C, 0xAAAA, 0xF0F0, 0x5A5A, 0x33CC, 0x3C3C, 0x55AA, 0x9696,
    0xA55A, 0x73CE, 0x13C8, 0x324C, 0x3BDC, 0x6996, 0xC33C, 0x9966, 0x0660, 0x0272, 0x04E4, 0x4E40, 0x2720,
    0xC936, 0x936C, 0x39C6, 0x639C, 0x9336, 0x9CC6, 0x817E, 0xE718, 0xCCF0, 0x0FCC, 0x7744, 0xEE22};

// The pixel in subset 1 whose index is stored one bit short, by partition; subset 0's is pixel 0.
constexpr int kSecondAnchor[64] = {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
                                   15, 2,  8,  2,  2,  8,  8,  15, 2,  8,  2,  2,  8,  8,  2,  2,
                                   15, 15, 6,  8,  2,  8,  15, 15, 2,  8,  2,  2,  2,  15, 15, 6,
                                   6,  2,  6,  8,  15, 15, 2,  2,  15, 15, 15, 15, 15, 2,  2,  15};

// Interpolation weights in 64ths. Any width other than 2 or 3 uses the 16-entry table, so callers
// must pass 2, 3 or 4.
int Weight(int bits, int index) {
  static constexpr int w2[4] = {0, 21, 43, 64};
  static constexpr int w3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
  static constexpr int w4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};
  return bits == 2 ? w2[index] : bits == 3 ? w3[index] : w4[index];
}

// Reads fields lowest bit first, across byte borders. Taking 0 bits returns 0 and doesn't move,
// which lets fields a mode lacks be read without a test. It doesn't check for the block's end.
class BitReader {
 public:
  explicit BitReader(const uint8_t* data) : m_data(data) {}
  int Take(int bits) {
    int value = 0;
    for (int i = 0; i < bits; ++i, ++m_at) value |= ((m_data[m_at / 8] >> (m_at % 8)) & 1) << i;
    return value;
  }

 private:
  const uint8_t* m_data;
  int m_at = 0;
};

// Repeats the top bits in the freed low ones so full scale stays 255: 19 in 5 bits gives 152 | 4 =
// 156.
int ToEightBits(int value, int bits) { return bits >= 8 ? value : (value << (8 - bits)) | (value >> (2 * bits - 8)); }

}  // namespace

int Bc7BlockMode(const uint8_t block[16]) {
  for (int m = 0; m < 8; ++m)
    if (block[0] & (1 << m)) return m;
  return -1;
}

bool DecodeBc7Block(const uint8_t block[16], uint8_t pixels[64]) {
  std::memset(pixels, 0, 64);
  const int mode = Bc7BlockMode(block);
  if (mode < 0 || kModes[mode].subsets == 0) return false;
  const ModeLayout& m = kModes[mode];
  BitReader in(block);
  // The mode is a run of zeros ended by a one, so mode 6 takes 7 bits.
  in.Take(mode + 1);
  const int partition = in.Take(m.partitionBits);
  const int rotation = in.Take(m.rotationBits);
  const int indexSelection = in.Take(m.indexSelectionBits);

  int ep[2][2][4] = {};  // [subset][endpoint][channel]
  // Endpoints are stored by channel first: all the reds, then the greens, then the blues.
  for (int c = 0; c < 3; ++c)
    for (int s = 0; s < m.subsets; ++s)
      for (int e = 0; e < 2; ++e) ep[s][e][c] = in.Take(m.colourBits);
  for (int s = 0; s < m.subsets; ++s)
    for (int e = 0; e < 2; ++e) ep[s][e][3] = m.alphaBits ? in.Take(m.alphaBits) : 255;

  int colourBits = m.colourBits, alphaBits = m.alphaBits;
  // A P-bit becomes the lowest bit of its endpoint's channels. They are all read before any is
  // applied, as they lie together after the endpoints.
  if (m.endpointPBits || m.sharedPBits) {
    int p[2][2];
    for (int s = 0; s < m.subsets; ++s) {
      if (m.endpointPBits) {
        p[s][0] = in.Take(1);
        p[s][1] = in.Take(1);
      } else {
        p[s][0] = p[s][1] = in.Take(1);
      }
    }
    for (int s = 0; s < m.subsets; ++s)
      for (int e = 0; e < 2; ++e)
        for (int c = 0; c < (m.alphaBits ? 4 : 3); ++c) ep[s][e][c] = ep[s][e][c] << 1 | p[s][e];
    ++colourBits;
    if (alphaBits) ++alphaBits;
  }
  for (int s = 0; s < m.subsets; ++s)
    for (int e = 0; e < 2; ++e) {
      for (int c = 0; c < 3; ++c) ep[s][e][c] = ToEightBits(ep[s][e][c], colourBits);
      if (alphaBits) ep[s][e][3] = ToEightBits(ep[s][e][3], alphaBits);
    }

  auto subsetOf = [&](int i) { return m.subsets == 2 ? (kTwoSubsetMasks[partition] >> i) & 1 : 0; };
  auto isAnchor = [&](int i) { return i == 0 || (m.subsets == 2 && i == kSecondAnchor[partition]); };
  int first[16], second[16] = {};
  // An anchor's top index bit is known to be 0 and isn't stored; reading it at full width would
  // shift everything after it.
  for (int i = 0; i < 16; ++i) first[i] = in.Take(m.indexBits - (isAnchor(i) ? 1 : 0));
  if (m.secondIndexBits)
    for (int i = 0; i < 16; ++i) second[i] = in.Take(m.secondIndexBits - (i == 0 ? 1 : 0));

  for (int i = 0; i < 16; ++i) {
    const int s = subsetOf(i);
    int colourIndexBits = m.indexBits, colourIndex = first[i];
    int alphaIndexBits = m.indexBits, alphaIndex = first[i];
    if (m.secondIndexBits) {
      alphaIndexBits = m.secondIndexBits;
      alphaIndex = second[i];
      // The selection bit gives colour the second, wider set of indices and alpha the first.
      if (indexSelection) {
        std::swap(colourIndexBits, alphaIndexBits);
        std::swap(colourIndex, alphaIndex);
      }
    }
    int out[4];
    for (int c = 0; c < 4; ++c) {
      const int w = c < 3 ? Weight(colourIndexBits, colourIndex) : Weight(alphaIndexBits, alphaIndex);
      // Adding 32 rounds to nearest: endpoints 0 and 255 at weight 21 give 5387 >> 6 = 84.
      out[c] = ((64 - w) * ep[s][0][c] + w * ep[s][1][c] + 32) >> 6;
    }
    // Rotation 1, 2 or 3 trades alpha with red, green or blue, after interpolation because each
    // used its own indices.
    if (rotation) std::swap(out[3], out[rotation - 1]);
    for (int c = 0; c < 4; ++c) pixels[i * 4 + c] = static_cast<uint8_t>(out[c]);
  }
  return true;
}

bool DecodeBc7Image(const std::vector<uint8_t>& blocks, int width, int height, std::vector<uint8_t>& rgba) {
  const int across = (width + 3) / 4, down = (height + 3) / 4;
  if (blocks.size() != static_cast<size_t>(across) * down * 16) return false;
  rgba.assign(static_cast<size_t>(width) * height * 4, 0);
  uint8_t px[64];
  for (int by = 0; by < down; ++by)
    for (int bx = 0; bx < across; ++bx) {
      if (!DecodeBc7Block(&blocks[(static_cast<size_t>(by) * across + bx) * 16], px)) return false;
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
          const int ix = bx * 4 + x, iy = by * 4 + y;
          // Edge blocks reach past an image whose size isn't a multiple of 4; those pixels are
          // dropped.
          if (ix < width && iy < height)
            std::memcpy(&rgba[(static_cast<size_t>(iy) * width + ix) * 4], &px[(y * 4 + x) * 4], 4);
        }
    }
  return true;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int channels) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.size(); i += 4)
    for (int c = 0; c < channels; ++c, ++n) {
      const double d = static_cast<double>(a[i + c]) - b[i + c];
      sum += d * d;
    }
  // Equal images would divide by zero, so they score a fixed 99. A difference of 1 throughout
  // gives about 48.1 dB.
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / n));
}

}  // namespace qs::test
