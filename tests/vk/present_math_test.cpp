// Presentation arithmetic: an eye cropped to the window, two eyes splitting it, the foveation
// density map's bytes, a shading-rate tile's decision, the HDR compose constants and the post
// chain's sharpening.
#include <gtest/gtest.h>

#include <cmath>

#include "vk/PresentMath.h"

namespace qs::vk::test {
namespace {

TEST(PresentMath, ShowImageCropsTheMiddleAtTheWindowsShape) {
  struct Case {
    uint32_t ww, wh, iw, ih;
    glm::vec2 scale, offset;
  };
  const Case cases[] = {
      {1920, 1080, 1000, 1000, {1.0f, 0.5625f}, {0.0f, 0.21875f}},
      {1000, 1000, 1920, 1080, {0.5625f, 1.0f}, {0.21875f, 0.0f}},
      {640, 480, 1280, 960, {1.0f, 1.0f}, {0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ww << "x" << c.wh << " showing " << c.iw << "x" << c.ih);
    const MirrorCrop crop = ShowImageCrop(c.ww, c.wh, c.iw, c.ih);
    EXPECT_FLOAT_EQ(crop.scale.x, c.scale.x);
    EXPECT_FLOAT_EQ(crop.scale.y, c.scale.y);
    EXPECT_FLOAT_EQ(crop.offset.x, c.offset.x);
    EXPECT_FLOAT_EQ(crop.offset.y, c.offset.y);
  }
}

TEST(PresentMath, TwoEyesTakeIntegerHalvesTheRightTheOddColumn) {
  const uint32_t widths[][3] = {{1921, 960, 961}, {1920, 960, 960}, {1, 0, 1}};
  for (const auto& w : widths) {
    const EyeSplit split = SplitEyes(w[0]);
    EXPECT_EQ(split.left, w[1]) << w[0];
    EXPECT_EQ(split.right, w[2]) << w[0];
  }
}

TEST(PresentMath, FoveationOffIsFullRateEverywhere) {
  const std::vector<uint8_t> bytes = DensityMapBytes(40, 30, {0.3f, 0.7f}, false);
  ASSERT_EQ(bytes.size(), 40u * 30u * 2u);
  for (uint8_t b : bytes) ASSERT_EQ(b, 255);
}

TEST(PresentMath, ACentredLensCoarsensAcrossBeforeDown) {
  const uint32_t n = 100;
  const std::vector<uint8_t> bytes = DensityMapBytes(n, n, {0.5f, 0.5f}, true);
  // along the middle row, at a distance d = 2 x |u - 0.5| from the centre
  struct Band {
    float d;
    uint8_t across, down;
  };
  const Band bands[] = {{0.03f, 255, 255}, {0.43f, 255, 255}, {0.47f, 128, 255}, {0.65f, 128, 128},
                        {0.83f, 64, 128},  {0.93f, 64, 64}};
  for (const Band& b : bands) {
    // texel x whose centre lies at u = 0.5 + d / 2, on row 49 (its centre 0.005 off the middle)
    const uint32_t x = uint32_t(std::floor((0.5f + b.d / 2.0f) * n));
    const uint8_t* t = &bytes[(49 * n + x) * 2];
    EXPECT_EQ(t[0], b.across) << "d " << b.d;
    EXPECT_EQ(t[1], b.down) << "d " << b.d;
  }
  // the corner is a quarter both ways
  EXPECT_EQ(bytes[0], 64);
  EXPECT_EQ(bytes[1], 64);
}

TEST(PresentMath, AShadingRateTileCoarsensWhereItIsFlatAndMotionRelaxesTheThreshold) {
  const float threshold = 0.01f;
  struct Case {
    const char* name;
    TileMeasure tile;
    uint32_t rate;
  };
  const Case cases[] = {
      {"flat, two edges", {0.005f, 0.005f, 2, 2, 0.0f}, 5},
      {"three edges across", {0.005f, 0.005f, 3, 0, 0.0f}, 1},
      {"busy down", {0.005f, 0.02f, 0, 0, 0.0f}, 4},
      {"busy both ways, still", {0.025f, 0.025f, 0, 0, 0.0f}, 0},
      {"busy both ways, moving 8 pixels", {0.025f, 0.025f, 0, 0, 8.0f}, 5},
      {"above three times the threshold", {0.031f, 0.031f, 0, 0, 8.0f}, 0},
  };
  EXPECT_FLOAT_EQ(MotionRelax(8.0f), 3.0f);
  for (const Case& c : cases) EXPECT_EQ(TileRate(c.tile, threshold), c.rate) << c.name;
}

TEST(PresentMath, HdrComposeConstantsFollowPaperWhiteAndTheHudsBrightness) {
  struct Case {
    int mode;
    float paper, hud;
    HdrCompose expected;
  };
  const Case cases[] = {
      {1, 200.0f, 1.0f, {1.0f, 200.0f, 200.0f}},
      {2, 80.0f, 2.0f, {2.0f, 80.0f, 160.0f}},
      {1, 0.5f, 10.0f, {1.0f, 1.0f, 4.0f}},   // paper white at least 1, HUD at most 4 x
      {1, 300.0f, 0.1f, {1.0f, 300.0f, 75.0f}},  // HUD at least a quarter
  };
  for (const Case& c : cases) {
    const HdrCompose h = HdrComposeConstants(c.mode, c.paper, c.hud);
    EXPECT_FLOAT_EQ(h.mode, c.expected.mode);
    EXPECT_FLOAT_EQ(h.paperWhite, c.expected.paperWhite);
    EXPECT_FLOAT_EQ(h.hudNits, c.expected.hudNits);
  }
}

TEST(PresentMath, SharpeningIsTheUpscalerSharpnessAtScaleOneCappedAndOffWithoutTaa) {
  EXPECT_FLOAT_EQ(PostSharpen(1.0f, 0.25f, true, false), 0.25f);
  EXPECT_FLOAT_EQ(PostSharpen(0.5f, 0.25f, true, false), 0.55f);
  EXPECT_FLOAT_EQ(PostSharpen(0.5f, 0.5f, true, false), 0.6f);
  EXPECT_FLOAT_EQ(PostSharpen(1.0f, 0.25f, true, true), 0.0f);
  EXPECT_FLOAT_EQ(PostSharpen(1.0f, 0.25f, false, false), 0.0f);
}

}  // namespace
}  // namespace qs::vk::test
