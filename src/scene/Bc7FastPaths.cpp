// The BC7 blocks settled from tables without a search: blocks of one colour, through tables of the
// best endpoints for each value, and blocks of two near colours that such a table reproduces exactly.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "scene/Bc7Format.h"

namespace qs::bc7::detail {
namespace {

// One colour: every pixel takes the same index, so each channel can be chosen on its own. For each
// format, p-bit choice and index the tables hold the endpoint pair whose blend lands nearest each
// 8-bit value; the best entry over them is the best any fit of that format can do.
struct Reach {
  uint8_t q[2] = {};
  uint8_t miss = 255;  // |blend - value|; 255 while no pair reaches the value
};

struct SingleColourTable {
  Format format{};
  int pbitChoices = 1;
  int indices = 1;  // the indices with the top bit clear, which the anchor pixel may take
  Reach reach[4][8][256];
};

enum SingleColourFormat { kSingle1, kSingle5, kSingle6, kSingle7 };
SingleColourTable g_single[4];

// Two near colours in mode 5: g_nearPair[i][j][v][d + kNearReach] holds 7-bit colour endpoints
// whose blends at index i (0 or 1) and index j are exactly v and v + d, or 0xFF when none are.
constexpr int kNearReach = 4;
uint8_t g_nearPair[2][4][256][2 * kNearReach + 1][2];

void PBitsOf(const Format& f, int choice, int p[2]) {
  p[0] = f.pbit == PBit::None ? 0 : choice & 1;
  p[1] = f.pbit == PBit::Unique ? choice >> 1 : p[0];
}

int Blend(int e0, int e1, int weight) { return ((64 - weight) * e0 + weight * e1 + 32) >> 6; }

void BuildSingleColourTable(const Format& f, SingleColourTable& t) {
  t.format = f;
  t.pbitChoices = f.pbit == PBit::None ? 1 : f.pbit == PBit::Shared ? 2 : 4;
  t.indices = 1 << (f.indexBits - 1);
  const int levels = 1 << f.bits;
  for (int choice = 0; choice < t.pbitChoices; ++choice) {
    int p[2];
    PBitsOf(f, choice, p);
    for (int index = 0; index < t.indices; ++index) {
      const int weight = IndexWeights(f.indexBits)[index];
      Reach exact[256];
      for (int q0 = 0; q0 < levels; ++q0)
        for (int q1 = 0; q1 < levels; ++q1) {
          Reach& r = exact[Blend(Expand(q0, p[0], f), Expand(q1, p[1], f), weight)];
          if (r.miss != 0) r = Reach{{static_cast<uint8_t>(q0), static_cast<uint8_t>(q1)}, 0};
        }
      for (int v = 0; v < 256; ++v)
        for (int d = 0; d < 256; ++d) {
          const Reach* found = v - d >= 0 && exact[v - d].miss == 0   ? &exact[v - d]
                               : v + d < 256 && exact[v + d].miss == 0 ? &exact[v + d]
                                                                       : nullptr;
          if (!found) continue;
          t.reach[choice][index][v] = Reach{{found->q[0], found->q[1]}, static_cast<uint8_t>(d)};
          break;
        }
    }
  }
}

void BuildNearPairTable() {
  std::memset(g_nearPair, 0xFF, sizeof g_nearPair);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 4; ++j) {
      if (j == i) continue;
      for (int q0 = 0; q0 < 128; ++q0)
        for (int q1 = 0; q1 < 128; ++q1) {
          const int e0 = Expand(q0, 0, kMode5Colour), e1 = Expand(q1, 0, kMode5Colour);
          const int v = Blend(e0, e1, kWeights2[i]);
          const int d = Blend(e0, e1, kWeights2[j]) - v;
          if (std::abs(d) > kNearReach) continue;
          uint8_t* entry = g_nearPair[i][j][v][d + kNearReach];
          if (entry[0] != 0xFF) continue;
          entry[0] = static_cast<uint8_t>(q0);
          entry[1] = static_cast<uint8_t>(q1);
        }
    }
}

// The subset of one colour in table t's format with the least weighted error; fit.error is the
// error of all 16 pixels.
SubsetFit FitSingleColour(const SingleColourTable& t, const int colour[4], const uint32_t weights[4]) {
  uint64_t best = UINT64_MAX;
  int bestChoice = 0, bestIndex = 0;
  for (int choice = 0; choice < t.pbitChoices && best > 0; ++choice)
    for (int index = 0; index < t.indices && best > 0; ++index) {
      uint64_t error = 0;
      for (int c = 0; c < t.format.channels; ++c) {
        const uint64_t miss = t.reach[choice][index][colour[c]].miss;
        error += weights[c] * miss * miss;
      }
      if (error < best) {
        best = error;
        bestChoice = choice;
        bestIndex = index;
      }
    }
  SubsetFit fit;
  PBitsOf(t.format, bestChoice, fit.p);
  for (int c = 0; c < t.format.channels; ++c)
    for (int e = 0; e < 2; ++e) fit.q[e][c] = t.reach[bestChoice][bestIndex][colour[c]].q[e];
  std::fill_n(fit.index, 16, static_cast<uint8_t>(bestIndex));
  fit.error = 16 * best;
  return fit;
}

// Each of these gives the block's error, and writes the block when out is not null.
uint64_t EncodeOneColourMode6(const int colour[4], const Params& params, uint8_t* out) {
  const SubsetFit fit = FitSingleColour(g_single[kSingle6], colour, params.m_weights);
  if (out) WriteMode6(fit, out);
  return fit.error;
}

// Both subsets of partition 0 carry the colour.
uint64_t EncodeOneColourTwoSubsets(const int colour[4], int mode, const Params& params, uint8_t* out) {
  const SubsetFit fit = FitSingleColour(g_single[mode == 1 ? kSingle1 : kSingle7], colour, params.m_weights);
  const SubsetFit fits[2] = {fit, fit};
  int slot[16], count[2] = {};
  for (int i = 0; i < 16; ++i) slot[i] = count[g_subset[0][i]]++;
  if (out) WriteTwoSubsets(mode, 0, fits, slot, out);
  uint64_t error = fit.error;
  if (mode == 1) error += 16 * params.m_weights[3] * static_cast<uint64_t>((colour[3] - 255) * (colour[3] - 255));
  return error;
}

// The alpha line's 8-bit endpoints hold the rotated channel exactly; the rotation that leaves the
// colour line the least error wins.
uint64_t EncodeOneColourMode5(const int colour[4], const Params& params, uint8_t* out) {
  uint64_t best = UINT64_MAX;
  for (int rotation = 0; rotation < 4; ++rotation) {
    int v[4] = {colour[0], colour[1], colour[2], colour[3]};
    uint32_t weights[4] = {params.m_weights[0], params.m_weights[1], params.m_weights[2], params.m_weights[3]};
    if (rotation > 0) {
      std::swap(v[3], v[rotation - 1]);
      std::swap(weights[3], weights[rotation - 1]);
    }
    const SubsetFit c = FitSingleColour(g_single[kSingle5], v, weights);
    if (c.error >= best) continue;
    SubsetFit a;
    a.q[0][0] = a.q[1][0] = v[3];
    if (out) WriteMode5(rotation, c, a, out);
    best = c.error;
    if (best == 0) break;
  }
  return best;
}

}  // namespace

void BuildFastPathTables() {
  BuildSingleColourTable(kMode1, g_single[kSingle1]);
  BuildSingleColourTable(kMode5Colour, g_single[kSingle5]);
  BuildSingleColourTable(kMode6, g_single[kSingle6]);
  BuildSingleColourTable(kMode7, g_single[kSingle7]);
  BuildNearPairTable();
}

uint64_t EncodeOneColour(const int colour[4], const Params& params, uint8_t block[16]) {
  uint32_t mask = params.m_modeMask & ((1u << 1) | (1u << 5) | (1u << 6) | (1u << 7));
  float mode6Weight = params.m_mode6ErrorWeight;
  // The search falls back to mode 6 when the mask leaves it nothing for this kind of block.
  const uint32_t searched = colour[3] == 255 ? (1u << 1) | (1u << 6) : (1u << 5) | (1u << 6) | (1u << 7);
  if (!(mask & searched)) {
    mask |= 1u << 6;
    mode6Weight = 1.0f;
  }
  // Scored first, written once: a score of 0 cannot be beaten.
  const int modes[4] = {6, 5, 1, 7};
  const float weights[4] = {mode6Weight, params.m_mode5ErrorWeight, params.m_mode1ErrorWeight,
                            params.m_mode7ErrorWeight};
  auto encode = [&](int mode, uint8_t* out) {
    return mode == 6   ? EncodeOneColourMode6(colour, params, out)
           : mode == 5 ? EncodeOneColourMode5(colour, params, out)
                       : EncodeOneColourTwoSubsets(colour, mode, params, out);
  };
  double bestScore = INFINITY;
  int best = 6;
  for (int k = 0; k < 4 && bestScore > 0; ++k) {
    if (!(mask & (1u << modes[k]))) continue;
    const double score = static_cast<double>(encode(modes[k], nullptr)) * weights[k];
    if (score < bestScore) {
      bestScore = score;
      best = modes[k];
    }
  }
  return encode(best, block);
}

// Two colours a (pixel 0's) and b in mode 5 without any error: the alpha line's 8-bit endpoints take
// the rotated channel's two values, however far apart, and the colour line's come from the table,
// so its three channels may differ by at most kNearReach. ofB bit i is set when pixel i has colour b. False when no rotation and pair
// of indices reproduces both colours exactly.
bool EncodeNearPairExactly(const int a[4], const int b[4], uint32_t ofB, uint8_t out[16]) {
  for (int rotation = 0; rotation < 4; ++rotation) {
    int va[4] = {a[0], a[1], a[2], a[3]}, vb[4] = {b[0], b[1], b[2], b[3]};
    if (rotation > 0) {
      std::swap(va[3], va[rotation - 1]);
      std::swap(vb[3], vb[rotation - 1]);
    }
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 4; ++j) {
        if (j == i) continue;
        SubsetFit colour;
        bool exact = true;
        for (int c = 0; c < 3 && exact; ++c) {
          const int d = vb[c] - va[c];
          if (std::abs(d) > kNearReach) {
            exact = false;
            break;
          }
          const uint8_t* entry = g_nearPair[i][j][va[c]][d + kNearReach];
          exact = entry[0] != 0xFF;
          if (exact) {
            colour.q[0][c] = entry[0];
            colour.q[1][c] = entry[1];
          }
        }
        if (!exact) continue;
        SubsetFit alpha;
        alpha.q[0][0] = va[3];
        alpha.q[1][0] = vb[3];
        for (int p = 0; p < 16; ++p) {
          const bool isB = ofB >> p & 1;
          colour.index[p] = static_cast<uint8_t>(isB ? j : i);
          alpha.index[p] = isB ? 3 : 0;
        }
        WriteMode5(rotation, colour, alpha, out);
        return true;
      }
  }
  return false;
}

}  // namespace qs::bc7::detail
