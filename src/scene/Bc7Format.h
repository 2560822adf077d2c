// The BC7 block format as the encoder's parts share it (scene/Bc7Encoder.cpp, the mode searches;
// Bc7FastPaths.cpp, the one- and two-colour blocks from tables; Bc7Packing.cpp, the bit layouts):
// the partition tables, the index weights, how each mode stores a subset, and one subset's fit.
// Private to the encoder.
#pragma once

#include <cstdint>

#include "scene/Bc7Encoder.h"

namespace qs::bc7::detail {

// Two-subset partitions: bit i set when pixel i belongs to subset 1.
inline constexpr uint16_t kPartitionMasks[64] = {
    0xCCCC, 0x8888, 0xEEEE, 0xECC8, 0xC880, 0xFEEC, 0xFEC8, 0xEC80, 0xC800, 0xFFEC, 0xFE80, 0xE800, 0xFFE8,
    0xFF00, 0xFFF0, 0xF000, 0xF710, 0x008E, 0x7100, 0x08CE, 0x008C, 0x7310, 0x3100, 0x8CCE, 0x088C, 0x3110,
    0x6666, 0x366C, 0x17E8, 0x0FF0, 0x718E, 0x399C, 0xAAAA, 0xF0F0, 0x5A5A, 0x33CC, 0x3C3C, 0x55AA, 0x9696,
    0xA55A, 0x73CE, 0x13C8, 0x324C, 0x3BDC, 0x6996, 0xC33C, 0x9966, 0x0660, 0x0272, 0x04E4, 0x4E40, 0x2720,
    0xC936, 0x936C, 0x39C6, 0x639C, 0x9336, 0x9CC6, 0x817E, 0xE718, 0xCCF0, 0x0FCC, 0x7744, 0xEE22};

// The pixel of subset 1 whose index has its top bit implied zero.
inline constexpr uint8_t kAnchor2[64] = {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
                                         15, 2,  8,  2,  2,  8,  8,  15, 2,  8,  2,  2,  8,  8,  2,  2,
                                         15, 15, 6,  8,  2,  8,  15, 15, 2,  8,  2,  2,  2,  15, 15, 6,
                                         6,  2,  6,  8,  15, 15, 2,  2,  15, 15, 15, 15, 15, 2,  2,  15};

inline constexpr int kWeights2[4] = {0, 21, 43, 64};
inline constexpr int kWeights3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
inline constexpr int kWeights4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

// g_subset[p][i]: the subset (0 or 1) of pixel i in two-subset partition p; filled by Init.
inline uint8_t g_subset[64][16];

inline const int* IndexWeights(int bits) { return bits == 2 ? kWeights2 : bits == 3 ? kWeights3 : kWeights4; }

enum class PBit { None, Shared, Unique };

// How one subset's endpoints and indices are stored in a mode.
struct Format {
  int channels;   // 1, 3 or 4 (channel 0 upward)
  int bits;       // endpoint bits per channel, without the p-bit
  PBit pbit;
  int indexBits;  // 2, 3 or 4
};

inline constexpr Format kMode1{3, 6, PBit::Shared, 3};
inline constexpr Format kMode5Colour{3, 7, PBit::None, 2};
inline constexpr Format kMode5Alpha{1, 8, PBit::None, 2};
inline constexpr Format kMode6{4, 7, PBit::Unique, 4};
inline constexpr Format kMode7{4, 5, PBit::Unique, 2};

struct SubsetFit {
  int q[2][4] = {};  // quantised endpoints, without p-bits
  int p[2] = {};     // p-bits of endpoint 0 and 1
  uint8_t index[16] = {};  // per pixel of the subset, in gathering order
  uint64_t error = UINT64_MAX;
};

// The 8-bit value a stored endpoint channel q with p-bit p expands to.
inline int Expand(int q, int p, const Format& f) {
  const int total = f.bits + (f.pbit != PBit::None ? 1 : 0);
  const int v = f.pbit != PBit::None ? (q << 1) | p : q;
  if (total >= 8) return v;
  return (v << (8 - total)) | (v >> (2 * total - 8));
}

// ---- the bit layouts (Bc7Packing.cpp) ----
// Each writes all 16 bytes of out; the anchor indices must have their top bit clear.
void WriteMode6(const SubsetFit& fit, uint8_t out[16]);
// slot[i]: where pixel i sits in its subset's index list.
void WriteTwoSubsets(int mode, int partition, const SubsetFit fits[2], const int slot[16], uint8_t out[16]);
// c: the colour line (channels 0 to 2 after the rotation), a: the alpha line (channel 0).
void WriteMode5(int rotation, const SubsetFit& c, const SubsetFit& a, uint8_t out[16]);

// ---- the table paths (Bc7FastPaths.cpp) ----
// Builds the one-colour and near-pair tables; Init runs it once, after the quantisation tables.
void BuildFastPathTables();
// The least-scored one-colour block among the modes the search could take; no fit of those modes
// scores better, so it stands in for the whole search.
uint64_t EncodeOneColour(const int colour[4], const Params& params, uint8_t block[16]);
// Two colours a (pixel 0's) and b in mode 5 without any error; ofB bit i is set when pixel i has
// colour b. False when no rotation and pair of indices reproduces both colours exactly.
bool EncodeNearPairExactly(const int a[4], const int b[4], uint32_t ofB, uint8_t out[16]);

}  // namespace qs::bc7::detail
