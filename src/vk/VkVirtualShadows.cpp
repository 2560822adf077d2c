// The virtual shadow maps' CPU side: pure bookkeeping over page keys, windows and caster spheres.
#include "vk/VkVirtualShadows.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <glm/geometric.hpp>

namespace qs {
namespace {

// Decides which shadow pages exist, which physical page holds each, and which must be drawn again
// this frame. BeginFrame advances the frame number that page ages are measured by, then either
// TurnOff or Update runs. Update settles the sun's axes, moves the windows, turns the slot's marks
// into used or pending pages, compares casters with last frame's, allocates and builds the draw
// list; each step reads what the ones before it left. FillTable comes after, since it writes out
// the resulting windows and resident pages.
constexpr uint64_t kField = 0x3FFFFFFFull;

// The remainder of a negative number is negative in C++, so 32 is added back: -5 gives 27, not -5.
int32_t Mod32(int64_t v) { return int32_t(((v % 32) + 32) % 32); }

int32_t SignExtend30(uint64_t v) {
  int64_t s = int64_t(v & kField);
  // Bit 29 is the sign: 0x3FFFFFFF less 0x40000000 is -1.
  if (s & 0x20000000) s -= 0x40000000;
  return int32_t(s);
}

}  // namespace

// Negative columns and rows keep their low 30 bits. Levels 0 to 9 never fill the top four bits, so
// no real key equals kVsmFreeKey.
uint64_t VsmKey(int level, int32_t column, int32_t row) {
  return (uint64_t(level & 15) << 60) | ((uint64_t(uint32_t(column)) & kField) << 30) |
         (uint64_t(uint32_t(row)) & kField);
}
int VsmKeyLevel(uint64_t key) { return int(key >> 60); }
int32_t VsmKeyColumn(uint64_t key) { return SignExtend30(key >> 30); }
int32_t VsmKeyRow(uint64_t key) { return SignExtend30(key); }
float VsmPageSize(int level) { return 0.5f * float(1u << level); }

uint32_t VsmPoolSize(const char* poolSwitch, uint32_t maxImage2D, float maxViewportBound) {
  long wanted = poolSwitch ? std::strtol(poolSwitch, nullptr, 10) : 0;
  // Unset, non-numeric or below 1024 means 8192. The cap keeps the cast to 32 bits from losing
  // bits.
  uint32_t n = wanted >= 1024 ? uint32_t(std::min<long>(wanted, 1L << 30)) : 8192u;
  // Rounds down to whole pages: 5000 becomes 39 x 128 = 4992.
  n = std::min(n, maxImage2D) / kVsmPage * kVsmPage;
  // a page is drawn through a 4096-wide viewport that may reach that far past the pool
  while (n > kVsmPage && maxViewportBound < float(n + kVsmTexels)) n -= kVsmPage;
  return n;
}

void VirtualShadowMaps::BeginFrame() {
  drawList.clear();
  frame += 1;
  onThisFrame = false;
}

bool VirtualShadowMaps::TurnOff(int slot) {
  const bool wasOn = active;
  active = false;
  // The live generation starts at 1 and goes up, so 0 makes ReadMarks ignore this slot until an
  // Update stamps it again.
  slots[slot & 1].generation = 0;
  return wasOn;
}

void VirtualShadowMaps::CreatePages(uint32_t size) {
  poolSize = size;
  perRow = size / kVsmPage;
  const uint32_t count = perRow * perRow;
  pageKeys.assign(count, kVsmFreeKey);
  lastUsed.assign(count, 0);
  freePages.clear();
  for (uint32_t p = count; p-- > 0;) freePages.push_back(p);
  resident.clear();
  pending.clear();
  created = true;
  // Forces the next UpdateSunSpace to reset, which also moves the generation past any earlier
  // marks.
  sunValid = false;
}

bool VirtualShadowMaps::UpdateSunSpace(const glm::vec3& direction, const glm::vec3& camera) {
  const glm::dvec3 d = glm::normalize(glm::dvec3(direction));
  // Near vertical light would make the cross product with the Y axis almost zero, so Z takes over.
  const glm::dvec3 up = std::abs(d.y) > 0.99 ? glm::dvec3(0, 0, 1) : glm::dvec3(0, 1, 0);
  const glm::dvec3 r = glm::normalize(glm::cross(up, d));
  const glm::dvec3 u = glm::cross(d, r);
  // the depth origin moves in steps of 2048 m, so small moves along the light keep every page
  const float z = float(std::round(glm::dot(d, glm::dvec3(camera)) / 2048.0) * 2048.0 - 8192.0);
  // The dot product allows about 0.1 degree. It is measured from the stored D, which small turns
  // leave alone, so a slow turn adds up until it resets.
  if (sunValid && glm::dot(d, glm::dvec3(D)) >= 0.9999985 && z == zMin) return false;
  // ReleasePage erases from resident, so the pages are copied out before the loop that releases
  // them.
  std::vector<uint32_t> pages;
  pages.reserve(resident.size());
  for (const auto& [key, page] : resident) pages.push_back(page);
  for (uint32_t page : pages) ReleasePage(page);
  pending.clear();
  casters.clear();
  R = glm::vec3(r), U = glm::vec3(u), D = glm::vec3(d);
  zMin = z;
  sunValid = true;
  generation += 1;
  return true;
}

void VirtualShadowMaps::UpdateWindows(const glm::vec3& camera) {
  const double a = glm::dot(glm::dvec3(R), glm::dvec3(camera)), b = glm::dot(glm::dvec3(U), glm::dvec3(camera));
  for (int l = 0; l < kVsmLevels; ++l) {
    const double s = VsmPageSize(l);
    // Puts the camera's page at index 16 of 32. At level 0 a position of 3.2 m is page 6, so the
    // window runs from -10 to 21.
    windows[size_t(l)] = {int32_t(std::floor(a / s)) - 16, int32_t(std::floor(b / s)) - 16};
  }
}

bool VirtualShadowMaps::InWindow(uint64_t key) const {
  const int l = VsmKeyLevel(key);
  // The key has four level bits, so values 10 to 15 could otherwise index past windows.
  if (l >= kVsmLevels) return false;
  const glm::ivec2 w = windows[size_t(l)];
  const int32_t c = VsmKeyColumn(key), r = VsmKeyRow(key);
  return c >= w.x && c < w.x + int32_t(kVsmPages) && r >= w.y && r < w.y + int32_t(kVsmPages);
}

uint32_t VirtualShadowMaps::ReadMarks(int slot, const uint32_t* words) {
  const SlotState& s = slots[slot & 1];
  // After a reset the same page numbers mean other places in the world, so older marks are
  // dropped.
  if (!words || s.generation != generation) return 0;  // nothing marked, or marked before a reset
  uint32_t count = 0;
  for (uint32_t w = 0; w < kVsmRequestWords; ++w) {
    for (uint32_t bits = words[w]; bits; bits &= bits - 1) {
      // Each level has 32 x 32 = 1024 bits: the column in the low five, then the row, then the
      // level.
      const uint32_t bit = w * 32 + uint32_t(__builtin_ctz(bits));
      const int level = int(bit / 1024);
      const glm::ivec2 first = s.windows[size_t(level)];
      // the world page of the marking window that owns this slot
      const int32_t column = first.x + Mod32(int64_t(bit & 31) - first.x);
      const int32_t row = first.y + Mod32(int64_t((bit >> 5) & 31) - first.y);
      ++count;
      const uint64_t key = VsmKey(level, column, row);
      auto found = resident.find(key);
      if (found != resident.end())
        lastUsed[found->second] = frame;
      else if (InWindow(key))
        pending.insert(key);
    }
  }
  return count;
}

// Depth along the light is left out, as a caster can shadow anything further along its page. At
// level 0, a = 0.2 with radius 1 covers columns -2 to 2.
void VirtualShadowMaps::InvalidateSphere(const glm::vec3& centre, float radius) {
  const float a = glm::dot(R, centre), b = glm::dot(U, centre);
  for (int l = 0; l < kVsmLevels; ++l) {
    const float s = VsmPageSize(l);
    const glm::ivec2 w = windows[size_t(l)];
    const int32_t c0 = std::max(w.x, int32_t(std::floor((a - radius) / s)));
    const int32_t c1 = std::min(w.x + 31, int32_t(std::floor((a + radius) / s)));
    const int32_t r0 = std::max(w.y, int32_t(std::floor((b - radius) / s)));
    const int32_t r1 = std::min(w.y + 31, int32_t(std::floor((b + radius) / s)));
    for (int32_t c = c0; c <= c1; ++c)
      for (int32_t r = r0; r <= r1; ++r) {
        auto found = resident.find(VsmKey(l, c, r));
        if (found != resident.end()) redraw.insert(found->second);
      }
  }
}

void VirtualShadowMaps::TrackCaster(uint64_t key, const glm::vec3& centre, float radius, bool moving) {
  auto found = m_newCasters.find(key);
  if (found != m_newCasters.end()) {
    // one caster's boxes merged
    Sphere& s = found->second.sphere;
    // The first box's centre stays and the radius grows to reach the new one: radius 2 and a box
    // of radius 1 lying 5 away give 6.
    s.radius = std::max(s.radius, glm::length(centre - s.centre) + radius);
    found->second.moving = found->second.moving || moving;
    return;
  }
  m_newCasters.emplace(key, NewCaster{{centre, radius}, moving});
}

void VirtualShadowMaps::TrackCasters(const std::vector<VsmCaster>& list) {
  m_newCasters.clear();
  // Must come before Allocate, which adds its new pages to the same set.
  redraw.clear();
  for (const VsmCaster& c : list) TrackCaster(c.key, c.centre, c.radius, c.moving);
  // compared once merged, so a still caster of several boxes matches last frame's merged sphere
  std::unordered_map<uint64_t, Sphere> next;
  for (const auto& [key, entry] : m_newCasters) {
    const Sphere& now = entry.sphere;
    next.emplace(key, now);
    auto old = casters.find(key);
    if (old == casters.end()) {
      InvalidateSphere(now.centre, now.radius);
      continue;
    }
    // A moving caster is redrawn even if its sphere is unchanged. The old sphere is included to
    // clear the shadow it left behind.
    if (entry.moving || now.centre != old->second.centre || now.radius != old->second.radius) {
      InvalidateSphere(now.centre, now.radius);
      InvalidateSphere(old->second.centre, old->second.radius);
    }
    casters.erase(old);
  }
  // Matched casters were erased above, so those left are gone and their shadows must be drawn out.
  for (const auto& [key, gone] : casters) InvalidateSphere(gone.centre, gone.radius);
  casters.swap(next);
  m_newCasters.clear();
}

void VirtualShadowMaps::ReleasePage(uint32_t page) {
  // The free-key test keeps a page from entering the free stack twice.
  if (page >= pageKeys.size() || pageKeys[page] == kVsmFreeKey) return;
  resident.erase(pageKeys[page]);
  pageKeys[page] = kVsmFreeKey;
  freePages.push_back(page);
}

void VirtualShadowMaps::Allocate() {
  std::vector<uint64_t> wanted;
  for (auto it = pending.begin(); it != pending.end();) {
    if (InWindow(*it) && !resident.count(*it)) {
      wanted.push_back(*it);
      ++it;
    } else {
      it = pending.erase(it);
    }
  }
  // coarse levels first, so the picture gets a shadow quickly
  std::sort(wanted.begin(), wanted.end(), [](uint64_t a, uint64_t b) {
    return VsmKeyLevel(a) != VsmKeyLevel(b) ? VsmKeyLevel(a) > VsmKeyLevel(b) : a < b;
  });
  std::vector<uint32_t> candidates;
  bool candidatesBuilt = false;
  uint32_t made = 0;
  for (uint64_t key : wanted) {
    // Keys not reached stay in pending and are tried again next frame.
    if (made == kVsmMaxAllocations) break;
    if (freePages.empty()) {
      if (!candidatesBuilt) {
        for (const auto& [k, page] : resident)
          if (lastUsed[page] + kVsmEvictAge < frame && !redraw.count(page)) candidates.push_back(page);
        std::sort(candidates.begin(), candidates.end(), [this](uint32_t a, uint32_t b) {
          // Most recent first, so pop_back takes the page unused for longest.
          return lastUsed[a] != lastUsed[b] ? lastUsed[a] > lastUsed[b] : a < b;
        });
        candidatesBuilt = true;
      }
      if (candidates.empty()) break;
      ReleasePage(candidates.back());
      candidates.pop_back();
    }
    const uint32_t page = freePages.back();
    freePages.pop_back();
    pageKeys[page] = key;
    lastUsed[page] = frame;
    resident[key] = page;
    pending.erase(key);
    // A new page still holds whatever depth was there before, so it has to be drawn.
    redraw.insert(page);
    ++made;
  }
}

void VirtualShadowMaps::BuildDrawList() {
  drawList.clear();
  std::vector<uint32_t> leaving;
  for (uint32_t page : redraw) {
    const uint64_t key = pageKeys[page];
    if (key == kVsmFreeKey) continue;
    if (!InWindow(key)) {
      leaving.push_back(page);
      continue;
    }
    const int l = VsmKeyLevel(key);
    // Column and row are relative to the window, 0 to 31.
    drawList.push_back({page, uint32_t(l), VsmKeyColumn(key) - windows[size_t(l)].x,
                        VsmKeyRow(key) - windows[size_t(l)].y});
  }
  for (uint32_t page : leaving) ReleasePage(page);
  // redraw is unordered; sorting groups the pages by level and fixes their order.
  std::sort(drawList.begin(), drawList.end(), [](const VsmPageDraw& a, const VsmPageDraw& b) {
    return a.level != b.level ? a.level < b.level : a.page < b.page;
  });
}

glm::mat4 VirtualShadowMaps::LevelMatrix(int level) const {
  const float s = VsmPageSize(level);
  const float size = kVsmLevel0 * float(1u << level);
  const float wx = float(windows[size_t(level)].x) * s, wy = float(windows[size_t(level)].y) * s;
  glm::mat4 m(0.0f);
  for (int k = 0; k < 3; ++k) {
    m[k][0] = 2.0f * R[k] / size;
    // Y is flipped: the window's lowest row edge maps to +1 and its far edge to -1, while X runs
    // from -1 to +1.
    m[k][1] = -2.0f * U[k] / size;
    m[k][2] = 2.0f * D[k] / kVsmDepthRange;
  }
  m[3][0] = -2.0f * wx / size - 1.0f;
  m[3][1] = 1.0f + 2.0f * wy / size;
  m[3][2] = -2.0f * zMin / kVsmDepthRange - 1.0f;
  m[3][3] = 1.0f;
  return m;
}

VsmCounts VirtualShadowMaps::Update(const VsmFrame& f) {
  UpdateSunSpace(f.sunDirection, f.camera);
  UpdateWindows(f.camera);
  VsmCounts counts;
  counts.requested = ReadMarks(f.slot, f.marks);
  // this slot's marks will be made with these windows
  slots[f.slot & 1].generation = generation;
  slots[f.slot & 1].windows = windows;
  TrackCasters(f.casters);
  Allocate();
  BuildDrawList();
  for (int l = 0; l < kVsmLevels; ++l) levels[size_t(l)] = LevelMatrix(l);
  active = true;
  counts.pages = uint32_t(resident.size());
  counts.drawn = uint32_t(drawList.size());
  counts.waiting = uint32_t(pending.size());
  return counts;
}

void VirtualShadowMaps::FillTable(const VsmFrame& f, float* t) const {
  std::fill(t, t + kVsmTableWidth * kVsmTableHeight, 0.0f);
  const float row0[19] = {2.0f, R.x, R.y, R.z, U.x, U.y, U.z, D.x, D.y, D.z, kVsmLevel0, float(kVsmLevels), zMin,
                          1.0f / kVsmDepthRange, f.pixel, f.ortho ? 1.0f : 0.0f, float(perRow), f.maxDistance, f.bias};
  std::copy(row0, row0 + 19, t);
  // The second table row holds each level's window corner in metres, two values a level.
  for (int l = 0; l < kVsmLevels; ++l) {
    t[kVsmTableWidth + 2 * l] = float(windows[size_t(l)].x) * VsmPageSize(l);
    t[kVsmTableWidth + 2 * l + 1] = float(windows[size_t(l)].y) * VsmPageSize(l);
  }
  for (const auto& [key, page] : resident) {
    // A page outside the window shares its wrapped texel with one inside: columns -12 and 20 both
    // land on 20.
    if (!InWindow(key)) continue;
    const int l = VsmKeyLevel(key);
    const uint32_t x = uint32_t(Mod32(VsmKeyColumn(key))), y = uint32_t(Mod32(VsmKeyRow(key)));
    // Two header rows, then 32 rows a level. Page numbers are stored plus one, so 0 means no page.
    t[(2 + 32 * uint32_t(l) + y) * kVsmTableWidth + x] = float(page + 1);
  }
}

void VirtualShadowMaps::Reset() { *this = VirtualShadowMaps{}; }

}  // namespace qs
