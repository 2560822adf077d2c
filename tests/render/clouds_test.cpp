// The cloud layer on the CPU: which mode a level gets, the parameters the shaders read, the drift
// and its wrap, the noise tile's spread and seams, and the cover and shadow at a point.
#include "render/Clouds.h"
#include "scene/WorldSettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include <glm/geometric.hpp>

namespace qs {
namespace {

// Checks the cloud functions without a GPU, from the choice of mode and the uniform values through
// drift and noise to the cover and shadow at a point. The tests build on one another's rules: the
// noise is spread evenly, so the cover setting is also the part of the sky covered, and the shadow
// is the cover met along the way to the sun. Most start from this helper's layer in mode 2 and
// change one or two settings. Lengths are in metres, and the noise repeats every 8000 m times the
// scale.
WorldSettings Layer(float cover = 0.55f) {
  WorldSettings s;
  s.cloud_mode = 2;
  s.cloud_cover = cover;
  return s;
}

// Cover is looked at first: at 0 or below the mode is 0 whatever else is set. After that a mode
// below 0 acts as 0 and one above 2 as 2, and forcing the layer turns 1 into 2 but leaves 0 alone,
// so it never switches clouds on.
TEST(Clouds, TheModeIsOffWithoutCoverAndLeanShadingForcesTheLayer) {
  struct Case {
    int mode;
    float cover;
    bool forceLayer;
    int expected;
  };
  const Case cases[] = {
      {2, 0.0f, false, 0},  {1, 0.0f, true, 0},   {1, -0.3f, false, 0}, {0, 0.5f, true, 0},
      {1, 0.5f, false, 1},  {1, 0.5f, true, 2},   {2, 0.5f, false, 2},  {7, 0.5f, false, 2},
      {-4, 0.5f, true, 0},
  };
  for (const Case& c : cases) {
    WorldSettings s;
    s.cloud_mode = c.mode;
    s.cloud_cover = c.cover;
    EXPECT_EQ(CloudModeFor(s, c.forceLayer), c.expected) << "mode " << c.mode << " cover " << c.cover;
    EXPECT_EQ(MakeCloudUniforms(s, c.forceLayer, 0, 0).mode, static_cast<float>(c.expected));
  }
}

TEST(Clouds, TheUniformsHoldTheSettingsWithinTheirRanges) {
  // Nearly every setting here is out of range on purpose: a cover of 1.4 must arrive as 1, and a
  // negative density or detail as 0. The altitude, the offset and the texture index are passed
  // through as given.
  WorldSettings s = Layer(1.4f);
  s.cloud_altitude = 900.0f;
  s.cloud_thickness = 3.0f;
  s.cloud_density = -2.0f;
  s.cloud_scale = 0.0f;
  s.cloud_shadows = 1.5f;
  s.cloud_detail = -1.0f;
  s.cloud_offset = {12.5f, -3.0f};
  const CloudUniforms u = MakeCloudUniforms(s, false, 130, 7);
  EXPECT_EQ(u.cover, 1.0f);
  EXPECT_EQ(u.bottom, 900.0f);
  EXPECT_EQ(u.thickness, 10.0f) << "a thickness of 3 acts as 10";
  EXPECT_EQ(u.extinction, 0.0f);
  EXPECT_FLOAT_EQ(u.inverse_repeat, 1.0f / 80.0f) << "a scale of 0 acts as 0.01: the noise repeats every 80 m";
  EXPECT_EQ(u.jitter_seed, 2.0f) << "frame 130 is seed 2";
  EXPECT_EQ(u.shadow_strength, 1.0f);
  EXPECT_EQ(u.detail, 0.0f);
  EXPECT_EQ(u.drift_x, 12.5f);
  EXPECT_EQ(u.drift_z, -3.0f);
  EXPECT_EQ(u.texture_index, 7.0f);
  s.cloud_density = 2.0f;
  // The extinction is 0.02 per metre for each unit of density, so density 2 gives 0.04. The shadow
  // test below uses the same 0.02.
  EXPECT_FLOAT_EQ(MakeCloudUniforms(s, false, 0, 0).extinction, 0.04f);
}

TEST(Clouds, TheDriftFollowsTheWindAndWrapsAfterFourRepeats) {
  struct Case {
    glm::vec2 start, wind;
    float scale;
    glm::vec2 expected;
  };
  const Case cases[] = {
      {{0.0f, 0.0f}, {6.0f, 2.0f}, 1.0f, {3.0f, 1.0f}},
      {{32000.0f, 0.0f}, {1.0f, 0.0f}, 1.0f, {0.5f, 0.0f}},          // 32000.5 wraps to 0.5
      {{0.0f, -32000.0f}, {0.0f, -1.0f}, 1.0f, {0.0f, -0.5f}},
      {{31999.0f, 0.0f}, {1.0f, 0.0f}, 1.0f, {31999.5f, 0.0f}},      // not yet past the period
      {{319.0f, 0.0f}, {4.0f, 0.0f}, 0.01f, {1.0f, 0.0f}},           // four 80 m repeats
  };
  for (const Case& c : cases) {
    WorldSettings s = Layer();
    s.cloud_offset = c.start;
    s.cloud_wind = c.wind;
    s.cloud_scale = c.scale;
    // Each step is half a second, so a wind of (6, 2) moves the offset by (3, 1). At scale 0.01
    // the period is 4 * 80 = 320 m, and 319 + 2 = 321 wraps to 1. A negative offset keeps its
    // sign: -32000.5 becomes -0.5.
    AdvanceClouds(s, 0.5f);
    EXPECT_NEAR(s.cloud_offset.x, c.expected.x, 1e-3f) << c.start.x;
    EXPECT_NEAR(s.cloud_offset.y, c.expected.y, 1e-3f) << c.start.y;
  }
  WorldSettings off = Layer();
  off.cloud_mode = 0;
  AdvanceClouds(off, 1.0f);
  EXPECT_EQ(off.cloud_offset, glm::vec2(0.0f)) << "without clouds nothing drifts";
}

TEST(Clouds, TheTileIsBuiltOnceAndItsCoverSpreadsEvenly) {
  std::vector<const std::vector<uint8_t>*> seen(4);
  std::vector<std::thread> threads;
  // Four threads may ask for the tile before it exists. Each writes only its own element of seen,
  // and the joins come before the first read, so the test itself needs no lock.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &CloudNoiseTile(); });
  for (std::thread& t : threads) t.join();
  for (const auto* tile : seen) EXPECT_EQ(tile, seen[0]) << "every thread gets the one tile";
  const std::vector<uint8_t>& tile = *seen[0];
  ASSERT_EQ(tile.size(), 256u * 256u * 4u);
  // Compares the shared tile with a freshly built one, so the noise can't depend on a random seed
  // or on the threads.
  EXPECT_EQ(tile, BuildCloudNoiseTile()) << "the tile is the same every time it is built";

  // Rank equalisation: every sixteenth of the 16-bit range holds a sixteenth of the texels.
  std::vector<int> bins(16, 0);
  double green = 0.0;
  for (size_t i = 0; i < tile.size(); i += 4) {
    // The 16-bit value has its high byte in red and its low byte in alpha, so red 255 with alpha
    // 255 is 65535 and falls in bin 15. The tile's 65536 texels over 16 bins make 4096 each.
    bins[(tile[i] * 256 + tile[i + 3]) / 4096] += 1;
    green += tile[i + 1];
  }
  for (int b = 0; b < 16; ++b) EXPECT_NEAR(bins[b], 4096, 2) << "bin " << b;
  // An even spread over 0 to 255 has its mean at 127.5. This looks only at the mean, so it says
  // less than the bins do.
  EXPECT_NEAR(green / 65536.0, 127.5, 1.0) << "the detail noise is equalised too";
}

TEST(Clouds, TileNoiseHasNoSeamWhereTheTileRepeats) {
  for (int period : {4, 16, 64}) {
    float worstSeam = 0.0f, worstInside = 0.0f;
    for (int y = 0; y < 256; y += 5) {
      // Texel 255 sits next to texel 0 once the tile repeats. This line compares the left and
      // right edges, and the next one the top and bottom, with y running along the edge.
      worstSeam = std::max(worstSeam, std::abs(TileNoise(255, y, period, 11) - TileNoise(0, y, period, 11)));
      worstSeam = std::max(worstSeam, std::abs(TileNoise(y, 255, period, 11) - TileNoise(y, 0, period, 11)));
      worstInside = std::max(worstInside, std::abs(TileNoise(100, y, period, 11) - TileNoise(101, y, period, 11)));
    }
    EXPECT_LT(worstSeam, 0.1f) << "period " << period;
    // The steps between columns 100 and 101 show how rough this period is inside the tile. The
    // small addend keeps the bound above zero if those steps are all tiny.
    EXPECT_LE(worstSeam, worstInside * 2.0f + 1e-3f) << "the seam steps no more than neighbouring texels do";
  }
}

TEST(Clouds, CoverGrowsWithTheSettingAndRepeatsWithTheScale) {
  // Gives the part of sampled columns whose cover is above a limit. At scale 1 the loops span one
  // whole repeat of 8000 m, with 83 x 90 = 7470 samples. The uneven steps of 97 and 89 m keep them
  // from falling in line with the noise's own grid.
  auto coveredPart = [](const WorldSettings& s, float above) {
    int covered = 0, total = 0;
    for (float x = 0.0f; x < 8000.0f; x += 97.0f) {
      for (float z = 0.0f; z < 8000.0f; z += 89.0f) {
        covered += CloudCoverAt(s, x, z) > above ? 1 : 0;
        total += 1;
      }
    }
    return static_cast<float>(covered) / static_cast<float>(total);
  };
  // This holds because the noise is spread evenly: half its values lie above any middle threshold.
  // The tolerance of 0.08 allows for sampling and for blending between texels.
  EXPECT_NEAR(coveredPart(Layer(0.5f), 0.0f), 0.5f, 0.08f) << "cover 0.5: columns only where the noise is above 0.5";
  EXPECT_GT(coveredPart(Layer(1.0f), 0.0f), 0.97f) << "cover 1: almost every column";
  EXPECT_EQ(coveredPart(Layer(0.0f), 0.0f), 0.0f);

  WorldSettings tiny = Layer();
  tiny.cloud_scale = 0.0f;
  WorldSettings hundredth = Layer();
  hundredth.cloud_scale = 0.01f;
  for (float x : {1.3f, 17.0f, 55.5f}) {
    EXPECT_NEAR(CloudCoverAt(tiny, x, 4.0f), CloudCoverAt(tiny, x + 80.0f, 4.0f), 1e-4f) << "80 m repeat";
    // An exact match, as a scale of 0 is raised to 0.01 before use and both settings then run the
    // same sums.
    EXPECT_EQ(CloudCoverAt(tiny, x, 4.0f), CloudCoverAt(hundredth, x, 4.0f));
  }
  WorldSettings drifted = Layer();
  drifted.cloud_offset = {250.0f, -40.0f};
  // The offset is added to the position: 10 + 250 = 260 and 60 - 40 = 20, so the undrifted layer
  // is read at that point.
  EXPECT_EQ(CloudCoverAt(drifted, 10.0f, 60.0f), CloudCoverAt(Layer(), 260.0f, 20.0f)) << "the drift moves the noise";
}

TEST(Clouds, ShadowFollowsTheSunToTheLayersLowerQuarter) {
  WorldSettings s = Layer(0.55f);
  s.cloud_shadows = 1.0f;
  s.cloud_scale = 0.01f;
  const glm::vec3 sun = glm::normalize(glm::vec3(0.3f, 1.0f, 0.2f));
  // The shadow is taken at a single height, a quarter of the way up the layer, and not by marching
  // through it.
  const float mid = s.cloud_altitude + s.cloud_thickness * 0.25f;
  float darkest = 1.0f, brightest = 0.0f;
  for (float x = 0.0f; x < 80.0f; x += 2.5f) {
    const glm::vec3 p(x, 1.0f, 3.0f);
    // The distance along the sun's direction to that height. The direction has unit length and its
    // y is about 0.94, so the way is some 6 percent longer than straight up. It needs a sun above
    // the horizon, or the division gives a negative or endless distance.
    const float reach = (mid - p.y) / sun.y;
    const float tau = CloudCoverAt(s, p.x + sun.x * reach, p.z + sun.z * reach) * s.cloud_thickness * 0.02f * 0.6f;
    const float shadow = CloudShadowAt(s, p, sun);
    // Light falls off as exp(-tau), where tau is the cover times the thickness, the extinction of
    // 0.02 and a factor of 0.6. No cover gives tau 0 and a shadow of exactly 1, which means full
    // light.
    EXPECT_NEAR(shadow, std::exp(-tau), 1e-5f) << x;
    darkest = std::min(darkest, shadow);
    brightest = std::max(brightest, shadow);
  }
  // The two bounds make sure the sampled stretch has both shade and sun, so the formula isn't
  // checked only where the cover is 0.
  EXPECT_LT(darkest, 0.1f) << "some ground lies under a cloud";
  EXPECT_GT(brightest, 0.9f) << "some ground lies in the open";

  struct Case {
    const char* what;
    glm::vec3 point, towardSun;
  };
  // Three cases where no shadow may be worked out, each giving exactly 1. At a sun height of 0.01
  // the way to the layer would be a hundred times its height, and in the other two the layer isn't
  // between the point and the sun.
  const Case lit[] = {
      {"the sun at 0.01 up", {5.0f, 1.0f, 3.0f}, {0.99995f, 0.01f, 0.0f}},
      {"a point above the lower quarter", {5.0f, mid + 1.0f, 3.0f}, sun},
      {"a sun below the horizon", {5.0f, 1.0f, 3.0f}, -sun},
  };
  for (const Case& c : lit) EXPECT_EQ(CloudShadowAt(s, c.point, c.towardSun), 1.0f) << c.what;
  WorldSettings weak = s;
  weak.cloud_shadows = 0.0f;
  WorldSettings none = s;
  none.cloud_cover = 0.0f;
  // Walks the same ground on which the loop above found deep shade, so full light here comes from
  // the setting and not from a gap in the clouds.
  for (float x = 0.0f; x < 80.0f; x += 10.0f) {
    EXPECT_EQ(CloudShadowAt(weak, {x, 1.0f, 3.0f}, sun), 1.0f) << "shadow strength 0";
    EXPECT_EQ(CloudShadowAt(none, {x, 1.0f, 3.0f}, sun), 1.0f) << "cover 0";
  }
}

}  // namespace
}  // namespace qs
