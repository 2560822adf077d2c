// The BC7 bit layouts of the modes we write: mode 6, the two-subset modes 1 and 7, and mode 5.
#include <cstring>

#include "scene/Bc7Format.h"

namespace qs::bc7::detail {
namespace {

// Lays a fitted block out as 16 bytes, filling them from bit 0 of byte 0 upward with each field's
// low bit first. The three writers share this class, and each puts its mode's fields in a fixed
// order: mode, partition or rotation, endpoints, p-bits, indices. The constructor clears the block
// because Put can only set bits. The widths in each writer must add up to 128, since Put doesn't
// check its position.
class BitWriter {
 public:
  explicit BitWriter(uint8_t* out) : m_out(out) { std::memset(out, 0, 16); }
  void Put(uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i, ++m_position)
      if (value >> i & 1u) m_out[m_position >> 3] |= static_cast<uint8_t>(1u << (m_position & 7));
  }

 private:
  uint8_t* m_out;
  int m_position = 0;
};

}  // namespace

void WriteMode6(const SubsetFit& fit, uint8_t out[16]) {
  BitWriter w(out);
  w.Put(1u << 6, 7);
  for (int c = 0; c < 4; ++c) {
    w.Put(fit.q[0][c], 7);
    w.Put(fit.q[1][c], 7);
  }
  w.Put(fit.p[0], 1);
  w.Put(fit.p[1], 1);
  for (int i = 0; i < 16; ++i) w.Put(fit.index[i], i == 0 ? 3 : 4);
}

void WriteTwoSubsets(int mode, int partition, const SubsetFit fits[2], const int slot[16], uint8_t out[16]) {
  const Format f = mode == 1 ? kMode1 : kMode7;
  BitWriter w(out);
  w.Put(1u << mode, mode + 1);
  w.Put(partition, 6);
  for (int c = 0; c < f.channels; ++c)
    for (int s = 0; s < 2; ++s) {
      w.Put(fits[s].q[0][c], f.bits);
      w.Put(fits[s].q[1][c], f.bits);
    }
  // Mode 1 stores one p-bit for both endpoints of a subset, so p[1] is dropped here and must equal
  // p[0].
  if (mode == 1) {
    w.Put(fits[0].p[0], 1);
    w.Put(fits[1].p[0], 1);
  } else {
    for (int s = 0; s < 2; ++s) {
      w.Put(fits[s].p[0], 1);
      w.Put(fits[s].p[1], 1);
    }
  }
  for (int i = 0; i < 16; ++i) {
    // Each subset has one anchor, so mode 1 spends 14 * 3 + 2 * 2 = 46 bits on indices.
    const bool anchor = i == 0 || i == kAnchor2[partition];
    w.Put(fits[g_subset[partition][i]].index[slot[i]], f.indexBits - (anchor ? 1 : 0));
  }
}

void WriteMode5(int rotation, const SubsetFit& c, const SubsetFit& a, uint8_t out[16]) {
  BitWriter w(out);
  w.Put(1u << 5, 6);
  w.Put(rotation, 2);
  for (int ch = 0; ch < 3; ++ch) {
    w.Put(c.q[0][ch], 7);
    w.Put(c.q[1][ch], 7);
  }
  w.Put(a.q[0][0], 8);
  w.Put(a.q[1][0], 8);
  for (int i = 0; i < 16; ++i) w.Put(c.index[i], i == 0 ? 1 : 2);
  for (int i = 0; i < 16; ++i) w.Put(a.index[i], i == 0 ? 1 : 2);
}

}  // namespace qs::bc7::detail
