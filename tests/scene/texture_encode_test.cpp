// The encoders and the mip chain: BC7 blocks checked through the tests' own decoder, ASTC levels
// through astc-encoder's decompressor, and the box downsample.
#include <astcenc.h>
#include <gtest/gtest.h>

#include <cstring>

#include "scene/Bc7Encoder.h"
#include "scene/Cook.h"
#include "scene/bc7_decoder.h"
#include "scene/cook_levels.h"

namespace qs {
namespace {

std::vector<uint8_t> DecodeLevel0(const std::vector<cook::Level>& levels, const test::Rgba8Image& image) {
  std::vector<uint8_t> decoded;
  EXPECT_FALSE(levels.empty());
  if (levels.empty()) return decoded;
  EXPECT_TRUE(test::DecodeBc7Image(levels[0].data, image.width, image.height, decoded));
  return decoded;
}

// Alpha only, as RGBA with the alpha copied to R, for the PSNR helper.
std::vector<uint8_t> AlphaAsRed(const std::vector<uint8_t>& rgba) {
  std::vector<uint8_t> out(rgba.size(), 0);
  for (size_t i = 0; i < rgba.size(); i += 4) out[i] = rgba[i + 3];
  return out;
}

TEST(Bc7Encoder, PartitionTableAnchorsLieInTheSecondSubset) {
  for (int p = 0; p < 64; ++p) {
    EXPECT_EQ(bc7::PartitionSubset(p, 0), 0) << p;
    EXPECT_EQ(bc7::PartitionSubset(p, bc7::PartitionAnchor(p)), 1) << p;
  }
}

TEST(Bc7Encoder, SmoothColourDecodesAbove40dB) {
  const test::Rgba8Image image = test::SmoothImage(64, 64);
  const std::vector<uint8_t> decoded = DecodeLevel0(cook::EncodeBC7(image.pixels, 64, 64), image);
  EXPECT_GE(test::Psnr(image.pixels, decoded, 4), 40.0);
}

TEST(Bc7Encoder, NoisyPhotoDecodesAbove35dB) {
  const test::Rgba8Image image = test::NoisyPhotoImage(128, 128, 7);
  const std::vector<uint8_t> decoded = DecodeLevel0(cook::EncodeBC7(image.pixels, 128, 128), image);
  EXPECT_GE(test::Psnr(image.pixels, decoded, 3), 35.0);
  for (size_t i = 3; i < decoded.size(); i += 4) ASSERT_EQ(decoded[i], 255) << "opaque stays opaque";
}

TEST(Bc7Encoder, AlphaSurvivesRampsAndCutOuts) {
  const test::Rgba8Image image = test::AlphaImage(64, 64);
  const std::vector<uint8_t> decoded = DecodeLevel0(cook::EncodeBC7(image.pixels, 64, 64), image);
  EXPECT_GE(test::Psnr(AlphaAsRed(image.pixels), AlphaAsRed(decoded), 1), 40.0);
  EXPECT_GE(test::Psnr(image.pixels, decoded, 3), 35.0);
  int wrongCutOut = 0;
  for (size_t i = 32 * 64 * 4 + 3; i < decoded.size(); i += 4) wrongCutOut += decoded[i] != image.pixels[i];
  EXPECT_EQ(wrongCutOut, 0) << "fully clear and fully opaque pixels keep exactly 0 and 255";
}

TEST(Bc7Encoder, EachModeAloneEncodesWhatItCan) {
  bc7::Init();
  const test::Rgba8Image opaque = test::NoisyPhotoImage(16, 16, 3);
  const test::Rgba8Image clear = test::AlphaImage(16, 16);
  struct Case {
    int mode;
    const test::Rgba8Image* image;
  } cases[] = {{1, &opaque}, {5, &clear}, {6, &opaque}, {6, &clear}, {7, &clear}};
  for (const Case& c : cases) {
    bc7::Params params;
    params.m_modeMask = 1u << c.mode;
    uint8_t pixels[64], block[16], decoded[64];
    for (int y = 0; y < 4; ++y) std::memcpy(&pixels[y * 16], &c.image->pixels[y * 16 * 4], 16);
    const uint64_t error = bc7::CompressBlock(block, pixels, params);
    EXPECT_EQ(test::Bc7BlockMode(block), c.mode);
    ASSERT_TRUE(test::DecodeBc7Block(block, decoded));
    uint64_t measured = 0;
    for (int i = 0; i < 64; ++i) measured += (pixels[i] - decoded[i]) * (pixels[i] - decoded[i]);
    EXPECT_EQ(measured, error) << "mode " << c.mode << ": the reported error is the decoded one";
  }
}

TEST(Bc7Encoder, MipChainSizesAndEdgePixels) {
  const test::Rgba8Image smooth = test::SmoothImage(64, 64);
  test::Rgba8Image image{5, 3, {}};
  for (int y = 0; y < 3; ++y)
    image.pixels.insert(image.pixels.end(), &smooth.pixels[y * 64 * 4], &smooth.pixels[(y * 64 + 5) * 4]);
  const std::vector<cook::Level> levels = cook::EncodeBC7(image.pixels, 5, 3);
  ASSERT_EQ(levels.size(), 3u);
  const int sizes[3][3] = {{5, 3, 32}, {2, 1, 16}, {1, 1, 16}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(levels[i].width, sizes[i][0]);
    EXPECT_EQ(levels[i].height, sizes[i][1]);
    EXPECT_EQ(levels[i].data.size(), static_cast<size_t>(sizes[i][2]));
  }
  std::vector<uint8_t> decoded;
  ASSERT_TRUE(test::DecodeBc7Image(levels[0].data, 5, 3, decoded));
  EXPECT_GE(test::Psnr(image.pixels, decoded, 4), 40.0) << "edge blocks repeat the last column and row";
  EXPECT_EQ(cook::EncodeBC7(image.pixels, 1, 1).size(), 1u);
  EXPECT_TRUE(cook::EncodeBC7({1, 2, 3}, 5, 3).empty()) << "too few pixels";
}

TEST(Downsample, AveragesTwoByTwoBoxesWithRoundingAndDropsOddEdges) {
  // 5 x 3, channel value = 10 x column + row, alpha = column
  std::vector<uint8_t> pixels(5 * 3 * 4);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      uint8_t* p = &pixels[(y * 5 + x) * 4];
      p[0] = p[1] = p[2] = static_cast<uint8_t>(10 * x + y);
      p[3] = static_cast<uint8_t>(x);
    }
  int w = 0, h = 0;
  std::vector<uint8_t> half = cook::Downsample(pixels, 5, 3, w, h);
  ASSERT_EQ(w, 2);
  ASSERT_EQ(h, 1);
  EXPECT_EQ(half[0], (0 + 10 + 1 + 11 + 2) / 4);
  EXPECT_EQ(half[4], (20 + 30 + 21 + 31 + 2) / 4) << "columns 2 and 3: column 4 is dropped";
  EXPECT_EQ(half[3], (0 + 1 + 0 + 1 + 2) / 4) << "alpha rounds to 1";

  // a single column repeats: 1 x 2 -> 1 x 1 averages the two rows only
  std::vector<uint8_t> column = {0, 0, 0, 0, 3, 3, 3, 3};
  std::vector<uint8_t> one = cook::Downsample(column, 1, 2, w, h);
  EXPECT_EQ(w, 1);
  EXPECT_EQ(h, 1);
  EXPECT_EQ(one[0], (0 + 0 + 3 + 3 + 2) / 4);
}

// astc-encoder's own decompressor gives the pictures back.
std::vector<uint8_t> DecodeAstc(const cook::Level& level, bool srgb, int block) {
  astcenc_config config{};
  EXPECT_EQ(astcenc_config_init(srgb ? ASTCENC_PRF_LDR_SRGB : ASTCENC_PRF_LDR, block, block, 1, ASTCENC_PRE_MEDIUM,
                                ASTCENC_FLG_DECOMPRESS_ONLY, &config),
            ASTCENC_SUCCESS);
  astcenc_context* context = nullptr;
  EXPECT_EQ(astcenc_context_alloc(&config, 1, &context), ASTCENC_SUCCESS);
  std::vector<uint8_t> out(static_cast<size_t>(level.width) * level.height * 4);
  void* slices[1] = {out.data()};
  astcenc_image image{static_cast<unsigned>(level.width), static_cast<unsigned>(level.height), 1, ASTCENC_TYPE_U8,
                      slices};
  const astcenc_swizzle swizzle{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
  EXPECT_EQ(astcenc_decompress_image(context, level.data.data(), level.data.size(), &image, &swizzle, 0),
            ASTCENC_SUCCESS);
  astcenc_context_free(context);
  return out;
}

TEST(AstcEncoder, BlockCountsFollowTheBlockSizeAndThePicturesComeBack) {
  const test::Rgba8Image image = test::SmoothImage(13, 13);
  const std::vector<cook::Level> colour = cook::EncodeAstc(image.pixels, 13, 13, true, 6, 6);
  const std::vector<cook::Level> data = cook::EncodeAstc(image.pixels, 13, 13, false, 4, 4);
  ASSERT_EQ(colour.size(), 4u);  // 13, 6, 3, 1
  ASSERT_EQ(data.size(), 4u);
  EXPECT_EQ(colour[0].data.size(), 144u);
  EXPECT_EQ(data[0].data.size(), 256u);
  EXPECT_EQ(colour[3].width, 1);
  EXPECT_EQ(colour[3].data.size(), 16u);
  EXPECT_GE(test::Psnr(image.pixels, DecodeAstc(colour[0], true, 6), 4), 35.0);
  EXPECT_GE(test::Psnr(image.pixels, DecodeAstc(data[0], false, 4), 4), 40.0);
}

TEST(AstcEncoder, AlphaSurvives) {
  const test::Rgba8Image image = test::AlphaImage(32, 32);
  const std::vector<cook::Level> levels = cook::EncodeAstc(image.pixels, 32, 32, false, 4, 4);
  ASSERT_FALSE(levels.empty());
  EXPECT_GE(test::Psnr(AlphaAsRed(image.pixels), AlphaAsRed(DecodeAstc(levels[0], false, 4)), 1), 35.0);
}

TEST(AstcEncoder, AnImpossibleBlockSizeGivesNoLevels) {
  const test::Rgba8Image image = test::SmoothImage(8, 8);
  EXPECT_TRUE(cook::EncodeAstc(image.pixels, 8, 8, true, 7, 3).empty());
}

}  // namespace
}  // namespace qs
