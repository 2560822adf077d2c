// The frame's sizing and keying rules and the sky's shared pieces, as tables of cases.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "app/core/Camera.h"
#include "render/CameraCut.h"
#include "render/Environment.h"
#include "render/WhiteBalance.h"
#include "scene/WorldSettings.h"
#include "vk/FrameMath.h"

namespace qs::vk::test {
namespace {

// Each level halves both sides with the remainder dropped (135 to 67 to 33 to 16), and the chain
// ends at the level limit or before a side would fall under 8. 3840 x 2160 with 8 levels meets
// both ends at once: the last level is 15 x 8, and another would be 7 x 4.
TEST(FrameMath, BloomChainsFollowTheOutputSize) {
  struct Case {
    Extent output;
    int levels;
    std::vector<Extent> down;
  };
  const Case cases[] = {
      {{15, 15}, 6, {}},                  // half side 7: no level
      {{32, 16}, 6, {{16, 8}}},           // exactly one
      {{16, 200}, 6, {{8, 100}}},         // a width under 16 stops the chain
      {{1, 1}, 6, {}},
      {{3840, 2160}, 8, {{1920, 1080}, {960, 540}, {480, 270}, {240, 135}, {120, 67}, {60, 33}, {30, 16}, {15, 8}}},
      {{3840, 2160}, 4, {{1920, 1080}, {960, 540}, {480, 270}, {240, 135}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.output.width << "x" << c.output.height << " levels " << c.levels);
    std::vector<Extent> chain = BloomChain(c.output, c.levels);
    // A fatal check, because the loop below indexes c.down by the chain's length and would read
    // past its end if the chain came out longer.
    ASSERT_EQ(chain.size(), c.down.size());
    for (size_t i = 0; i < chain.size(); ++i) {
      EXPECT_EQ(chain[i].width, c.down[i].width) << i;
      EXPECT_EQ(chain[i].height, c.down[i].height) << i;
    }
  }
}

// Each side is rounded down to a power of two by itself, so 1000 x 600 becomes 512 x 512. The
// level count comes from the longer side down to 1: 512 takes 9 halvings, hence 10 levels, and 1 x
// 256 takes 8, hence 9.
TEST(FrameMath, PyramidsArePowersOfTwoWithTheFullChain) {
  struct Case {
    Extent render, pyramid;
    uint32_t levels;
  };
  const Case cases[] = {
      {{1000, 600}, {512, 512}, 10}, {{1, 1}, {1, 1}, 1}, {{1, 300}, {1, 256}, 9}, {{1024, 1024}, {1024, 1024}, 11}};
  for (const Case& c : cases) {
    Extent p = PyramidExtent(c.render);
    EXPECT_EQ(p.width, c.pyramid.width);
    EXPECT_EQ(p.height, c.pyramid.height);
    EXPECT_EQ(PyramidLevels(c.render), c.levels);
  }
}

TEST(FrameMath, RenderExtentsFollowTheScaleRules) {
  struct Case {
    Extent output;
    float renderScale;
    bool taa, vendor;
    Extent render;
  };
  // FrameRenderScale first bounds the requested scale, then RenderExtent applies it to each side.
  // A request of 0.2 is raised to 0.5 under TAA (1280 to 640) and to a third with a vendor
  // upscaler (1200 to 400). Without TAA the frame keeps its full size, and 1.5 is cut to 1.
  const Case cases[] = {
      {{1, 1}, 0.5f, true, false, {1, 1}},           // never 0
      {{1280, 720}, 0.2f, true, false, {640, 360}},  // TAA: at least half
      {{1200, 720}, 0.2f, true, true, {400, 240}},   // a vendor upscaler: at least a third
      {{1280, 720}, 0.2f, false, false, {1280, 720}},
      {{1280, 720}, 1.5f, true, false, {1280, 720}},
      {{3, 3}, 0.5f, true, false, {2, 2}},  // 1.5 rounds away from zero
  };
  for (const Case& c : cases) {
    Extent r = RenderExtent(c.output, FrameRenderScale(c.renderScale, c.taa, c.vendor));
    EXPECT_EQ(r.width, c.render.width) << c.output.width << " " << c.renderScale;
    EXPECT_EQ(r.height, c.render.height) << c.output.width << " " << c.renderScale;
  }
}

TEST(FrameMath, TaaJitterStaysInsideThePixelAndRepeatsEveryEight) {
  for (uint64_t i = 0; i < 8; ++i) {
    glm::vec2 j = TaaJitter(i);
    EXPECT_LE(std::abs(j.x), 0.5f);
    EXPECT_LE(std::abs(j.y), 0.5f);
    EXPECT_EQ(j, TaaJitter(i + 8));
  }
  // A jitter stuck at one value would pass the range and repeat checks above, so two neighbouring
  // frames must differ.
  EXPECT_NE(TaaJitter(1), TaaJitter(2));
  // Halton mirrors the index's digits behind the point: 1 in base 2 becomes 0.1, a half, and 2 in
  // base 3 becomes 0.2, two thirds.
  EXPECT_FLOAT_EQ(Halton(1, 2), 0.5f);
  EXPECT_FLOAT_EQ(Halton(2, 3), 2.0f / 3.0f);
}

TEST(FrameMath, ACutIsAJumpATurnOrTheCamerasOwnFlag) {
  struct Case {
    const char* label;
    glm::vec3 move;
    float yaw;  // degrees turned from the stored forward (-Z)
    bool flag, cut;
  };
  // The rows bracket each limit closely: the distance between 3.9 and 4.1 m, the turn between 39
  // and 41 degrees. One reason at a time is enough for a cut.
  const Case cases[] = {
      {"still", {0, 0, 0}, 0, false, false},
      {"3.9 m", {3.9f, 0, 0}, 0, false, false},
      {"4.1 m", {0, 4.1f, 0}, 0, false, true},
      {"39 degrees (dot 0.777)", {0, 0, 0}, 39, false, false},
      {"41 degrees (dot 0.755)", {0, 0, 0}, 41, false, true},
      {"the flag", {0, 0, 0}, 0, true, true},
  };
  for (const Case& c : cases) {
    Camera camera;
    // The stored position is away from the origin on purpose. A rule that measured from the origin
    // would see the 3.9 m row at (4.9, 2, 3), about 6.1 m out, and wrongly call it a cut.
    camera.position = glm::vec3(1, 2, 3) + c.move;
    // Yaw -90 looks along -Z, the stored forward passed below, so c.yaw is exactly the angle
    // between the two directions.
    camera.yaw = -90.0f + c.yaw;
    camera.cut = c.flag;
    EXPECT_EQ(IsCameraCut(camera, {1, 2, 3}, {0, 0, -1}), c.cut) << c.label;
  }
}

TEST(FrameMath, TheEnvironmentKeyFollowsOnlyWhatTheSkyIsMadeFrom) {
  WorldSettings gradient;
  const glm::vec3 light(3.0f);
  const std::string base = EnvironmentKey(gradient, {0, 1, 0}, light);
  // Direction and light both change here, yet the key must stay equal; a key that moved with the
  // sun would call for a new environment although the gradient looks the same.
  EXPECT_EQ(EnvironmentKey(gradient, {0.3f, 0.7f, 0.2f}, light * 2.0f), base) << "a gradient ignores the sun";
  WorldSettings red = gradient;
  red.sky_zenith = {1, 0, 0};
  EXPECT_NE(EnvironmentKey(red, {0, 1, 0}, light), base);

  WorldSettings physical;
  physical.sky_physical = true;
  EXPECT_TRUE(PhysicalSky(physical));
  const std::string sun = EnvironmentKey(physical, {0, 1, 0}, light);
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(sun.rfind("phys:", 0), 0u);
  EXPECT_NE(EnvironmentKey(physical, {0.1f, 1, 0}, light), sun) << "a physical sky follows the sun";
  EXPECT_EQ(EnvironmentKey(physical, {0, 2, 0}, light), sun) << "the direction is normalised";
  // 0.00001 rounds to 0.000 at three decimals, so a tiny drift of the sun leaves the key alone,
  // while the 0.1 above changes it.
  EXPECT_EQ(EnvironmentKey(physical, {0.00001f, 1, 0}, light), sun) << "three decimals";

  WorldSettings both = physical;
  both.sky_texture = "sky.hdr";
  EXPECT_FALSE(PhysicalSky(both)) << "an image wins over the physical sky";
  // With an image chosen the sun drops out of the key again, even though sky_physical is still
  // set.
  EXPECT_EQ(EnvironmentKey(both, {0.1f, 1, 0}, light), EnvironmentKey(both, {0, 1, 0}, light));
}

TEST(FrameMath, TheMappingMeetsItsInverseAndItsFixedPoints) {
  auto near = [](glm::vec3 a, glm::vec3 b) { return glm::length(a - b) < 1e-5f; };
  EXPECT_TRUE(near(Environment::UVToDir(0.5f, 0.5f), {1, 0, 0}));
  EXPECT_TRUE(near(Environment::UVToDir(0.5f, 0.0f), {0, 1, 0}));
  // u = 0 and u = 1 are the two edges of the image and meet in the same direction, -X.
  EXPECT_TRUE(near(Environment::UVToDir(0.0f, 0.5f), {-1, 0, 0}));
  EXPECT_TRUE(near(Environment::UVToDir(1.0f, 0.5f), {-1, 0, 0}));
  // The round trip uses points away from the seam and the poles, where one direction belongs to
  // more than one uv and the inverse could not return the one put in.
  for (glm::vec2 uv : {glm::vec2(0.3f, 0.2f), glm::vec2(0.8f, 0.7f), glm::vec2(0.55f, 0.45f)}) {
    glm::vec2 back = Environment::DirToUV(Environment::UVToDir(uv.x, uv.y));
    EXPECT_NEAR(back.x, uv.x, 1e-5f);
    EXPECT_NEAR(back.y, uv.y, 1e-5f);
  }
}

TEST(FrameMath, TheGradientRunsZenithHorizonGround) {
  WorldSettings s;
  // Zenith, horizon and ground each get a colour channel of their own, so a result's blue, green
  // and red read directly as the three weights.
  s.sky_zenith = {0, 0, 1};
  s.sky_horizon = {0, 1, 0};
  s.ground = {1, 0, 0};
  EXPECT_EQ(SkyTint(s, {0, 1, 0}), glm::vec3(0, 0, 1));
  EXPECT_EQ(SkyTint(s, {1, 0, 0}), glm::vec3(0, 1, 0));
  EXPECT_EQ(SkyTint(s, {0, -1, 0}), glm::vec3(1, 0, 0));
  // x is chosen to make the vector unit length: 0.9375 + 0.0625 = 1, with y at -0.25.
  EXPECT_FLOAT_EQ(SkyTint(s, glm::vec3(std::sqrt(1.0f - 0.0625f), -0.25f, 0)).x, 1.0f) << "ground from a quarter down";
  glm::vec3 mid = SkyTint(s, glm::normalize(glm::vec3(1, 1, 0)));
  // The blend towards the zenith is the up component to the power 0.6: at 45 degrees that is
  // 0.7071 ^ 0.6, about 0.812.
  EXPECT_NEAR(mid.z, std::pow(std::sqrt(0.5f), 0.6f), 1e-5f);
}

TEST(FrameMath, AConstantSkyProjectsOntoCoefficientZeroAlone) {
  for (glm::ivec2 size : {glm::ivec2(64, 32), glm::ivec2(512, 256), glm::ivec2(1, 1)}) {
    std::vector<float> rgb(size_t(size.x) * size.y * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) rgb[i] = 1.0f, rgb[i + 1] = 0.5f, rgb[i + 2] = 0.25f;
    Sh9 sh;
    ProjectEnvironmentSh(rgb.data(), size.x, size.y, sh);
    // a constant radiance L gives irradiance / pi = L, so the coefficient is L / 0.282095 ... times
    // the basis' own constant: c0 = 4 pi x L x 0.282095
    EXPECT_NEAR(sh.c[0], 4.0f * 3.1415927f * 0.282095f, 1e-3f) << size.x;
    // Coefficients are stored as c[k * 3 + channel], so c[1] is coefficient 0 for green: half of
    // red's 3.545, about 1.772.
    EXPECT_NEAR(sh.c[1], 0.5f * 4.0f * 3.1415927f * 0.282095f, 1e-3f);
    // A single texel gives one direction only, so the higher coefficients have nothing to cancel
    // against. Coefficient 0 must still come out right, which needs the texel weights to add up to
    // the whole sphere, 4 pi.
    if (size.x > 1) {
      for (int k = 1; k < 9; ++k)
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(sh.c[k * 3 + ch], 0.0f, 2e-3f) << "coefficient " << k;
    }
  }
  Sh9 none;
  // The 7s stand for stale contents: an empty image must overwrite them with zero, not leave them
  // in place.
  none.c.fill(7.0f);
  ProjectEnvironmentSh(nullptr, 0, 0, none);
  EXPECT_EQ(none.c[0], 0.0f);
}

TEST(FrameMath, BrightTexelsAreClampedBeforeTheProjection) {
  std::vector<float> rgb(64 * 32 * 3, 1000.0f), clamped(64 * 32 * 3, 64.0f);
  Sh9 a, b;
  ProjectEnvironmentSh(rgb.data(), 64, 32, a);
  ProjectEnvironmentSh(clamped.data(), 64, 32, b);
  // Equal results need a limit no higher than 64; with a higher one the image of 1000s would
  // project brighter than the image of 64s.
  EXPECT_FLOAT_EQ(a.c[0], b.c[0]);
}

TEST(FrameMath, ALargeSkyImageIsResampledNearest) {
  const int w = 4096, h = 2048;
  std::vector<float> rgb(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float* p = &rgb[(size_t(y) * w + x) * 3];
      // Every texel holds its own coordinates, so an output value names the source texel it came
      // from. The step is 8, so column 100 reads floor(100.5 x 8) = 804; averaging the block 800
      // to 807 would give 803.5.
      p[0] = float(x), p[1] = float(y), p[2] = 0.0f;
    }
  std::vector<float> out = ResampleNearest(rgb.data(), w, h, 512, 256);
  ASSERT_EQ(out.size(), 512u * 256u * 3u);
  for (glm::ivec2 t : {glm::ivec2(0, 0), glm::ivec2(511, 255), glm::ivec2(100, 37)}) {
    const float* p = &out[(size_t(t.y) * 512 + t.x) * 3];
    EXPECT_EQ(p[0], std::floor((t.x + 0.5f) / 512 * w)) << t.x;  // one texel, never an average
    EXPECT_EQ(p[1], std::floor((t.y + 0.5f) / 256 * h)) << t.y;
  }
}

TEST(FrameMath, WhiteBalanceGainsKeepLuminanceAndLeaveDaylightAlone) {
  struct Case {
    float kelvin, tint;
    int warmer;  // 1: red above blue, -1: blue above red, 0: neutral
  };
  // The last row pairs daylight with a strong tint and still expects red equal to blue, because
  // tint shifts green against both of them together.
  const Case cases[] = {{6500, 0, 0}, {3200, 0, 1}, {12000, 0, -1}, {500, 0, 1}, {6500, 300, 0}};
  for (const Case& c : cases) {
    glm::vec3 g = WhiteBalanceGains(c.kelvin, c.tint);
    // These are the Rec. 709 luminance weights; a weighted sum of 1 means that the gains recolour
    // a white without changing its brightness.
    EXPECT_NEAR(glm::dot(g, glm::vec3(0.2126f, 0.7152f, 0.0722f)), 1.0f, 1e-4f) << c.kelvin;
    if (c.warmer == 0) EXPECT_NEAR(g.r, g.b, 1e-4f) << c.kelvin;
    if (c.warmer > 0) EXPECT_GT(g.r, g.b + 0.1f) << c.kelvin;
    if (c.warmer < 0) EXPECT_GT(g.b, g.r + 0.1f) << c.kelvin;
  }
  // With red equal to blue and luminance 1, green at 1 forces the other two to 1 as well, so 6500
  // K without tint changes nothing.
  EXPECT_NEAR(WhiteBalanceGains(6500, 0).g, 1.0f, 1e-4f);
  // the tint is clamped at 100: green 0.8 of red and blue
  glm::vec3 tinted = WhiteBalanceGains(6500, 300);
  EXPECT_NEAR(tinted.g / tinted.r, 0.8f, 1e-4f);
  EXPECT_EQ(WhiteBalanceGains(6500, 300), WhiteBalanceGains(6500, 100));
}

}  // namespace
}  // namespace qs::vk::test
