// Textures as the Vulkan renderer receives them (pixels and levels kept in memory): colours, the grid,
// decoding of image files good and broken, and the compressed level lists.
#include "scene/Texture.h"
#include "render/GlObjects.h"
#include "scene/TextureCache.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include <stb_image.h>
#include <stb_image_write.h>

namespace qs {
namespace {

using test::LogCapture;
using Rgba = std::array<uint8_t, 4>;

class TextureTest : public ::testing::Test {
 protected:
  void SetUp() override { glObjectsEnabled = false; }
};

Rgba PixelAt(const Texture& t, int row, int column) {
  // Rows are tightly packed, four bytes a texel: row 2, column 200 of the 256-wide grid starts at
  // (2 x 256 + 200) x 4 = 2848. The caller keeps row and column in range.
  const uint8_t* p = &t.pixels[(static_cast<size_t>(row) * t.width + column) * 4];
  return {p[0], p[1], p[2], p[3]};
}

std::vector<uint8_t> EncodePng(int width, int height, int channels, const std::vector<uint8_t>& pixels) {
  std::vector<uint8_t> out;
  stbi_write_png_to_func(
      [](void* context, void* data, int size) {
        // The writer takes a plain function pointer, so the lambda can't capture and the output
        // vector travels through the context argument. Appending also copes with data that comes
        // in several pieces.
        auto* bytes = static_cast<std::vector<uint8_t>*>(context);
        bytes->insert(bytes->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
      },
      &out, width, height, channels, pixels.data(), width * channels);
  return out;
}

TEST_F(TextureTest, AColourIsClampedAndRoundedToBytes) {
  struct Case {
    float r, g, b, a;
    Rgba expected;
  };
  // Channels are clamped to 0..1, then rounded to the nearest byte: 0.5 x 255 = 127.5 gives 128,
  // 0.998 x 255 = 254.49 gives 254 and 0.003 x 255 = 0.765 gives 1, where truncation would give
  // 127, 254 and 0.
  const Case cases[] = {
      {1.0f, 0.5f, 0.0f, 2.0f, {255, 128, 0, 255}},
      {-1.0f, 0.25f, 0.998f, 0.0f, {0, 64, 254, 0}},
      {0.001f, 0.003f, 1.5f, 0.5f, {0, 1, 255, 128}},
  };
  for (const Case& c : cases) {
    auto t = Texture::FromColor(c.r, c.g, c.b, c.a, true);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->width, 1);
    EXPECT_EQ(t->height, 1);
    EXPECT_TRUE(t->srgb);
    EXPECT_EQ(t->gl_name, 0u) << "no OpenGL object while Vulkan draws";
    ASSERT_EQ(t->pixels.size(), 4u);
    EXPECT_EQ(PixelAt(*t, 0, 0), c.expected) << c.r << " " << c.g << " " << c.b << " " << c.a;
  }
}

TEST_F(TextureTest, TheGridHasABorderOnTwoEdgesAndThinSubLines) {
  auto grid = MakeGridTexture({1, 1, 1}, {0.55f, 0.55f, 0.55f});
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->width, 256);
  EXPECT_EQ(grid->height, 256);
  EXPECT_TRUE(grid->srgb);
  EXPECT_EQ(PixelAt(*grid, 0, 0), (Rgba{140, 140, 140, 255})) << "line colour, truncated";
  EXPECT_EQ(PixelAt(*grid, 2, 200), (Rgba{140, 140, 140, 255})) << "the border is three pixels wide";
  EXPECT_EQ(PixelAt(*grid, 200, 2), (Rgba{140, 140, 140, 255}));
  EXPECT_EQ(PixelAt(*grid, 3, 200), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(PixelAt(*grid, 10, 10), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(PixelAt(*grid, 10, 64), (Rgba{203, 203, 203, 255})) << "sub-line: 0.45 line + 0.55 base";
  EXPECT_EQ(PixelAt(*grid, 192, 10), (Rgba{203, 203, 203, 255}));
  EXPECT_EQ(PixelAt(*grid, 255, 255), (Rgba{255, 255, 255, 255})) << "no line on the far edges";
}

TEST_F(TextureTest, GridChannelsFollowTheirOwnColours) {
  // Blue leaves the 0..1 range in both colours to show when clamping happens. Mixed first it is
  // 0.45 x -0.5 + 0.55 x 1.2 = 0.435, byte 110; clamped first it would be 0.55, byte 140.
  auto grid = MakeGridTexture({0.2f, 0.4f, 1.2f}, {0.0f, 1.0f, -0.5f});
  EXPECT_EQ(PixelAt(*grid, 1, 1), (Rgba{0, 255, 0, 255}));
  EXPECT_EQ(PixelAt(*grid, 100, 100), (Rgba{51, 102, 255, 255}));
  // 0.45 x line + 0.55 x base, per channel, clamped after mixing: (0.11, 0.67, 0.435)
  EXPECT_EQ(PixelAt(*grid, 128, 100), (Rgba{28, 170, 110, 255}));
}

TEST_F(TextureTest, AnEncodedImageDecodesToFourChannels) {
  const std::vector<uint8_t> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30, 40, 50, 60, 70, 80, 90};
  const std::vector<uint8_t> png = EncodePng(3, 2, 3, rgb);
  ASSERT_FALSE(png.empty());
  auto t = Texture::FromEncoded(png.data(), png.size(), false, "three.png");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->width, 3);
  EXPECT_EQ(t->height, 2);
  EXPECT_FALSE(t->srgb);
  ASSERT_EQ(t->pixels.size(), 3u * 2u * 4u);
  EXPECT_EQ(PixelAt(*t, 0, 1), (Rgba{0, 255, 0, 255}));
  EXPECT_EQ(PixelAt(*t, 1, 2), (Rgba{70, 80, 90, 255})) << "rows in file order, alpha added";

  std::vector<uint8_t> pixels;
  int32_t width = 0, height = 0;
  ASSERT_TRUE(DecodeImageRgba8(png.data(), png.size(), pixels, width, height));
  EXPECT_EQ(pixels, t->pixels);
  EXPECT_EQ(width, 3);
  EXPECT_EQ(height, 2);
}

TEST_F(TextureTest, ABrokenImageIsReportedWithItsFileAndTheDecodersReasonAndGivesNoTexture) {
  std::vector<uint8_t> png = EncodePng(8, 8, 4, std::vector<uint8_t>(8 * 8 * 4, 77));
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"not an image", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}},
      {"a PNG cut short", std::vector<uint8_t>(png.begin(), png.begin() + static_cast<long>(png.size() / 2))},
      {"nothing at all", {}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    auto t = Texture::FromEncoded(c.bytes.data(), c.bytes.size(), true, "walls/brick.png");
    EXPECT_FALSE(t) << c.what;
    // stb_image keeps just the latest reason, so it is read right after the failed decode and
    // before the next case replaces it.
    const std::string reason = stbi_failure_reason();
    EXPECT_TRUE(log.Has("warn ", "Could not decode image: walls/brick.png: " + reason)) << c.what << ": " << reason;
    EXPECT_EQ(log.Lines().size(), 1u) << c.what;
  }
}

TEST_F(TextureTest, DecodingAloneFailsQuietlyAndLeavesItsOutputs) {
  LogCapture log;
  std::vector<uint8_t> pixels = {1, 2, 3};
  int32_t width = 5, height = 6;
  // Starts with the first four bytes of a PNG signature and then departs from it, so the decoder
  // has to refuse it. The outputs hold odd values beforehand so that any write to them shows.
  const uint8_t junk[] = {0x89, 'P', 'N', 'G', 0, 0};
  EXPECT_FALSE(DecodeImageRgba8(junk, sizeof junk, pixels, width, height));
  EXPECT_EQ(pixels, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(width, 5);
  EXPECT_EQ(height, 6);
  EXPECT_TRUE(log.Lines().empty());
}

std::vector<cook::Level> Levels(std::vector<std::pair<int, int>> sizes) {
  std::vector<cook::Level> levels;
  uint8_t fill = 1;
  for (auto [w, h] : sizes) {
    cook::Level level;
    level.width = w;
    level.height = h;
    // Sixteen bytes for each 4 x 4 block, part blocks counted whole: 8 x 4 takes 2 blocks, 32
    // bytes, and 1 x 1 still takes 16. The fill goes up by one per level, so levels in the wrong
    // order differ.
    level.data.assign(static_cast<size_t>((w + 3) / 4) * ((h + 3) / 4) * 16, fill++);
    levels.push_back(level);
  }
  return levels;
}

TEST_F(TextureTest, CompressedLevelsAreKeptForVulkan) {
  const auto levels = Levels({{8, 4}, {4, 2}, {2, 1}, {1, 1}});
  auto bc7 = Texture::FromBc7Levels(levels, true);
  ASSERT_TRUE(bc7);
  EXPECT_EQ(bc7->width, 8);
  EXPECT_EQ(bc7->height, 4);
  EXPECT_EQ(bc7->block_width, 0) << "a zero block size marks BC7";
  ASSERT_EQ(bc7->levels.size(), 4u);
  EXPECT_EQ(bc7->levels[0], levels[0].data);
  EXPECT_EQ(bc7->levels[3], levels[3].data);
  EXPECT_TRUE(bc7->pixels.empty());

  // The same lists fit 6 x 6 blocks: 8 x 4 again needs 2 x 1 blocks and the smaller levels one.
  auto astc = Texture::FromAstcLevels(levels, false, 6, 6);
  ASSERT_TRUE(astc);
  EXPECT_EQ(astc->block_width, 6);
  EXPECT_EQ(astc->block_height, 6);
  EXPECT_EQ(astc->levels.size(), 4u);
  EXPECT_FALSE(astc->srgb);

  EXPECT_FALSE(Texture::FromBc7Levels({}, true));
  EXPECT_FALSE(Texture::FromAstcLevels({}, true, 4, 4));
}

TEST_F(TextureTest, AstcLevelsGiveNothingWhileOpenGLDraws) {
  glObjectsEnabled = true;  // refused before any OpenGL call, so no context is needed
  EXPECT_FALSE(Texture::FromAstcLevels(Levels({{4, 4}}), true, 4, 4));
}

}  // namespace
}  // namespace qs
