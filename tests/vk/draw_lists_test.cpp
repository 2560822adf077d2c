// The frame lists' pure rules: instanced runs, per-vertex lamp lists, levels of detail, the opaque
// and blended sorts, world bounds, streamed texture levels and the halving of RGBA8 pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "vk/DrawLists.h"

namespace qs::vk::test {
namespace {

// Feeds small hand-built records to the list helpers and compares the results with values worked
// out by hand, with no device or window involved. Draw gives the common starting record, and a
// test then changes just the fields its rule reads. The helpers take plain arrays, vectors and
// numbers, so the tests share no state and can run in any order. Several results are packed or
// rounded numbers, so the cases sit on the borders: equal distances, equal thresholds, full lists
// and empty boxes.
DrawRecord Draw(int material = 1, int object = 0) {
  DrawRecord d;
  d.material = material;
  d.object = object;
  d.firstIndex = 0;
  d.indexCount = 36;
  d.baseVertex = 0;
  return d;
}

TEST(DrawRuns, IdenticalDrawsMakeOneRunAndAnyDifferenceEndsIt) {
  struct Case {
    const char* what;
    void (*change)(DrawRecord&);
    size_t run;
  };
  const Case cases[] = {
      {"identical", [](DrawRecord&) {}, 2},
      {"skinned", [](DrawRecord& d) { d.jointBase = 0; }, 1},
      {"shape keys", [](DrawRecord& d) { d.morphRecord = 0; }, 1},
      {"double-sided", [](DrawRecord& d) { d.doubleSided = true; }, 1},
      {"another material", [](DrawRecord& d) { d.material = 2; }, 1},
      {"another mesh", [](DrawRecord& d) { d.baseVertex = 24; }, 1},
      {"another object only", [](DrawRecord& d) { d.object = 7; }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<DrawRecord> list = {Draw(1, 0), Draw(1, 1)};
    // Only the second record changes, so a run of 1 means the comparison with the first one
    // failed. The two already differ in their object (0 and 1), so the identical case also shows
    // that the object doesn't end a run.
    c.change(list[1]);
    EXPECT_EQ(RunLength(list, 0), c.run);
  }
  std::vector<DrawRecord> skinnedFirst = {Draw(), Draw()};
  skinnedFirst[0].jointBase = 4;
  EXPECT_EQ(RunLength(skinnedFirst, 0), 1u) << "a skinned draw is never instanced";
  // Starting at the end of the list gives an empty run instead of a read past it.
  EXPECT_EQ(RunLength(skinnedFirst, 2), 0u);
}

TEST(VertexLamps, TheRunsLampsUpToEightElseAll) {
  DrawRecord d = Draw();
  d.centre = {0.0f, 0.0f, 0.0f};
  d.radius = 1.0f;
  // Each byte is one lamp index, lowest byte first. 0xFF is an empty slot, and 0xFE in the first
  // slot stands for all lamps.
  const std::array<uint32_t, 2> all = {0xFFFFFFFEu, 0xFFFFFFFFu};

  std::vector<LampSphere> none;
  EXPECT_EQ(VertexLampList(&d, 1, none), (std::array<uint32_t, 2>{0xFFFFFFFFu, 0xFFFFFFFFu}));

  std::vector<LampSphere> far = {{{50.0f, 0.0f, 0.0f}, 2.0f}};
  EXPECT_EQ(VertexLampList(&d, 1, far), (std::array<uint32_t, 2>{0xFFFFFFFFu, 0xFFFFFFFFu}));

  // The draw's radius is 1. Lamp 0 is 50 away and reaches 2, so it's out; lamp 1 is 2 away against
  // 1 + 1.5, and lamp 2 is 3 away against 1 + 2.5. Indices 1 and 2 fill the two lowest bytes:
  // 0xFFFF0201.
  std::vector<LampSphere> some = {{{50.0f, 0.0f, 0.0f}, 2.0f}, {{2.0f, 0.0f, 0.0f}, 1.5f}, {{0.0f, 3.0f, 0.0f}, 2.5f}};
  EXPECT_EQ(VertexLampList(&d, 1, some), (std::array<uint32_t, 2>{0xFFFF0201u, 0xFFFFFFFFu}));
  // touching (distance equal to the radii's sum) does not reach
  std::vector<LampSphere> touching = {{{3.0f, 0.0f, 0.0f}, 2.0f}};
  EXPECT_EQ(VertexLampList(&d, 1, touching)[0], 0xFFFFFFFFu);

  std::vector<LampSphere> eight(8, {{0.5f, 0.0f, 0.0f}, 1.0f});
  EXPECT_EQ(VertexLampList(&d, 1, eight), (std::array<uint32_t, 2>{0x03020100u, 0x07060504u}));
  // A ninth index has no byte left in the two words, so the list gives way to the marker instead
  // of dropping a lamp.
  std::vector<LampSphere> nine(9, {{0.5f, 0.0f, 0.0f}, 1.0f});
  EXPECT_EQ(VertexLampList(&d, 1, nine), all);
  // With 255 lamps the last index would be 254, or 0xFE, the same byte as the marker for all.
  std::vector<LampSphere> many(255, {{500.0f, 0.0f, 0.0f}, 1.0f});
  EXPECT_EQ(VertexLampList(&d, 1, many), all) << "255 lamps or more: all, whoever they reach";

  // a lamp reaching only the run's second draw counts
  DrawRecord run[2] = {d, d};
  // The lamp at 21 is 1 away from this draw, below 1 + 1, but 21 away from the first draw.
  run[1].centre = {20.0f, 0.0f, 0.0f};
  std::vector<LampSphere> second = {{{21.0f, 0.0f, 0.0f}, 1.0f}};
  EXPECT_EQ(VertexLampList(run, 2, second)[0], 0xFFFFFF00u);
}

TEST(LevelsOfDetail, TakenWhileTheFractionIsBelowTheThreshold) {
  struct Case {
    // Thresholds fall from level to level, and the last one still above the fraction wins: 0.1 is
    // below 0.5 and 0.2 but not below 0.05, so level 1. With none above it the result is -1.
    std::vector<float> thresholds;
    float fraction;
    int level;
  };
  const Case cases[] = {
      {{0.5f, 0.2f, 0.05f}, 0.8f, -1}, {{0.5f, 0.2f, 0.05f}, 0.3f, 0}, {{0.5f, 0.2f, 0.05f}, 0.1f, 1},
      {{0.5f, 0.2f, 0.05f}, 0.01f, 2}, {{0.5f, 0.2f, 0.05f}, 0.2f, 0},  // equal to a threshold: not taken
      {{0.0f}, 0.0f, -1},                                               // a threshold of 0 is never taken
      {{0.5f, 0.0f}, 0.0f, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseLod(c.thresholds, c.fraction), c.level) << c.fraction;
}

TEST(DrawSorts, OpaqueGroupsIdenticalDrawsAndBlendedGoesBackToFront) {
  // Sorting by material alone would put both records of material 1 in front; the skinned one has
  // to end up behind material 3.
  std::vector<DrawRecord> opaque = {Draw(3), Draw(1), Draw(2), Draw(1)};
  opaque[1].jointBase = 0;  // skinned material 1 goes last
  opaque[3].baseVertex = 10;
  SortOpaque(opaque);
  EXPECT_EQ(opaque[0].material, 1);
  EXPECT_EQ(opaque[0].baseVertex, 10);
  EXPECT_EQ(opaque[1].material, 2);
  EXPECT_EQ(opaque[2].material, 3);
  EXPECT_EQ(opaque[3].jointBase, 0);

  std::vector<DrawRecord> blended = {Draw(), Draw(), Draw()};
  blended[0].distance = 2.0f;
  blended[1].distance = 9.0f;
  blended[2].distance = 5.0f;
  // The farthest comes first, so nearer blended surfaces are drawn over those behind them.
  SortBlended(blended);
  EXPECT_EQ(blended[0].distance, 9.0f);
  EXPECT_EQ(blended[2].distance, 2.0f);
}

TEST(WorldBounds, ABoxThroughARotationAndScaleAndTheViewPlanes) {
  // The calls multiply on the right, so a point is scaled first, then turned, then moved. Half
  // sizes (1, 0.5, 1) become (2, 0.5, 1) by the scale and (0.5, 2, 1) by the quarter turn.
  glm::mat4 m = glm::translate(glm::mat4(1.0f), glm::vec3(5.0f, 0.0f, 0.0f));
  m = glm::rotate(m, glm::radians(90.0f), glm::vec3(0.0f, 0.0f, 1.0f));
  m = glm::scale(m, glm::vec3(2.0f, 1.0f, 1.0f));
  const WorldBounds b = TransformBox({-1.0f, -0.5f, -1.0f}, {1.0f, 0.5f, 1.0f}, m);
  EXPECT_NEAR(b.centre.x, 5.0f, 1e-5f);
  EXPECT_NEAR(b.halfExtents.x, 0.5f, 1e-5f) << "the box's y half size now lies along x";
  EXPECT_NEAR(b.halfExtents.y, 2.0f, 1e-5f);
  EXPECT_NEAR(b.radius, std::sqrt(0.25f + 4.0f + 1.0f), 1e-5f);
  // A minimum above the maximum marks a box that no point was added to; its radius has to be 0,
  // not a huge number.
  EXPECT_EQ(TransformBox(glm::vec3(1e30f), glm::vec3(-1e30f), m).radius, 0.0f) << "an empty box";

  const glm::mat4 vp = glm::perspective(glm::radians(60.0f), 1.0f, 0.1f, 100.0f) *
                       glm::lookAt(glm::vec3(0.0f), glm::vec3(0.0f, 0.0f, -1.0f), glm::vec3(0.0f, 1.0f, 0.0f));
  const Planes planes = FrustumPlanes(vp);
  // With unit normals a plane gives true distances, which can be compared with a sphere's radius
  // directly.
  for (const glm::vec4& p : planes) EXPECT_NEAR(glm::length(glm::vec3(p)), 1.0f, 1e-5f);
  EXPECT_TRUE(SphereInPlanes(planes, 6, {0.0f, 0.0f, -10.0f}, 0.5f));
  EXPECT_FALSE(SphereInPlanes(planes, 6, {0.0f, 0.0f, 10.0f}, 0.5f)) << "behind the camera";
  // The count of 4 leaves out near and far, so the sides must come first in the array.
  EXPECT_TRUE(SphereInPlanes(planes, 4, {0.0f, 0.0f, -500.0f}, 0.5f)) << "beyond far, but only the sides tested";
  // The centre is 1 behind the camera, but the radius of 1.5 reaches 0.5 in front of it, past the
  // near plane at 0.1.
  EXPECT_TRUE(SphereInPlanes(planes, 6, {0.0f, 0.0f, 1.0f}, 1.5f)) << "reaching in from behind";
}

TEST(StreamedLevels, FirstSightDemandAndTheLowestLevel) {
  EXPECT_EQ(FirstSightLevel(4096, 13), 4) << "4096 texels first seen start at 256";
  EXPECT_EQ(FirstSightLevel(200, 8), 0);
  EXPECT_EQ(FirstSightLevel(512, 1), 0) << "no further level exists";
  struct Case {
    int32_t size, mips;
    // The demand is in texels: 256 of 1024 is two halvings, so level 2, while 16 would be six.
    float demand;
    int32_t level;
  };
  const Case cases[] = {
      {1024, 11, 1e9f, 0},   // full resolution asked for
      {1024, 11, 16.0f, 5},  // asks for level 6, held at 32 texels
      {1024, 11, 256.0f, 2}, {1024, 11, 1024.0f, 0}, {1024, 11, 4000.0f, 0},
      {16, 5, 1.0f, 0},      // a 16-texel texture never leaves level 0
      {1024, 11, 0.0f, 5},   // no demand at all: the lowest level
  };
  for (const Case& c : cases) {
    StreamState s;
    s.size = c.size;
    s.mipCount = c.mips;
    s.demand = c.demand;
    EXPECT_EQ(StreamedMip(s), c.level) << c.size << " at demand " << c.demand;
  }
}

TEST(Halving, SrgbColourAveragesInLinearLightAndAlphaInIntegers) {
  // a black and a white column: linear light averages to 0.5, about 188 in sRGB
  std::vector<uint8_t> pixels = {0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0, 255, 255, 255, 255};
  std::vector<uint8_t> srgb = HalveRgba8(pixels, 2, 2, true);
  ASSERT_EQ(srgb.size(), 4u);
  EXPECT_EQ(srgb[0], LinearStepToSrgbByte(2048));
  // The line above compares with the code's own conversion; this one ties the result to the sRGB
  // curve itself.
  EXPECT_NEAR(srgb[0], 188, 1);
  EXPECT_EQ(srgb[3], 128) << "alpha: (0 + 255 + 0 + 255 + 2) / 4";
  std::vector<uint8_t> linear = HalveRgba8(pixels, 2, 2, false);
  // Without the sRGB step colour is averaged like alpha: (0 + 255 + 0 + 255 + 2) / 4 = 128.
  EXPECT_EQ(linear[0], 128);
  EXPECT_EQ(linear[3], 128);

  EXPECT_FLOAT_EQ(SrgbByteToLinear(255), 1.0f);
  EXPECT_FLOAT_EQ(SrgbByteToLinear(0), 0.0f);
  EXPECT_NEAR(SrgbByteToLinear(10), 10.0f / 255.0f / 12.92f, 1e-6f) << "the straight part";

  // odd sizes clamp to the last row and column; 3 x 1 halves to 1 x 1 from texels 0 and 1
  std::vector<uint8_t> row = {100, 0, 0, 255, 200, 0, 0, 255, 50, 0, 0, 255};
  std::vector<uint8_t> one = HalveRgba8(row, 3, 1, false);
  ASSERT_EQ(one.size(), 4u);
  // The only row counts twice: (100 + 200 + 100 + 200 + 2) / 4 = 150. The third texel's 50 has no
  // part in it.
  EXPECT_EQ(one[0], 150);
}

}  // namespace
}  // namespace qs::vk::test
