// The virtual shadow maps' CPU side with a fake frame and no device: page keys and windows, the
// marks' read-back, resets of the sun's space, allocation and eviction, caster tracking, the page
// table's texels and the pool's size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/trigonometric.hpp>

#include "vk/VkVirtualShadows.h"

namespace qs::vk::test {
namespace {

// C++'s % keeps the sign, so -17 % 32 is -17; adding 32 and taking the remainder again gives 15. A
// window is 32 pages wide, so no two of its columns or rows fold to the same value, while pages 32
// apart do.
int32_t Mod32(int32_t v) { return ((v % 32) + 32) % 32; }

// A sun straight down: R = +x, U = +z, so a point's page is easy to name.
class VirtualShadowsTest : public ::testing::Test {
 protected:
  // A pool 2048 wide holds 16 pages of 128 a side, 256 in all.
  void SetUp() override { v.CreatePages(2048); }

  // One enabled frame in slot (frame number mod 2), reading the given marks.
  VsmCounts Frame(const std::vector<uint32_t>& marks, const std::vector<VsmCaster>& casters = {}) {
    // BeginFrame has to come first: it moves v.frame on, and the slot is taken from the new
    // number. Frame sets only the slot, camera, sun, marks and casters, so a test's other settings
    // in `frame` last from call to call.
    v.BeginFrame();
    frame.slot = int(v.frame & 1);
    frame.camera = camera;
    frame.sunDirection = sun;
    frame.marks = marks.empty() ? nullptr : marks.data();
    frame.casters = casters;
    return v.Update(frame);
  }
  // Two frames, so both slots have stored the windows their marks will be read with.
  void Prime() {
    Frame({});
    Frame({});
  }
  // The marks the GPU would make for these pages with the windows the slot stored.
  std::vector<uint32_t> MarksFor(int slot, const std::vector<uint64_t>& keys) const {
    // One bit per page: 1024 bits a level, 32 a row. For the camera's level 3 page, column 0 and
    // row -2, the row folds to 30, the bit is 3 * 1024 + 30 * 32 + 0 = 4032, and so bit 0 of word
    // 126 is set.
    std::vector<uint32_t> words(kVsmRequestWords, 0u);
    for (uint64_t key : keys) {
      const uint32_t bit = uint32_t(VsmKeyLevel(key)) * 1024 + uint32_t(Mod32(VsmKeyRow(key))) * 32 +
                           uint32_t(Mod32(VsmKeyColumn(key)));
      words[bit >> 5] |= 1u << (bit & 31);
    }
    (void)slot;
    return words;
  }
  // Frames until the marks of `keys` have come back through the two slots and been served.
  void Request(const std::vector<uint64_t>& keys, int frames = 1) {
    // v.frame + 1 is the number the coming Frame will have, so its low bit names the slot whose
    // marks are read. Both slots must have stored windows before this, which is what Prime is for.
    for (int i = 0; i < frames; ++i) Frame(MarksFor(int((v.frame + 1) & 1), keys));
  }
  // floor, not a cast, since the camera's z is negative: -7.9 / 0.5 = -15.8 is row -16, where
  // truncation would give -15. x and z serve as column and row only because the sun points
  // straight down. dc and dr are offsets in pages.
  uint64_t CameraPage(int level, int dc = 0, int dr = 0) const {
    const float s = VsmPageSize(level);
    return VsmKey(level, int32_t(std::floor(camera.x / s)) + dc, int32_t(std::floor(camera.z / s)) + dr);
  }
  bool Resident(uint64_t key) const { return v.resident.count(key) > 0; }

  VirtualShadowMaps v;
  VsmFrame frame;
  glm::vec3 camera{3.2f, 10.0f, -7.9f};
  glm::vec3 sun{0.0f, -1.0f, 0.0f};
};

TEST_F(VirtualShadowsTest, KeysHoldLevelColumnAndRowAndWindowsSurroundTheCamera) {
  struct Case {
    int level;
    int32_t column, row;
  };
  // The largest values are the two ends of a signed 30-bit number. Two of those and a level up to
  // 15 just fill 64 bits, so each field has to come back with its sign and without touching its
  // neighbour.
  for (const Case& c : {Case{0, 0, 0}, Case{9, -1, 5}, Case{3, -536870912, 536870911}, Case{15, 12345, -54321}}) {
    const uint64_t key = VsmKey(c.level, c.column, c.row);
    EXPECT_EQ(VsmKeyLevel(key), c.level);
    EXPECT_EQ(VsmKeyColumn(key), c.column);
    EXPECT_EQ(VsmKeyRow(key), c.row);
  }
  EXPECT_NE(VsmKey(1, 0, 0), VsmKey(0, 0, 0));
  EXPECT_NE(VsmKey(0, -1, 0), VsmKey(0, 0, -1));

  Frame({});
  EXPECT_NEAR(glm::dot(v.R, glm::vec3(1, 0, 0)), 1.0f, 1e-6f);
  EXPECT_NEAR(glm::dot(v.U, glm::vec3(0, 0, 1)), 1.0f, 1e-6f);
  // The camera's depth along the light is rounded to a step of 2048 and the range of 16384 is
  // centred there, so a depth step of 0 starts the range at 0 - 8192.
  EXPECT_FLOAT_EQ(v.zMin, -8192.0f) << "D.camera = -10 rounds to the 0 step";
  // the camera's page minus 16: level 0 pages of 0.5 m, level 3 of 4 m
  EXPECT_EQ(v.windows[0], glm::ivec2(6 - 16, -16 - 16));
  EXPECT_EQ(v.windows[3], glm::ivec2(0 - 16, -2 - 16));
  // A window reaches from 16 pages below the camera's page to 15 above it. The first check takes a
  // corner that is just inside, the other two a page one step too far on each side.
  EXPECT_TRUE(v.InWindow(CameraPage(0, 15, -16)));
  EXPECT_FALSE(v.InWindow(CameraPage(0, 16, 0)));
  EXPECT_FALSE(v.InWindow(CameraPage(0, 0, -17)));
}

TEST_F(VirtualShadowsTest, MarksComeBackAsPagesOneSlotCycleLater) {
  const uint64_t page = CameraPage(2);
  Frame({});
  // slot 0 has marked nothing yet: its marks are not read
  EXPECT_EQ(Frame(MarksFor(0, {page})).requested, 0u);
  EXPECT_EQ(v.resident.size(), 0u);
  // The first frame used slot 1 and stored its window there. This third frame is the first to
  // return to that slot, so only now can marks be turned back into pages.
  const VsmCounts counts = Frame(MarksFor(1, {page}));
  EXPECT_EQ(counts.requested, 1u);
  EXPECT_EQ(counts.pages, 1u);
  EXPECT_EQ(counts.drawn, 1u);
  ASSERT_TRUE(Resident(page));
  EXPECT_EQ(v.resident.at(page), 0u) << "pages are handed out from 0 upward";
  ASSERT_EQ(v.drawList.size(), 1u);
  EXPECT_EQ(v.drawList[0].column, VsmKeyColumn(page) - v.windows[2].x);
  EXPECT_EQ(v.drawList[0].row, 16);
  // asked for again: resident, not drawn again
  const VsmCounts again = Frame(MarksFor(0, {page}));
  EXPECT_EQ(again.drawn, 0u);
  EXPECT_EQ(again.pages, 1u);
  // lastUsed is indexed by the physical page, here 0. Being asked for again refreshes it even
  // though nothing is drawn, and eviction goes by this age.
  EXPECT_EQ(v.lastUsed[0], v.frame);
}

TEST_F(VirtualShadowsTest, AWindowShiftKeepsPagesAndSlotsAndDropsRequestsOutside) {
  // `leaving` sits in the window's lowest column, 6 - 16 = -10, so a shift of a single page is
  // enough to push it out.
  const uint64_t kept = CameraPage(0, 3, 2), leaving = CameraPage(0, -16, 0);
  Prime();
  Request({kept, leaving});
  ASSERT_TRUE(Resident(kept) && Resident(leaving));
  const uint32_t page = v.resident.at(kept);
  std::vector<float> before(kVsmTableWidth * kVsmTableHeight);
  v.FillTable(frame, before.data());

  camera.x += 0.5f;  // one level-0 page along R
  Frame({});
  EXPECT_EQ(v.windows[0].x, int32_t(std::floor((camera.x) / 0.5f)) - 16);
  ASSERT_TRUE(Resident(kept));
  EXPECT_EQ(v.resident.at(kept), page) << "the same physical page";
  std::vector<float> after(kVsmTableWidth * kVsmTableHeight);
  v.FillTable(frame, after.data());
  // Two rows of the table come before the pages. `kept` is column 9, row -14, which folds to 18,
  // so it is texel 9 of table row 20. The place depends on the page and not on the window, so a
  // shift doesn't move it.
  const size_t slot = (2 + size_t(Mod32(VsmKeyRow(kept)))) * kVsmTableWidth + size_t(Mod32(VsmKeyColumn(kept)));
  EXPECT_EQ(before[slot], float(page + 1));
  EXPECT_EQ(after[slot], float(page + 1)) << "the same slot of the table";
  // the page left behind stays resident, unasked for, and leaves the table
  EXPECT_TRUE(Resident(leaving));
  // Column -10 folds to 22, and column 22 is the one that has just entered the window, now -9 to
  // 22. If the old entry stayed, the new column would be read from the page of the old one.
  const size_t leftSlot =
      (2 + size_t(Mod32(VsmKeyRow(leaving)))) * kVsmTableWidth + size_t(Mod32(VsmKeyColumn(leaving)));
  EXPECT_EQ(after[leftSlot], 0.0f);

  // a request for a page that has left the window by the time it comes back is dropped
  v.pending.insert(CameraPage(0, -20, 0));
  // The page put into `pending` lies beyond the window's low edge. It has to be thrown away, not
  // left to wait.
  const VsmCounts counts = Frame({});
  EXPECT_EQ(counts.waiting, 0u);
  EXPECT_FALSE(Resident(CameraPage(0, -20, 0)));

  // a caster change over the left page releases it instead of drawing it
  const float s = VsmPageSize(0);
  const glm::vec3 centre((float(VsmKeyColumn(leaving)) + 0.5f) * s, 0.0f, (float(VsmKeyRow(leaving)) + 0.5f) * s);
  const size_t freeBefore = v.freePages.size();
  Frame({}, {{7ull << 32, centre, 0.1f, false}});
  EXPECT_EQ(v.freePages.size(), freeBefore) << "still outside the window: the sphere doesn't reach it";
  // The radius also goes from 0.1 to 0.2, so the caster differs from the last frame's while still
  // fitting inside the 0.5 m page.
  camera.x -= 0.5f;  // back, so the level window holds it again
  Frame({}, {{7ull << 32, centre, 0.2f, false}});
  EXPECT_TRUE(Resident(leaving)) << "inside again: redrawn, not released";
}

TEST_F(VirtualShadowsTest, ATurnOfTheSunOrAStepOfTheDepthOriginDropsEveryPage) {
  struct Case {
    const char* label;
    float turnDegrees;
    float along;  // metres the camera moves along the light
    bool dropped;
  };
  // The depth origin goes to the nearest multiple of 2048, so the border is at 1024: from a depth
  // of 0, 1000 m still rounds to 0 and 1100 m rounds to 2048. The two turns lie on either side of
  // the angle that is tolerated.
  const Case cases[] = {{"a 0.05 degree turn", 0.05f, 0.0f, false},
                        {"a 0.2 degree turn", 0.2f, 0.0f, true},
                        {"1000 m along the light, inside the 2048 m step", 0.0f, 1000.0f, false},
                        {"1100 m along the light, across a step", 0.0f, 1100.0f, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one fixture, so each starts from new maps, and CreatePages must run again to
    // fill the free list.
    v = VirtualShadowMaps{};
    v.CreatePages(2048);
    camera = {3.2f, 0.0f, -7.9f};
    sun = {0.0f, -1.0f, 0.0f};
    const std::vector<uint64_t> keys = {CameraPage(0), CameraPage(4, 1, 1)};
    Prime();
    Request(keys);
    ASSERT_EQ(v.resident.size(), 2u);
    const uint32_t generation = v.generation;
    const float a = glm::radians(c.turnDegrees);
    sun = glm::normalize(glm::vec3(std::sin(a), -std::cos(a), 0.0f));
    camera.y -= c.along;  // the light travels down
    // Made from the keys of the old sun space, as marks still on their way from the GPU would be
    // when the sun turns.
    const std::vector<uint32_t> stale = MarksFor(int((v.frame + 1) & 1), keys);
    const VsmCounts counts = Frame(stale);
    EXPECT_EQ(v.resident.empty(), c.dropped);
    EXPECT_EQ(v.generation, generation + (c.dropped ? 1u : 0u));
    if (c.dropped) {
      EXPECT_EQ(counts.requested, 0u) << "marks made before the reset are ignored";
      EXPECT_EQ(v.freePages.size(), 256u);
    } else {
      EXPECT_EQ(counts.requested, 2u);
    }
  }
}

TEST_F(VirtualShadowsTest, AtMost96PagesAFrameCoarseLevelsFirst) {
  std::vector<uint64_t> fine, coarse;
  for (int i = 0; i < 60; ++i) {
    fine.push_back(CameraPage(0, i % 30 - 15, i / 30));
    coarse.push_back(CameraPage(5, i % 30 - 15, i / 30 - 1));
  }
  std::vector<uint64_t> all = fine;
  all.insert(all.end(), coarse.begin(), coarse.end());
  Prime();
  // Of 120 pages asked for, 96 are served: all 60 coarse ones, then 96 - 60 = 36 fine ones,
  // leaving 24. The pool has 256 pages, so the limit for a frame is what stops it, not a lack of
  // room.
  VsmCounts counts = Frame(MarksFor(1, all));
  EXPECT_EQ(counts.requested, 120u);
  EXPECT_EQ(counts.drawn, 96u);
  EXPECT_EQ(counts.waiting, 24u);
  for (uint64_t key : coarse) EXPECT_TRUE(Resident(key)) << "every coarse page first";
  EXPECT_EQ(std::count_if(fine.begin(), fine.end(), [&](uint64_t k) { return Resident(k); }), 36);
  // the list is drawn finest level first
  EXPECT_EQ(v.drawList.front().level, 0u);
  EXPECT_EQ(v.drawList.back().level, 5u);
  // Drawing order is the reverse of the order of allocation: coarse levels get their pages first,
  // but the list runs from the finest level up.
  EXPECT_TRUE(std::is_sorted(v.drawList.begin(), v.drawList.end(),
                             [](const VsmPageDraw& a, const VsmPageDraw& b) { return a.level < b.level; }));
  // No marks come with this frame. The 24 pages are served from what was left waiting, so a
  // request isn't lost when it isn't repeated.
  counts = Frame({});
  EXPECT_EQ(counts.drawn, 24u) << "the rest the next frame";
  EXPECT_EQ(counts.waiting, 0u);
  EXPECT_EQ(counts.pages, 120u);
}

TEST_F(VirtualShadowsTest, AFullPoolEvictsTheLeastRecentlyUsedPageAfterFourFrames) {
  v = VirtualShadowMaps{};
  v.CreatePages(1024);  // 64 pages
  std::vector<uint64_t> keys;
  // 16 columns by 4 rows, one page of the pool for each key, so the next new page can come only
  // from an eviction.
  for (int i = 0; i < 64; ++i) keys.push_back(CameraPage(1, i % 16 - 8, i / 16 - 2));
  Prime();
  Request(keys);
  ASSERT_EQ(v.resident.size(), 64u);
  ASSERT_TRUE(v.freePages.empty());
  // two pages stop being asked for, one a frame earlier than the other
  std::vector<uint64_t> most(keys.begin() + 2, keys.end());
  std::vector<uint64_t> allButFirst(keys.begin() + 1, keys.end());
  Request(allButFirst);
  const uint32_t firstLast = v.lastUsed[v.resident.at(keys[0])];
  const uint32_t secondLast = v.lastUsed[v.resident.at(keys[1])];
  ASSERT_LT(firstLast, secondLast);
  // Column 9 is outside the keys' -8 to 7 but inside the window, so the page is new and its
  // request isn't dropped.
  const uint64_t newcomer = CameraPage(1, 9, 3);
  std::vector<uint64_t> asked = most;
  asked.push_back(newcomer);
  // waits while every page was asked for in the last 4 frames
  while (v.frame + 1 <= firstLast + kVsmEvictAge) {
    // If keys[0] was last asked for in frame n, the newcomer still waits in frame n + 4 and gets
    // its page in n + 5. keys[1] was asked for one frame later, so it is then exactly 4 frames old
    // and stays.
    Request(asked);
    EXPECT_FALSE(Resident(newcomer)) << "frame " << v.frame;
    EXPECT_TRUE(Resident(keys[0]));
  }
  const uint32_t evictedPage = v.resident.at(keys[0]);
  Request(asked);
  ASSERT_TRUE(Resident(newcomer)) << "frame " << v.frame;
  EXPECT_FALSE(Resident(keys[0])) << "the least recently used goes";
  EXPECT_TRUE(Resident(keys[1]));
  EXPECT_EQ(v.resident.at(newcomer), evictedPage);
}

TEST_F(VirtualShadowsTest, CastersRedrawThePagesUnderThemOnlyWhenTheyChange) {
  const uint64_t under = CameraPage(0), beside = CameraPage(0, 6, 0);
  const float s = VsmPageSize(0);
  const glm::vec3 centre((float(VsmKeyColumn(under)) + 0.5f) * s, 0.0f, (float(VsmKeyRow(under)) + 0.5f) * s);
  // one entity of two boxes, the second 0.1 m off: one caster with a merged sphere
  const std::vector<VsmCaster> box = {{5ull << 32, centre, 0.1f, false},
                                      {5ull << 32, centre + glm::vec3(0.1f, 0, 0), 0.1f, false}};
  // The two frames that Prime would run, but with the casters given, so the boxes are already
  // known when the pages are first drawn and don't count as new in the steps below.
  Frame({}, box);
  Frame({}, box);
  Frame(MarksFor(1, {under, beside}), box);
  ASSERT_EQ(v.casters.count(5ull << 32), 1u);
  EXPECT_NEAR(v.casters.at(5ull << 32).radius, 0.2f, 1e-6f) << "max(r, |c2 - c1| + r2)";

  struct Step {
    const char* label;
    std::vector<VsmCaster> casters;
    bool underDrawn, besideDrawn;
  };
  const glm::vec3 moved = centre + glm::vec3(6.0f * s, 0.0f, 0.0f);
  // Each step is compared with the casters of the step before, so their order matters. The skinned
  // step keeps the merged sphere's centre and radius of 0.2, so the flag alone causes the redraw.
  // A move redraws the page left as well as the page reached, or the old shadow would remain.
  const Step steps[] = {
      {"the same two boxes again", box, false, false},
      {"still again", box, false, false},
      {"moving (skinned) in place", {{5ull << 32, centre, 0.2f, true}}, true, false},
      {"moved over the other page", {{5ull << 32, moved, 0.2f, false}}, true, true},
      {"still there", {{5ull << 32, moved, 0.2f, false}}, false, false},
      {"gone", {}, false, true},
      {"nothing changes", {}, false, false},
      {"an extra caster appears", {{(9ull << 32) | kVsmExtraCasterBit, centre, 0.1f, false}}, true, false}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    Frame(MarksFor(int((v.frame + 1) & 1), {under, beside}), step.casters);
    auto drawn = [&](uint64_t key) {
      const uint32_t page = v.resident.at(key);
      return std::any_of(v.drawList.begin(), v.drawList.end(), [&](const VsmPageDraw& d) { return d.page == page; });
    };
    // Must come before the calls to `drawn`, whose lookup throws for a page that isn't resident.
    // Both pages are asked for in every step to keep them so.
    ASSERT_TRUE(Resident(under) && Resident(beside));
    EXPECT_EQ(drawn(under), step.underDrawn);
    EXPECT_EQ(drawn(beside), step.besideDrawn);
  }
}

TEST_F(VirtualShadowsTest, TheTableHoldsTheSunSpaceWindowsAndPages) {
  frame.pixel = 0.003f;
  frame.maxDistance = 120.0f;
  frame.bias = -1.0f;
  frame.ortho = true;
  Prime();
  const uint64_t page = CameraPage(3, -2, 5);
  Frame(MarksFor(1, {page}));
  // Filled with -5, a value the checks never expect, so a texel that FillTable doesn't write can't
  // pass for a 0.
  std::vector<float> t(kVsmTableWidth * kVsmTableHeight, -5.0f);
  v.FillTable(frame, t.data());
  // Texels 1 to 9 are R, U and D in turn: (1, 0, 0), (0, 0, 1), (0, -1, 0). Texel 12 is zMin and
  // 13 is one over the depth range; 14, 15, 17 and 18 carry the pixel, ortho, maxDistance and bias
  // set above.
  const float row0[19] = {2, 1, 0, 0, 0, 0, 1, 0, -1, 0, 16, 10, -8192, 1.0f / 16384.0f, 0.003f, 1, 16, 120, -1};
  for (int i = 0; i < 19; ++i) EXPECT_NEAR(t[size_t(i)], row0[i], 1e-6f) << "texel (" << i << ", 0)";
  for (int i = 19; i < 32; ++i) EXPECT_EQ(t[size_t(i)], 0.0f);
  // Two texels a level give the window's low corner in metres: level 3 starts at page (-16, -18),
  // which at 4 m a page is (-64, -72).
  for (int l = 0; l < kVsmLevels; ++l) {
    EXPECT_FLOAT_EQ(t[kVsmTableWidth + 2 * size_t(l)], float(v.windows[size_t(l)].x) * VsmPageSize(l));
    EXPECT_FLOAT_EQ(t[kVsmTableWidth + 2 * size_t(l) + 1], float(v.windows[size_t(l)].y) * VsmPageSize(l));
  }
  // Each level takes 32 rows after the first two, so level 3 starts at row 98. The page is column
  // -2, row 3, which makes it texel 30 of row 101.
  const size_t at = (2 + 32 * 3 + size_t(Mod32(VsmKeyRow(page)))) * kVsmTableWidth + size_t(Mod32(VsmKeyColumn(page)));
  EXPECT_EQ(t[at], float(v.resident.at(page) + 1));
  size_t pages = 0;
  for (size_t i = 2 * kVsmTableWidth; i < t.size(); ++i) pages += t[i] != 0.0f;
  EXPECT_EQ(pages, 1u) << "every other slot is 0: not ready";

  // off: one zeroed table, then nothing more
  EXPECT_TRUE(v.TurnOff(0));
  EXPECT_FALSE(v.TurnOff(1));
  EXPECT_EQ(v.slots[0].generation, 0u);
}

TEST_F(VirtualShadowsTest, TheLevelMatricesSpanTheWindowAndTheDepthRange) {
  Frame({});
  for (int l : {0, 4, 9}) {
    SCOPED_TRACE(l);
    const glm::mat4& m = v.levels[size_t(l)];
    // At level 0 the window starts at page (-10, -32), so its corner is (-5, -16) and, 32 pages of
    // 0.5 m further on, the opposite one is (11, 0). These two points must land on opposite
    // corners of clip space, with depth running from -1 to 1.
    const float s = VsmPageSize(l), size = 32.0f * s;
    const glm::vec2 corner = glm::vec2(v.windows[size_t(l)]) * s;
    // R = x, U = z, D = -y: depth zMin is y = 8192
    const glm::vec4 low = m * glm::vec4(corner.x, -v.zMin, corner.y, 1.0f);
    const glm::vec4 high = m * glm::vec4(corner.x + size, -v.zMin - 16384.0f, corner.y + size, 1.0f);
    EXPECT_NEAR(low.x, -1.0f, 1e-4f);
    EXPECT_NEAR(low.y, 1.0f, 1e-4f) << "the window's low U at the top";
    EXPECT_NEAR(low.z, -1.0f, 1e-4f);
    EXPECT_NEAR(high.x, 1.0f, 1e-4f);
    EXPECT_NEAR(high.y, -1.0f, 1e-4f);
    EXPECT_NEAR(high.z, 1.0f, 1e-4f);
  }
}

TEST(VirtualShadowsPool, SizeFromTheSwitchAndTheDeviceLimits) {
  struct Case {
    const char* value;
    uint32_t maxImage;
    float maxViewport;
    uint32_t size;
  };
  // Text that is no number and the too small "500" both give the default of 8192. Other sizes are
  // cut to whole pages: 3000 becomes 23 * 128 = 2944. An image limit of 100 can't hold even one
  // page, so the size is 0.
  const Case cases[] = {{nullptr, 16384, 32768.0f, 8192}, {"500", 16384, 32768.0f, 8192},
                        {"abc", 16384, 32768.0f, 8192},   {"2048", 16384, 32768.0f, 2048},
                        {"3000", 16384, 32768.0f, 2944},  {"8192", 4096, 32768.0f, 4096},
                        {"8192", 16384, 10000.0f, 5888},  {"1024", 100, 32768.0f, 0},
                        {"1024", 128, 4000.0f, 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    EXPECT_EQ(VsmPoolSize(c.value, c.maxImage, c.maxViewport), c.size);
  }
  VirtualShadowMaps v;
  v.CreatePages(8192);
  EXPECT_EQ(v.pageKeys.size(), 4096u) << "4096 pages of 128";
  ASSERT_EQ(v.freePages.size(), 4096u);
  // Pages are taken from the back of the list, so page 0 has to be last for them to be handed out
  // from 0 upward.
  EXPECT_EQ(v.freePages.back(), 0u);
  EXPECT_EQ(v.freePages.front(), 4095u);
}

}  // namespace
}  // namespace qs::vk::test
