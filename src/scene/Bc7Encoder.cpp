// The BC7 block encoder. Each mode is fitted the same way: per subset a principal-axis line through
// the pixels, endpoints quantised under every p-bit choice, indices picked against the quantised
// palette, then least-squares endpoints from those indices; the mode and partition with the least
// error wins. Two-subset partitions are ranked by a cheap line-fit estimate first. Blocks of one
// colour skip all that, and so do blocks of two near colours (Bc7FastPaths.cpp); the bit layouts are
// in Bc7Packing.cpp.
#include "scene/Bc7Encoder.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#include "scene/Bc7Format.h"

namespace qs::bc7 {
namespace {

using namespace detail;

// How many fully encoded candidates the partition estimate keeps.
constexpr int kPartitionCandidates = 2;

std::once_flag g_initOnce;

struct Subset {
  int count = 0;
  int value[16][4];
};

// g_quantised[bits - 5][p-bit choice][v]: the stored value whose expansion is nearest to v, for
// 5 to 8 endpoint bits and the p-bit choices none, 0 and 1.
uint8_t g_quantised[4][3][256];

int PBitChoice(const Format& f, int p) { return f.pbit == PBit::None ? 0 : 1 + p; }

int QuantiseChannel(float x, int p, const Format& f) {
  const int v = std::clamp(static_cast<int>(x + 0.5f), 0, 255);
  return g_quantised[f.bits - 5][PBitChoice(f, p)][v];
}

void BuildQuantisationTables() {
  for (int bits = 5; bits <= 8; ++bits)
    for (int choice = 0; choice < 3; ++choice) {
      const Format f{1, bits, choice == 0 ? PBit::None : PBit::Unique, 2};
      const int p = choice == 2 ? 1 : 0;
      for (int v = 0; v < 256; ++v) {
        int best = 0, bestDistance = INT_MAX;
        for (int q = 0; q < (1 << bits); ++q) {
          const int d = std::abs(Expand(q, p, f) - v);
          if (d < bestDistance) {
            bestDistance = d;
            best = q;
          }
        }
        g_quantised[bits - 5][choice][v] = static_cast<uint8_t>(best);
      }
    }
}

// Picks the nearest palette entry for each pixel; returns the weighted squared error. The entry is
// found by projecting onto the endpoint line and checking its neighbours, since the palette is
// nearly evenly spaced along that line.
uint64_t ChooseIndices(const Subset& s, const int e[2][4], const Format& f, const uint32_t weights[4],
                       uint8_t* index) {
  const int entries = 1 << f.indexBits;
  const int* w = IndexWeights(f.indexBits);
  int palette[16][4];
  for (int j = 0; j < entries; ++j)
    for (int c = 0; c < f.channels; ++c) palette[j][c] = ((64 - w[j]) * e[0][c] + w[j] * e[1][c] + 32) >> 6;
  int direction[4] = {};
  int lengthSquared = 0;
  for (int c = 0; c < f.channels; ++c) {
    direction[c] = e[1][c] - e[0][c];
    lengthSquared += direction[c] * direction[c];
  }
  const float scale = lengthSquared > 0 ? static_cast<float>(entries - 1) / lengthSquared : 0.0f;
  const float last = static_cast<float>(entries - 1);
  uint64_t total = 0;
  for (int i = 0; i < s.count; ++i) {
    int dot = 0;
    for (int c = 0; c < f.channels; ++c) dot += (s.value[i][c] - e[0][c]) * direction[c];
    // The projection falls between two entries: the nearer of the pair is the pixel's.
    const int below = static_cast<int>(std::clamp(dot * scale, 0.0f, last));
    uint32_t bestError = UINT32_MAX;
    int best = below;
    for (int j = below; j <= std::min(entries - 1, below + 1); ++j) {
      uint32_t err = 0;
      for (int c = 0; c < f.channels; ++c) {
        const int d = s.value[i][c] - palette[j][c];
        err += weights[c] * static_cast<uint32_t>(d * d);
      }
      if (err < bestError) {
        bestError = err;
        best = j;
      }
    }
    index[i] = static_cast<uint8_t>(best);
    total += bestError;
  }
  return total;
}

// Squared error of one endpoint stored with p-bit p.
float EndpointError(const float x[4], int p, const Format& f) {
  float error = 0;
  for (int c = 0; c < f.channels; ++c) {
    const float d = static_cast<float>(Expand(QuantiseChannel(x[c], p, f), p, f)) - x[c];
    error += d * d;
  }
  return error;
}

// Quantises the float endpoints and keeps the result in fit when it beats it. The p-bits are the
// ones that store the endpoints most closely: trying every choice against the pixels costs up to
// four index searches for a few hundredths of a decibel.
void TryEndpoints(const Subset& s, const float a[4], const float b[4], const Format& f, const uint32_t weights[4],
                  SubsetFit& fit) {
  SubsetFit trial;
  if (f.pbit == PBit::Unique) {
    trial.p[0] = EndpointError(a, 1, f) < EndpointError(a, 0, f) ? 1 : 0;
    trial.p[1] = EndpointError(b, 1, f) < EndpointError(b, 0, f) ? 1 : 0;
  } else if (f.pbit == PBit::Shared) {
    const bool one = EndpointError(a, 1, f) + EndpointError(b, 1, f) < EndpointError(a, 0, f) + EndpointError(b, 0, f);
    trial.p[0] = trial.p[1] = one ? 1 : 0;
  }
  int e[2][4] = {};
  for (int c = 0; c < f.channels; ++c) {
    trial.q[0][c] = QuantiseChannel(a[c], trial.p[0], f);
    trial.q[1][c] = QuantiseChannel(b[c], trial.p[1], f);
    e[0][c] = Expand(trial.q[0][c], trial.p[0], f);
    e[1][c] = Expand(trial.q[1][c], trial.p[1], f);
  }
  trial.error = ChooseIndices(s, e, f, weights, trial.index);
  if (trial.error < fit.error) fit = trial;
}

// The endpoints that best reproduce the pixels for fixed indices; false when they are all equal.
bool LeastSquaresEndpoints(const Subset& s, const SubsetFit& fit, const Format& f, float a[4], float b[4]) {
  const int* w = IndexWeights(f.indexBits);
  double aa = 0, ab = 0, bb = 0, ax[4] = {}, bx[4] = {};
  for (int i = 0; i < s.count; ++i) {
    const double t = w[fit.index[i]] / 64.0;
    aa += (1 - t) * (1 - t);
    ab += (1 - t) * t;
    bb += t * t;
    for (int c = 0; c < f.channels; ++c) {
      ax[c] += (1 - t) * s.value[i][c];
      bx[c] += t * s.value[i][c];
    }
  }
  const double det = aa * bb - ab * ab;
  if (std::fabs(det) < 1e-8) return false;
  for (int c = 0; c < f.channels; ++c) {
    a[c] = static_cast<float>(std::clamp((bb * ax[c] - ab * bx[c]) / det, 0.0, 255.0));
    b[c] = static_cast<float>(std::clamp((aa * bx[c] - ab * ax[c]) / det, 0.0, 255.0));
  }
  return true;
}

// Mean and principal direction of the subset's pixels (a zero direction when they are all equal).
void PrincipalAxis(const Subset& s, int channels, float mean[4], float axis[4]) {
  for (int c = 0; c < 4; ++c) mean[c] = axis[c] = 0;
  if (s.count == 0) return;
  for (int i = 0; i < s.count; ++i)
    for (int c = 0; c < channels; ++c) mean[c] += s.value[i][c];
  for (int c = 0; c < channels; ++c) mean[c] /= s.count;
  float cov[4][4] = {};
  for (int i = 0; i < s.count; ++i)
    for (int c = 0; c < channels; ++c)
      for (int d = c; d < channels; ++d) cov[c][d] += (s.value[i][c] - mean[c]) * (s.value[i][d] - mean[d]);
  for (int c = 0; c < channels; ++c)
    for (int d = 0; d < c; ++d) cov[c][d] = cov[d][c];
  // Start from the widest channel so the iteration never starts orthogonal to a real spread.
  int widest = 0;
  for (int c = 1; c < channels; ++c)
    if (cov[c][c] > cov[widest][widest]) widest = c;
  if (cov[widest][widest] <= 0) return;
  float v[4] = {};
  for (int c = 0; c < channels; ++c) v[c] = cov[widest][c];
  for (int iteration = 0; iteration < 4; ++iteration) {
    float next[4] = {};
    float length = 0;
    for (int c = 0; c < channels; ++c) {
      for (int d = 0; d < channels; ++d) next[c] += cov[c][d] * v[d];
      length += next[c] * next[c];
    }
    if (length <= 0) break;
    length = std::sqrt(length);
    for (int c = 0; c < channels; ++c) v[c] = next[c] / length;
  }
  for (int c = 0; c < channels; ++c) axis[c] = v[c];
}

SubsetFit FitSubset(const Subset& s, const Format& f, const Params& params) {
  SubsetFit fit;
  float mean[4], axis[4];
  PrincipalAxis(s, f.channels, mean, axis);
  float lo = 0, hi = 0;
  for (int i = 0; i < s.count; ++i) {
    float t = 0;
    for (int c = 0; c < f.channels; ++c) t += (s.value[i][c] - mean[c]) * axis[c];
    lo = std::min(lo, t);
    hi = std::max(hi, t);
  }
  float a[4] = {}, b[4] = {};
  for (int c = 0; c < f.channels; ++c) {
    a[c] = std::clamp(mean[c] + lo * axis[c], 0.0f, 255.0f);
    b[c] = std::clamp(mean[c] + hi * axis[c], 0.0f, 255.0f);
  }
  TryEndpoints(s, a, b, f, params.m_weights, fit);
  if (params.m_tryLeastSquares) {
    for (int round = 0; round < 2 && fit.error > 0; ++round) {
      const uint64_t before = fit.error;
      if (!LeastSquaresEndpoints(s, fit, f, a, b)) break;
      TryEndpoints(s, a, b, f, params.m_weights, fit);
      if (fit.error >= before) break;
    }
  }
  return fit;
}

// Makes the anchor pixel's index top bit zero by swapping the subset's endpoints.
void FixAnchor(SubsetFit& fit, int anchorSlot, const Format& f) {
  const int top = 1 << (f.indexBits - 1);
  if (!(fit.index[anchorSlot] & top)) return;
  std::swap(fit.q[0], fit.q[1]);
  std::swap(fit.p[0], fit.p[1]);
  const int last = (1 << f.indexBits) - 1;
  for (uint8_t& index : fit.index) index = static_cast<uint8_t>(last - index);
}

using Pixels = int[16][4];

uint64_t AlphaErrorAgainstOpaque(const Pixels& px, const Params& params) {
  uint64_t err = 0;
  for (int i = 0; i < 16; ++i) {
    const int d = px[i][3] - 255;
    err += params.m_weights[3] * static_cast<uint64_t>(d * d);
  }
  return err;
}

uint64_t EncodeMode6(const Pixels& px, const Params& params, uint8_t out[16]) {
  const Format f = kMode6;
  Subset s;
  s.count = 16;
  std::memcpy(s.value, px, sizeof s.value);
  SubsetFit fit = FitSubset(s, f, params);
  FixAnchor(fit, 0, f);
  WriteMode6(fit, out);
  return fit.error;
}

// Two-subset modes (1: RGB, 6-bit endpoints with a shared p-bit, 3-bit indices; 7: RGBA, 5-bit with
// unique p-bits, 2-bit indices) for one partition.
uint64_t EncodeTwoSubsets(const Pixels& px, int mode, int partition, const Params& params, uint8_t out[16]) {
  const Format f = mode == 1 ? kMode1 : kMode7;
  Subset subsets[2];
  int slot[16];
  for (int i = 0; i < 16; ++i) {
    Subset& s = subsets[g_subset[partition][i]];
    slot[i] = s.count;
    std::memcpy(s.value[s.count++], px[i], sizeof px[i]);
  }
  SubsetFit fits[2] = {FitSubset(subsets[0], f, params), FitSubset(subsets[1], f, params)};
  FixAnchor(fits[0], slot[0], f);
  FixAnchor(fits[1], slot[kAnchor2[partition]], f);
  WriteTwoSubsets(mode, partition, fits, slot, out);
  uint64_t error = fits[0].error + fits[1].error;
  if (mode == 1) error += AlphaErrorAgainstOpaque(px, params);
  return error;
}

// Mode 5: RGB and alpha fitted apart (7-bit colour, 8-bit alpha, 2-bit indices each); rotation r
// swaps alpha with channel r - 1 so an independent colour channel can take the alpha line.
uint64_t EncodeMode5(const Pixels& px, int rotation, const Params& params, uint8_t out[16]) {
  uint32_t weights[4] = {params.m_weights[0], params.m_weights[1], params.m_weights[2], params.m_weights[3]};
  if (rotation > 0) std::swap(weights[3], weights[rotation - 1]);
  Subset colour, alpha;
  colour.count = alpha.count = 16;
  for (int i = 0; i < 16; ++i) {
    int v[4] = {px[i][0], px[i][1], px[i][2], px[i][3]};
    if (rotation > 0) std::swap(v[3], v[rotation - 1]);
    for (int c = 0; c < 3; ++c) colour.value[i][c] = v[c];
    alpha.value[i][0] = v[3];
  }
  Params colourParams = params, alphaParams = params;
  std::memcpy(colourParams.m_weights, weights, sizeof weights);
  alphaParams.m_weights[0] = weights[3];
  const Format colourFormat = kMode5Colour;
  const Format alphaFormat = kMode5Alpha;
  SubsetFit c = FitSubset(colour, colourFormat, colourParams);
  SubsetFit a = FitSubset(alpha, alphaFormat, alphaParams);
  FixAnchor(c, 0, colourFormat);
  FixAnchor(a, 0, alphaFormat);
  WriteMode5(rotation, c, a, out);
  return c.error + a.error;
}

// Per-pixel sums for ranking partitions, laid out channel by channel so a partition's sums are
// short dot products with its subset mask: the (weighted) values and their pairwise products.
struct Moments {
  float value[4][16];
  float product[10][16];
  float totalValue[4];
  float totalProduct[10];
  float axis[4];  // the whole block's principal direction: where each subset's search starts
};

// g_subsetWeightByPixel[i][p]: 1 when pixel i lies in subset 1 of partition p, else 0;
// g_subsetCount[p]: how many pixels subset 1 of partition p holds.
alignas(64) float g_subsetWeightByPixel[16][64];
alignas(64) float g_subsetCount[64];

void ComputeMoments(const Pixels& px, int channels, const Params& params, Moments& m) {
  for (int c = 0; c < channels; ++c) {
    const float scale = std::sqrt(static_cast<float>(params.m_weights[c]));
    for (int i = 0; i < 16; ++i) m.value[c][i] = px[i][c] * scale;
  }
  int k = 0;
  for (int c = 0; c < channels; ++c)
    for (int d = c; d < channels; ++d, ++k)
      for (int i = 0; i < 16; ++i) m.product[k][i] = m.value[c][i] * m.value[d][i];
  const int terms = k;
  for (int c = 0; c < 4; ++c) m.totalValue[c] = 0;
  for (int t = 0; t < 10; ++t) m.totalProduct[t] = 0;
  for (int c = 0; c < channels; ++c)
    for (int i = 0; i < 16; ++i) m.totalValue[c] += m.value[c][i];
  for (int t = 0; t < terms; ++t)
    for (int i = 0; i < 16; ++i) m.totalProduct[t] += m.product[t][i];

  // The block's axis by plain power steps from its widest channel.
  float cov[4][4] = {};
  k = 0;
  for (int c = 0; c < channels; ++c)
    for (int d = c; d < channels; ++d, ++k)
      cov[c][d] = cov[d][c] = m.totalProduct[k] - m.totalValue[c] * m.totalValue[d] / 16;
  int widest = 0;
  for (int c = 1; c < channels; ++c)
    if (cov[c][c] > cov[widest][widest]) widest = c;
  for (int c = 0; c < 4; ++c) m.axis[c] = c == widest ? 1.0f : 0.0f;
  for (int iteration = 0; iteration < 4; ++iteration) {
    float next[4] = {}, length = 0;
    for (int c = 0; c < channels; ++c) {
      for (int d = 0; d < channels; ++d) next[c] += cov[c][d] * m.axis[d];
      length += next[c] * next[c];
    }
    if (length <= 0) break;
    length = std::sqrt(length);
    for (int c = 0; c < channels; ++c) m.axis[c] = next[c] / length;
  }
}

// What fitting each subset of every partition with one line would leave, from the subsets' sums
// alone: the spread less its largest eigenvalue, found by two power steps from the block's own
// direction (a lower bound that is close for a subset running the block's way). Written over all
// partitions at once, without branches, so the compiler runs the partitions side by side.
// Where the product of channels c and d sits among the pairwise products (c <= d or not).
template <int Channels>
constexpr int Term(int c, int d) {
  if (c > d) std::swap(c, d);
  return c * Channels - c * (c - 1) / 2 + (d - c);
}

template <int Channels>
void EstimatePartitions(const Moments& m, float estimate[64]) {
  constexpr int kTerms = Channels * (Channels + 1) / 2;
  alignas(64) float sum[2][Channels][64], product[2][kTerms][64];
  // Pixel by pixel over all partitions: long runs of multiply-adds the compiler vectorises.
  for (int c = 0; c < Channels; ++c) std::fill_n(sum[1][c], 64, 0.0f);
  for (int k = 0; k < kTerms; ++k) std::fill_n(product[1][k], 64, 0.0f);
  for (int i = 0; i < 16; ++i) {
    const float* in = g_subsetWeightByPixel[i];
    for (int c = 0; c < Channels; ++c) {
      const float x = m.value[c][i];
      for (int p = 0; p < 64; ++p) sum[1][c][p] += in[p] * x;
    }
    for (int k = 0; k < kTerms; ++k) {
      const float x = m.product[k][i];
      for (int p = 0; p < 64; ++p) product[1][k][p] += in[p] * x;
    }
  }
  for (int c = 0; c < Channels; ++c)
    for (int p = 0; p < 64; ++p) sum[0][c][p] = m.totalValue[c] - sum[1][c][p];
  for (int k = 0; k < kTerms; ++k)
    for (int p = 0; p < 64; ++p) product[0][k][p] = m.totalProduct[k] - product[1][k][p];

  for (int p = 0; p < 64; ++p) estimate[p] = 0;
  // Every step below is one loop over the 64 partitions, so each runs as vector arithmetic.
  alignas(64) float inverse[64], cov[kTerms][64], trace[64], scale[64], v[Channels][64], next[Channels][64];
  for (int subset = 0; subset < 2; ++subset) {
    for (int p = 0; p < 64; ++p) {
      const float n = subset ? g_subsetCount[p] : 16 - g_subsetCount[p];
      inverse[p] = n > 0 ? 1 / n : 0;
    }
    int k = 0;
    for (int c = 0; c < Channels; ++c)
      for (int d = c; d < Channels; ++d, ++k)
        for (int p = 0; p < 64; ++p)
          cov[k][p] = product[subset][k][p] - sum[subset][c][p] * sum[subset][d][p] * inverse[p];
    for (int p = 0; p < 64; ++p) trace[p] = 0;
    for (int c = 0; c < Channels; ++c)
      for (int p = 0; p < 64; ++p) trace[p] += cov[Term<Channels>(c, c)][p];
    for (int p = 0; p < 64; ++p) scale[p] = trace[p] > 0 ? 1 / trace[p] : 0;  // keeps the steps in range
    for (int c = 0; c < Channels; ++c) std::fill_n(v[c], 64, m.axis[c]);
    // Two power steps, then the Rayleigh quotient of the result.
    for (int step = 0; step < 3; ++step) {
      for (int c = 0; c < Channels; ++c) {
        std::fill_n(next[c], 64, 0.0f);
        for (int d = 0; d < Channels; ++d) {
          const float* entry = cov[Term<Channels>(c, d)];
          for (int p = 0; p < 64; ++p) next[c][p] += entry[p] * v[d][p];
        }
      }
      if (step == 2) break;
      for (int c = 0; c < Channels; ++c)
        for (int p = 0; p < 64; ++p) v[c][p] = next[c][p] * scale[p];
    }
    for (int p = 0; p < 64; ++p) {
      float vv = 0, vcv = 0;
      for (int c = 0; c < Channels; ++c) {
        vv += v[c][p] * v[c][p];
        vcv += v[c][p] * next[c][p];
      }
      const float largest = vv > 0 ? vcv / vv : 0;
      estimate[p] += std::max(0.0f, trace[p] - largest);
    }
  }
}

// The best partition of mode 1 or 7 for the block; its error, with the block in out.
uint64_t EncodeBestPartition(const Pixels& px, int mode, const Params& params, uint8_t out[16]) {
  const int partitions = static_cast<int>(std::clamp<uint32_t>(params.m_maxPartitions, 1, 64));
  const int channels = mode == 1 ? 3 : 4;
  int order[64];
  int tries = partitions;
  for (int p = 0; p < partitions; ++p) order[p] = p;
  if (params.m_mode17PartitionFilterbank && partitions > kPartitionCandidates) {
    Moments moments;
    ComputeMoments(px, channels, params, moments);
    float estimate[64];
    if (channels == 3)
      EstimatePartitions<3>(moments, estimate);
    else
      EstimatePartitions<4>(moments, estimate);
    std::partial_sort(order, order + kPartitionCandidates, order + partitions,
                      [&](int a, int b) { return estimate[a] < estimate[b]; });
    tries = kPartitionCandidates;
  }
  uint64_t best = UINT64_MAX;
  uint8_t trial[16];
  for (int k = 0; k < tries; ++k) {
    const uint64_t err = EncodeTwoSubsets(px, mode, order[k], params, trial);
    if (err < best) {
      best = err;
      std::memcpy(out, trial, 16);
    }
  }
  return best;
}

void BuildTables() {
  BuildQuantisationTables();
  BuildFastPathTables();
  for (int p = 0; p < 64; ++p)
    for (int i = 0; i < 16; ++i) {
      g_subset[p][i] = static_cast<uint8_t>(kPartitionMasks[p] >> i & 1);
      g_subsetWeightByPixel[i][p] = g_subset[p][i];
      g_subsetCount[p] += g_subset[p][i];
    }
}

}  // namespace

void Init() { std::call_once(g_initOnce, BuildTables); }

int PartitionSubset(int partition, int pixel) { return kPartitionMasks[partition & 63] >> (pixel & 15) & 1; }

int PartitionAnchor(int partition) { return kAnchor2[partition & 63]; }

uint64_t CompressBlock(uint8_t block[16], const uint8_t pixels[64], const Params& params) {
  Pixels px;
  bool opaque = true;
  for (int i = 0; i < 16; ++i) {
    for (int c = 0; c < 4; ++c) px[i][c] = pixels[i * 4 + c];
    opaque = opaque && px[i][3] == 255;
  }

  if (params.m_flatBlockFastPath) {
    // One colour, or two near ones, are settled from tables without searching.
    uint32_t colours[2], ofB = 0;
    int distinct = 1;
    std::memcpy(&colours[0], pixels, 4);
    for (int i = 1; i < 16 && distinct <= 2; ++i) {
      uint32_t c;
      std::memcpy(&c, pixels + i * 4, 4);
      if (c == colours[0]) continue;
      if (distinct == 1) colours[distinct++] = c;
      if (c == colours[1])
        ofB |= 1u << i;
      else
        distinct = 3;
    }
    if (distinct == 1) return EncodeOneColour(px[0], params, block);
    if (distinct == 2 && (params.m_modeMask & (1u << 5)) &&
        EncodeNearPairExactly(px[0], px[std::countr_zero(ofB)], ofB, block))
      return 0;
  }

  double bestScore = INFINITY;
  uint64_t bestError = UINT64_MAX;
  uint8_t trial[16];
  auto consider = [&](uint64_t error, float weight) {
    const double score = static_cast<double>(error) * weight;
    if (score < bestScore) {
      bestScore = score;
      bestError = error;
      std::memcpy(block, trial, 16);
    }
  };

  const uint32_t mask = params.m_modeMask;
  const bool anyOfOurs = (mask & ((1u << 1) | (1u << 5) | (1u << 6) | (1u << 7))) != 0;
  if ((mask & (1u << 6)) || !anyOfOurs) consider(EncodeMode6(px, params, trial), params.m_mode6ErrorWeight);
  if (bestError == 0) return 0;
  if (opaque) {
    if (mask & (1u << 1)) consider(EncodeBestPartition(px, 1, params, trial), params.m_mode1ErrorWeight);
  } else {
    if (mask & (1u << 5))
      for (int rotation = 0; rotation < 4; ++rotation)
        consider(EncodeMode5(px, rotation, params, trial), params.m_mode5ErrorWeight);
    if (mask & (1u << 7)) consider(EncodeBestPartition(px, 7, params, trial), params.m_mode7ErrorWeight);
  }
  if (bestError == UINT64_MAX) consider(EncodeMode6(px, params, trial), 1.0f);  // the mask left no mode for this block
  return bestError;
}

}  // namespace qs::bc7
