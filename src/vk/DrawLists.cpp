// The pure rules of the frame lists: planes, bounds, sorts, runs, lamp lists and texture levels.
#include "vk/DrawLists.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include <glm/geometric.hpp>

#include "render/Material.h"

namespace qs::vk {

// Computes what the frame lists need before recording: culling planes, world bounds, draw order,
// instanced runs, lamp bytes and texture levels. The sorts work on whole DrawRecord lists, and
// RunLength counts only neighbouring records, so it relies on the opaque order to bring equal
// draws together. The sphere tests and the lamp lists work on a centre and a radius, the form
// TransformBox produces. State outlives a call in two places: an OpaqueSorter's remembered keys
// and order, and the sRGB tables built on first use.
bool TakesCoarseRate(const Material* m) {
  return !m || (m->metallic <= 0.5f && m->roughness >= 0.3f && !m->mirror && m->transmission <= 0.0f);
}

Planes FrustumPlanes(const glm::mat4& m) {
  // glm indexes a matrix as column then row, so one row is gathered across the four columns.
  auto row = [&](int r) { return glm::vec4(m[0][r], m[1][r], m[2][r], m[3][r]); };
  const glm::vec4 r0 = row(0), r1 = row(1), r2 = row(2), r3 = row(3);
  // A point is inside when -w <= x <= w and so on, so x >= -w turns into a plane made of the w row
  // plus the x row.
  Planes planes = {r3 + r0, r3 - r0, r3 + r1, r3 - r1, r3 + r2, r3 - r2};
  for (glm::vec4& p : planes) {
    float length = glm::length(glm::vec3(p));
    // Scaling w along with the normal makes the plane equation yield a distance, which
    // OutsidePlane compares with the radius. A zero normal is left alone to avoid dividing by
    // zero.
    if (length > 0.0f) p /= length;
  }
  return planes;
}

bool SphereInPlanes(const Planes& planes, int count, const glm::vec3& centre, float radius) {
  for (int i = 0; i < count && i < 6; ++i)
    if (OutsidePlane(planes[i], centre, radius)) return false;
  return true;
}

WorldBounds TransformBox(const glm::vec3& boxMin, const glm::vec3& boxMax, const glm::mat4& world) {
  WorldBounds out;
  if (boxMin.x > boxMax.x || boxMin.y > boxMax.y || boxMin.z > boxMax.z) {
    out.centre = glm::vec3(world[3]);
    return out;
  }
  const glm::vec3 centre = (boxMin + boxMax) * 0.5f;
  const glm::vec3 half = (boxMax - boxMin) * 0.5f;
  out.centre = glm::vec3(world * glm::vec4(centre, 1.0f));
  // Taking absolute columns gives the axis-aligned half size of the turned box. Half sizes (1, 2,
  // 3) turned 90 degrees about z become (2, 1, 3), and the radius is then sqrt(14), about 3.74.
  out.halfExtents = glm::abs(glm::vec3(world[0])) * half.x + glm::abs(glm::vec3(world[1])) * half.y +
                    glm::abs(glm::vec3(world[2])) * half.z;
  out.radius = glm::length(out.halfExtents);
  return out;
}

void SortOpaque(std::vector<DrawRecord>& records) {
  OpaqueSorter sorter;
  sorter.Sort(records);
}

void OpaqueSorter::Sort(std::vector<DrawRecord>& records) {
  // Flipping the sign bit keeps signed order in unsigned keys: -1 becomes 0x7FFFFFFF and 0 becomes
  // 0x80000000.
  auto order = [](int32_t v) { return uint64_t(uint32_t(v) ^ 0x80000000u); };
  const size_t n = records.size();
  bool same = m_last.size() == n;
  if (!same) m_last.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const DrawRecord& d = records[i];
    // The most significant field sits in the highest bits, so comparing a, b and c in turn
    // compares the fields in order. The mirrored flag and the morph record aren't in the key, so
    // RunLength has to test them itself.
    const Key k{(uint64_t(d.jointBase >= 0) << 32) | order(d.material),
                (order(d.baseVertex) << 32) | order(d.firstIndex), (order(d.indexCount) << 1) | uint64_t(d.doubleSided),
                uint32_t(i)};
    if (same && (k.a != m_last[i].a || k.b != m_last[i].b || k.c != m_last[i].c)) same = false;
    m_last[i] = k;
  }
  if (!same) {
    // the original position breaks ties, so equal draws keep their order
    std::vector<Key> keys = m_last;
    // A copy is sorted because m_last must stay in list order for the next call's comparison.
    std::sort(keys.begin(), keys.end(), [](const Key& x, const Key& y) {
      if (x.a != y.a) return x.a < y.a;
      if (x.b != y.b) return x.b < y.b;
      if (x.c != y.c) return x.c < y.c;
      return x.index < y.index;
    });
    m_order.resize(n);
    for (size_t i = 0; i < n; ++i) m_order[i] = keys[i].index;
  }
  m_sorted.resize(n);
  // The records themselves are copied afresh even when the order is reused, so changed distances
  // and bounds still come through.
  for (size_t i = 0; i < n; ++i) m_sorted[i] = records[m_order[i]];
  records.swap(m_sorted);
}

void SortBlended(std::vector<DrawRecord>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const DrawRecord& a, const DrawRecord& b) { return a.distance > b.distance; });
}

size_t RunLength(const std::vector<DrawRecord>& records, size_t first) {
  if (first >= records.size()) return 0;
  const DrawRecord& d = records[first];
  size_t end = first + 1;
  // A skinned or morphed draw is a run of its own, and the loop below also stops in front of one.
  if (d.jointBase >= 0 || d.morphRecord >= 0) return 1;
  while (end < records.size()) {
    const DrawRecord& n = records[end];
    if (n.jointBase >= 0 || n.morphRecord >= 0 || n.material != d.material || n.firstIndex != d.firstIndex ||
        n.indexCount != d.indexCount || n.baseVertex != d.baseVertex || n.doubleSided != d.doubleSided ||
        n.mirrored != d.mirrored)
      break;
    ++end;
  }
  return end - first;
}

std::array<uint32_t, 2> VertexLampList(const DrawRecord* run, size_t count, const std::vector<LampSphere>& lamps) {
  const std::array<uint32_t, 2> all = {0xFFFFFFFEu, 0xFFFFFFFFu};
  // With at most 254 lamps the highest index is 253, which leaves 0xFE free to mark "every lamp"
  // and 0xFF an empty slot.
  if (lamps.size() >= 255) return all;
  uint8_t bytes[8];
  std::fill(std::begin(bytes), std::end(bytes), uint8_t(0xFF));
  int found = 0;
  for (size_t l = 0; l < lamps.size(); ++l) {
    bool reaches = false;
    for (size_t i = 0; i < count && !reaches; ++i)
      reaches = glm::distance(run[i].centre, lamps[l].position) < lamps[l].radius + run[i].radius;
    if (!reaches) continue;
    // Eight lamps still fit; a ninth that reaches the run switches to the "every lamp" value.
    if (found == 8) return all;
    bytes[found++] = static_cast<uint8_t>(l);
  }
  std::array<uint32_t, 2> out{};
  // The first lamp takes the lowest byte: lamps 3 and 7 give 0xFFFF0703 and 0xFFFFFFFF.
  for (int i = 0; i < 8; ++i) out[i / 4] |= uint32_t(bytes[i]) << (8 * (i % 4));
  return out;
}

int ChooseLod(const std::vector<float>& thresholds, float fraction) {
  int taken = -1;
  for (size_t k = 0; k < thresholds.size(); ++k) {
    // Thresholds are expected to fall: with 0.5, 0.2, 0.05 a fraction of 0.1 passes two and gives
    // 1.
    if (!(fraction < thresholds[k])) break;
    taken = static_cast<int>(k);
  }
  return taken;
}

int32_t LowestStreamedLevel(const StreamState& s) {
  int32_t lowest = 0;
  for (int32_t k = 0; k < s.mipCount && k < 31; ++k)
    if ((s.size >> k) >= 32) lowest = k;
  return lowest;
}

int32_t StreamedMip(const StreamState& s) {
  if (s.demand >= 1e8f) return 0;
  const int32_t lowest = LowestStreamedLevel(s);
  // The logarithm counts halvings, and rounding down keeps the level at or above the demand: size
  // 2048 with demand 500 gives 2, which is 512 texels. A zero demand becomes 1e-6 and ends at the
  // lowest streamed level.
  const double level = std::floor(std::log2(double(s.size) / std::max(double(s.demand), 1e-6)));
  return static_cast<int32_t>(std::clamp(level, 0.0, double(lowest)));
}

int32_t FirstSightLevel(int32_t size, int32_t mipCount) {
  int32_t first = 0;
  while ((size >> first) > 256 && (size >> (first + 1)) >= 32 && first + 1 < mipCount) ++first;
  return first;
}

namespace {

struct HalvingTables {
  float toLinear[256];
  uint8_t toSrgb[4096];
  HalvingTables() {
    for (int c = 0; c < 256; ++c) {
      double v = c / 255.0;
      toLinear[c] = static_cast<float>(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
    }
    for (int i = 0; i < 4096; ++i) {
      double v = i / 4095.0;
      double s = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
      toSrgb[i] = static_cast<uint8_t>(std::clamp(std::lround(s * 255.0), 0L, 255L));
    }
  }
};

const HalvingTables& Tables() {
  static const HalvingTables tables;  // built once, on first use
  return tables;
}

}  // namespace

float SrgbByteToLinear(uint8_t value) { return Tables().toLinear[value]; }
uint8_t LinearStepToSrgbByte(int32_t step) { return Tables().toSrgb[std::clamp(step, 0, 4095)]; }

std::vector<uint8_t> HalveRgba8(const std::vector<uint8_t>& pixels, int32_t width, int32_t height, bool srgb) {
  const int32_t w = std::max(width / 2, 1), h = std::max(height / 2, 1);
  std::vector<uint8_t> out(size_t(w) * h * 4);
  // Too few pixels give a zero-filled image of the halved size, not an empty vector.
  if (pixels.size() < size_t(width) * height * 4 || width < 1 || height < 1) return out;
  const HalvingTables& t = Tables();
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      // The clamp matters for a side of 1, where both samples read the same texel.
      const int32_t xs[2] = {std::min(2 * x, width - 1), std::min(2 * x + 1, width - 1)};
      const int32_t ys[2] = {std::min(2 * y, height - 1), std::min(2 * y + 1, height - 1)};
      const uint8_t* p[4] = {&pixels[(size_t(ys[0]) * width + xs[0]) * 4], &pixels[(size_t(ys[0]) * width + xs[1]) * 4],
                             &pixels[(size_t(ys[1]) * width + xs[0]) * 4], &pixels[(size_t(ys[1]) * width + xs[1]) * 4]};
      uint8_t* o = &out[(size_t(y) * w + x) * 4];
      for (int c = 0; c < 4; ++c) {
        if (srgb && c < 3) {
          float mean = (t.toLinear[p[0][c]] + t.toLinear[p[1][c]] + t.toLinear[p[2][c]] + t.toLinear[p[3][c]]) / 4.0f;
          // Two black and two white texels average to 0.5, step 2048 and byte 188; the plain byte
          // average below would give 128. Alpha takes that plain path even for sRGB.
          int32_t step = static_cast<int32_t>(mean * 4095.0f + 0.5f);
          o[c] = t.toSrgb[std::clamp(step, 0, 4095)];
        } else {
          o[c] = static_cast<uint8_t>((p[0][c] + p[1][c] + p[2][c] + p[3][c] + 2) / 4);
        }
      }
    }
  }
  return out;
}

}  // namespace qs::vk
