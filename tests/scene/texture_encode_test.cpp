// The encoders and the mip chain: BC7 blocks checked through the tests' own decoder, ASTC levels
// through astc-encoder's decompressor, and the box downsample.
#include <astcenc.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "scene/Bc7Encoder.h"
#include "scene/Cook.h"
#include "scene/bc7_decoder.h"
#include "scene/cook_levels.h"

namespace qs {
namespace {

// Decodes with the source image's size, not the level's own, so level 0 has to be full size. The
// checks are EXPECT because gtest's ASSERT macros need a function that returns void; an empty
// level list therefore fails the test and still returns an empty vector.
std::vector<uint8_t> DecodeLevel0(const std::vector<cook::Level>& levels, const test::Rgba8Image& image) {
  std::vector<uint8_t> decoded;
  EXPECT_FALSE(levels.empty());
  if (levels.empty()) return decoded;
  EXPECT_TRUE(test::DecodeBc7Image(levels[0].data, image.width, image.height, decoded));
  return decoded;
}

// Alpha only, as RGBA with the alpha copied to R, for the PSNR helper.
std::vector<uint8_t> AlphaAsRed(const std::vector<uint8_t>& rgba) {
  // G, B and A stay 0, so callers pass 1 as the last argument to Psnr and let only the red channel
  // count.
  std::vector<uint8_t> out(rgba.size(), 0);
  for (size_t i = 0; i < rgba.size(); i += 4) out[i] = rgba[i + 3];
  return out;
}

// BC7 leaves out the top index bit of each subset's anchor pixel. Pixel 0 is the anchor of the
// first subset, so it must lie in subset 0, and the second anchor must lie in subset 1; otherwise
// the wrong pixel would lose its bit.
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
  // Alpha is left out of the PSNR above and held to exactly 255 here, since an average could hide
  // a few slightly transparent pixels.
  for (size_t i = 3; i < decoded.size(); i += 4) ASSERT_EQ(decoded[i], 255) << "opaque stays opaque";
}

TEST(Bc7Encoder, AlphaSurvivesRampsAndCutOuts) {
  const test::Rgba8Image image = test::AlphaImage(64, 64);
  const std::vector<uint8_t> decoded = DecodeLevel0(cook::EncodeBC7(image.pixels, 64, 64), image);
  EXPECT_GE(test::Psnr(AlphaAsRed(image.pixels), AlphaAsRed(decoded), 1), 40.0);
  EXPECT_GE(test::Psnr(image.pixels, decoded, 3), 35.0);
  int wrongCutOut = 0;
  // The start is the alpha byte of the first pixel in row 32, so the count covers the lower half
  // of the 64 x 64 image.
  for (size_t i = 32 * 64 * 4 + 3; i < decoded.size(); i += 4) wrongCutOut += decoded[i] != image.pixels[i];
  EXPECT_EQ(wrongCutOut, 0) << "fully clear and fully opaque pixels keep exactly 0 and 255";
}

TEST(Bc7Encoder, EachModeAloneEncodesWhatItCan) {
  bc7::Init();
  const test::Rgba8Image opaque = test::NoisyPhotoImage(16, 16, 3);
  const test::Rgba8Image clear = test::AlphaImage(16, 16);
  // Mode 1 stores no alpha, so it is paired only with the opaque image; modes 5 and 7 get the one
  // with alpha, and mode 6 is run on both.
  struct Case {
    int mode;
    const test::Rgba8Image* image;
  } cases[] = {{1, &opaque}, {5, &clear}, {6, &opaque}, {6, &clear}, {7, &clear}};
  for (const Case& c : cases) {
    bc7::Params params;
    // Bit n of the mask allows mode n. With a single bit set, the encoder has no other mode to
    // fall back on, which is what the mode check below relies on.
    params.m_modeMask = 1u << c.mode;
    uint8_t pixels[64], block[16], decoded[64];
    // Takes the top left 4 x 4 block: image rows are 16 pixels of 4 bytes apart, block rows 16
    // bytes.
    for (int y = 0; y < 4; ++y) std::memcpy(&pixels[y * 16], &c.image->pixels[y * 16 * 4], 16);
    const uint64_t error = bc7::CompressBlock(block, pixels, params);
    EXPECT_EQ(test::Bc7BlockMode(block), c.mode);
    ASSERT_TRUE(test::DecodeBc7Block(block, decoded));
    uint64_t measured = 0;
    for (int i = 0; i < 64; ++i) measured += (pixels[i] - decoded[i]) * (pixels[i] - decoded[i]);
    EXPECT_EQ(measured, error) << "mode " << c.mode << ": the reported error is the decoded one";
  }
}

// The block at (bx, by) of an image whose size is a multiple of 4.
void CopyBlock(const test::Rgba8Image& image, int bx, int by, uint8_t pixels[64]) {
  // There is no clamping at the edges, so a block hanging over the right side would pick up pixels
  // of the next row. For width 256, block (2, 1) and y = 3, the source starts at (7 * 256 + 8) * 4
  // = byte 7200.
  for (int y = 0; y < 4; ++y)
    std::memcpy(&pixels[y * 16], &image.pixels[(static_cast<size_t>(by * 4 + y) * image.width + bx * 4) * 4], 16);
}

// Squared error of the decoded block against the pixels, each channel weighted.
uint64_t DecodedError(const uint8_t block[16], const uint8_t pixels[64], const uint32_t weights[4] = nullptr) {
  // Without weights each channel counts once. With them, i & 3 picks the channel's weight, so a
  // difference of -3 in a channel of weight 4 adds 36.
  uint8_t decoded[64];
  EXPECT_TRUE(test::DecodeBc7Block(block, decoded));
  uint64_t error = 0;
  for (int i = 0; i < 64; ++i) {
    const int d = pixels[i] - decoded[i];
    error += (weights ? weights[i & 3] : 1) * static_cast<uint64_t>(d * d);
  }
  return error;
}

// Compares all four bytes at once, so two pixels that differ only in alpha count as two colours.
int DistinctColours(const uint8_t pixels[64]) {
  std::vector<uint32_t> colours;
  for (int i = 0; i < 16; ++i) {
    uint32_t c;
    std::memcpy(&c, &pixels[i * 4], 4);
    if (std::find(colours.begin(), colours.end(), c) == colours.end()) colours.push_back(c);
  }
  return static_cast<int>(colours.size());
}

TEST(Bc7Encoder, OneColourBlocksComeBackExactly) {
  bc7::Init();
  const bc7::Params params;
  // The fixed seed gives the same colours on every run, so the k in a failure message is enough to
  // find the block again.
  std::mt19937 random(5);
  uint64_t total = 0;
  for (int k = 0; k < 3000; ++k) {
    // Two colours in three are opaque; alpha is drawn only when k is a multiple of 3.
    uint8_t colour[4] = {static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                         static_cast<uint8_t>(random()), static_cast<uint8_t>(k % 3 ? 255 : random())};
    // Greys 0 to 7 for k below 8, then 247 down to 240 for k from 8 to 15. Alpha keeps the value
    // chosen above.
    if (k < 16) colour[0] = colour[1] = colour[2] = static_cast<uint8_t>(k < 8 ? k : 255 - k);  // the ends
    if (k == 16) colour[0] = 127, colour[1] = 128, colour[2] = 129;  // odd and even in one colour
    uint8_t pixels[64], block[16];
    for (int i = 0; i < 16; ++i) std::memcpy(&pixels[i * 4], colour, 4);
    const uint64_t reported = bc7::CompressBlock(block, pixels, params);
    const uint64_t decoded = DecodedError(block, pixels);
    EXPECT_EQ(reported, decoded) << k;
    total += decoded;
  }
  // The sum is of squares, so zero means that not one channel of any of the 3000 colours was off.
  EXPECT_EQ(total, 0u) << "mean squared error per block " << total / 3000.0;
}

// The search with the shortcut switched off is the yardstick: each case's block may differ from it
// only by scoring no worse, and blocks the shortcut doesn't take come out byte for byte the same.
TEST(Bc7Encoder, FlatBlocksScoreNoWorseThanTheSearchUnderAnyMaskOrWeights) {
  bc7::Init();
  struct Case {
    const char* name;
    uint32_t mask;
    float modeWeights[4];  // modes 1, 5, 6, 7
    uint32_t channelWeights[4];
  } cases[] = {
      {"defaults", 0xFFFFFFFFu, {1, 1, 1, 1}, {1, 1, 1, 1}},
      {"mode 1 only", 1u << 1, {1, 1, 1, 1}, {1, 1, 1, 1}},
      {"mode 5 only", 1u << 5, {1, 1, 1, 1}, {1, 1, 1, 1}},
      {"mode 6 only", 1u << 6, {1, 1, 1, 1}, {1, 1, 1, 1}},
      {"mode 7 only", 1u << 7, {1, 1, 1, 1}, {1, 1, 1, 1}},
      {"modes 1 and 7", (1u << 1) | (1u << 7), {1, 1, 1, 1}, {1, 1, 1, 1}},
      {"none of ours", 1u << 0, {1, 1, 1, 1}, {1, 1, 1, 1}},
      {"weighted modes and channels", 0xFFFFFFFFu, {0.5f, 2, 1.5f, 1}, {3, 1, 2, 4}},
      {"mode 6 costly, green heavy", (1u << 1) | (1u << 6), {1, 1, 3, 1}, {1, 4, 1, 1}},
  };
  // The generator is shared by all the cases, so each sees different blocks, and adding or moving
  // a case changes the pixels of those after it.
  std::mt19937 random(21);
  for (const Case& c : cases) {
    bc7::Params fast;
    fast.m_modeMask = c.mask;
    fast.m_mode1ErrorWeight = c.modeWeights[0];
    fast.m_mode5ErrorWeight = c.modeWeights[1];
    fast.m_mode6ErrorWeight = c.modeWeights[2];
    fast.m_mode7ErrorWeight = c.modeWeights[3];
    std::memcpy(fast.m_weights, c.channelWeights, sizeof c.channelWeights);
    // Copied only once the mask and all the weights are set, so the two parameter sets differ in
    // nothing but the shortcut.
    bc7::Params search = fast;
    search.m_flatBlockFastPath = false;
    // The two blocks may use different modes, so their errors are compared after scaling by the
    // mode's weight: an error of 10 in mode 5 scores 20 when that weight is 2. Modes other than 1,
    // 5 and 6 take the last weight.
    auto score = [&](const uint8_t block[16], const uint8_t pixels[64]) {
      const int mode = test::Bc7BlockMode(block);
      const float weight = mode == 1 ? c.modeWeights[0] : mode == 5 ? c.modeWeights[1] : mode == 6 ? c.modeWeights[2] : c.modeWeights[3];
      return static_cast<double>(DecodedError(block, pixels, c.channelWeights)) * weight;
    };
    int differing = 0;
    for (int k = 0; k < 600; ++k) {
      // one colour, two near ones, two far apart, and a near-flat block of three or more
      uint8_t a[4], b[4], pixels[64];
      // b lies within 40 of a in each channel when k % 4 is 2, and within 4 otherwise.
      const int spread = k % 4 == 2 ? 40 : 4;
      for (int ch = 0; ch < 4; ++ch) {
        a[ch] = static_cast<uint8_t>(random());
        // The cast to int comes before the subtraction so that the offset can be negative, and the
        // clamp stops a wrap past the ends. With a = 250, spread 40 and a draw of 75, the sum 285
        // becomes 255.
        b[ch] = static_cast<uint8_t>(std::clamp(a[ch] + static_cast<int>(random() % (2 * spread + 1)) - spread, 0, 255));
      }
      if (k % 2) a[3] = b[3] = 255;
      // Bit i gives pixel i the colour b. Every fourth block has no bits set and is all a; in the
      // others bit 0 is cleared, so pixel 0 is still a.
      const uint32_t ofB = k % 4 == 0 ? 0 : static_cast<uint32_t>(random()) & 0xFFFEu;
      for (int i = 0; i < 16; ++i) std::memcpy(&pixels[i * 4], ofB >> i & 1 ? b : a, 4);
      // Flips the lowest bit of one colour channel in one pixel, which usually adds a third colour
      // by the smallest step there is. Alpha is not touched and stays 255.
      if (k % 4 == 3) pixels[(random() % 16) * 4 + random() % 3] ^= 1;
      uint8_t fastBlock[16], searchBlock[16];
      const uint64_t reported = bc7::CompressBlock(fastBlock, pixels, fast);
      bc7::CompressBlock(searchBlock, pixels, search);
      // The reported error includes the channel weights but not the mode weight, which is why
      // score() isn't used here.
      EXPECT_EQ(reported, DecodedError(fastBlock, pixels, c.channelWeights)) << c.name << " " << k;
      // Identical bytes would score the same, so only blocks that differ need the checks below.
      if (std::memcmp(fastBlock, searchBlock, 16) == 0) continue;
      ++differing;
      EXPECT_LE(DistinctColours(pixels), 2) << c.name << " " << k << ": only flat blocks leave the search";
      EXPECT_LE(score(fastBlock, pixels), score(searchBlock, pixels)) << c.name << " " << k;
    }
    // Without this, a shortcut that never ran would pass every check above.
    EXPECT_GT(differing, 0) << c.name << ": the shortcut was taken somewhere";
  }
}

TEST(Bc7Encoder, SmoothGradientDecodesAbove57dB) {
  const test::Rgba8Image image = test::GradientImage(256, 256);
  const std::vector<uint8_t> decoded = DecodeLevel0(cook::EncodeBC7(image.pixels, 256, 256), image);
  EXPECT_GE(test::Psnr(image.pixels, decoded, 4), 57.0);
  // Every block of one colour or two comes back exactly; the others are the search's.
  bc7::Params search;
  search.m_flatBlockFastPath = false;
  int exact = 0, blocks = 0;
  for (int by = 0; by < 64; ++by)
    for (int bx = 0; bx < 64; ++bx, ++blocks) {
      uint8_t pixels[64], searched[16], decodedBlock[64];
      CopyBlock(image, bx, by, pixels);
      for (int y = 0; y < 4; ++y)
        std::memcpy(&decodedBlock[y * 16], &decoded[(static_cast<size_t>(by * 4 + y) * 256 + bx * 4) * 4], 16);
      // Exact blocks are only counted, whichever path made them. Any other block must decode to
      // the same pixels as the plain search gives.
      if (std::memcmp(decodedBlock, pixels, 64) == 0) {
        ++exact;
        continue;
      }
      bc7::CompressBlock(searched, pixels, search);
      uint8_t fromSearch[64];
      ASSERT_TRUE(test::DecodeBc7Block(searched, fromSearch));
      EXPECT_EQ(std::memcmp(fromSearch, decodedBlock, 64), 0) << "block " << bx << ", " << by;
      if (DistinctColours(pixels) == 1) ADD_FAILURE() << "one colour not exact at block " << bx << ", " << by;
    }
  // There are 64 x 64 = 4096 blocks, so at least 3686 must be exact.
  EXPECT_GE(exact, blocks * 9 / 10);
}

TEST(Bc7Encoder, PhotoLevelIsTheSearchByteForByte) {
  bc7::Init();
  const test::Rgba8Image image = test::NoisyPhotoImage(128, 128, 7);
  const std::vector<cook::Level> levels = cook::EncodeBC7(image.pixels, 128, 128);
  ASSERT_FALSE(levels.empty());
  bc7::Params search;
  // EncodeBC7 is given no parameters here, so the match also ties its settings to the default
  // Params, apart from the shortcut.
  search.m_flatBlockFastPath = false;
  std::vector<uint8_t> expected(levels[0].data.size());
  for (int by = 0; by < 32; ++by)
    for (int bx = 0; bx < 32; ++bx) {
      uint8_t pixels[64];
      CopyBlock(image, bx, by, pixels);
      // Blocks lie row by row at 16 bytes each: block (3, 2) is number 67 and starts at byte 1072.
      bc7::CompressBlock(&expected[(by * 32 + bx) * 16], pixels, search);
    }
  EXPECT_TRUE(levels[0].data == expected);
}

TEST(Bc7Encoder, MipChainSizesAndEdgePixels) {
  const test::Rgba8Image smooth = test::SmoothImage(64, 64);
  // A 5 x 3 crop of the smooth image's top left corner, with neither side a multiple of 4.
  test::Rgba8Image image{5, 3, {}};
  for (int y = 0; y < 3; ++y)
    image.pixels.insert(image.pixels.end(), &smooth.pixels[y * 64 * 4], &smooth.pixels[(y * 64 + 5) * 4]);
  const std::vector<cook::Level> levels = cook::EncodeBC7(image.pixels, 5, 3);
  ASSERT_EQ(levels.size(), 3u);
  // Width, height and bytes. Sizes halve rounding down but not below 1, while block counts round
  // up: 5 x 3 needs 2 x 1 blocks, or 32 bytes, and even 1 x 1 takes a whole block of 16.
  const int sizes[3][3] = {{5, 3, 32}, {2, 1, 16}, {1, 1, 16}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(levels[i].width, sizes[i][0]);
    EXPECT_EQ(levels[i].height, sizes[i][1]);
    EXPECT_EQ(levels[i].data.size(), static_cast<size_t>(sizes[i][2]));
  }
  std::vector<uint8_t> decoded;
  ASSERT_TRUE(test::DecodeBc7Image(levels[0].data, 5, 3, decoded));
  EXPECT_GE(test::Psnr(image.pixels, decoded, 4), 40.0) << "edge blocks repeat the last column and row";
  // A buffer with more pixels than the size needs is accepted, and a 1 x 1 image has just the one
  // level.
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
  // The sum is 22 and the added 2 rounds to nearest: 24 / 4 = 6, where plain division would give
  // 5. Row 2 is dropped, as the height of 3 is odd.
  EXPECT_EQ(half[0], (0 + 10 + 1 + 11 + 2) / 4);
  EXPECT_EQ(half[4], (20 + 30 + 21 + 31 + 2) / 4) << "columns 2 and 3: column 4 is dropped";
  EXPECT_EQ(half[3], (0 + 1 + 0 + 1 + 2) / 4) << "alpha rounds to 1";

  // a single column repeats: 1 x 2 -> 1 x 1 averages the two rows only
  std::vector<uint8_t> column = {0, 0, 0, 0, 3, 3, 3, 3};
  std::vector<uint8_t> one = cook::Downsample(column, 1, 2, w, h);
  EXPECT_EQ(w, 1);
  EXPECT_EQ(h, 1);
  // Each row counts twice, so the sum is 6 and the mean of 1.5 rounds up to 2.
  EXPECT_EQ(one[0], (0 + 0 + 3 + 3 + 2) / 4);
}

// astc-encoder's own decompressor gives the pictures back.
std::vector<uint8_t> DecodeAstc(const cook::Level& level, bool srgb, int block) {
  // The caller must pass the block size and profile used for encoding, because ASTC blocks don't
  // record either and the data would decode to other pixels.
  astcenc_config config{};
  EXPECT_EQ(astcenc_config_init(srgb ? ASTCENC_PRF_LDR_SRGB : ASTCENC_PRF_LDR, block, block, 1, ASTCENC_PRE_MEDIUM,
                                ASTCENC_FLG_DECOMPRESS_ONLY, &config),
            ASTCENC_SUCCESS);
  astcenc_context* context = nullptr;
  EXPECT_EQ(astcenc_context_alloc(&config, 1, &context), ASTCENC_SUCCESS);
  std::vector<uint8_t> out(static_cast<size_t>(level.width) * level.height * 4);
  // The slice points into out, so out must keep its size until decompression is done. One slice is
  // enough for a flat image with block depth 1.
  void* slices[1] = {out.data()};
  astcenc_image image{static_cast<unsigned>(level.width), static_cast<unsigned>(level.height), 1, ASTCENC_TYPE_U8,
                      slices};
  const astcenc_swizzle swizzle{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
  // The last argument is the thread index; the context was allocated for one thread, so 0 is the
  // only valid one.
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
  // 13 pixels need 3 blocks of 6 or 4 blocks of 4, rounding up, and each ASTC block is 16 bytes
  // whatever its footprint: 9 * 16 = 144 and 16 * 16 = 256.
  EXPECT_EQ(colour[0].data.size(), 144u);
  EXPECT_EQ(data[0].data.size(), 256u);
  EXPECT_EQ(colour[3].width, 1);
  EXPECT_EQ(colour[3].data.size(), 16u);
  // The bar is lower for 6 x 6 because the same 16 bytes cover 36 pixels instead of 16.
  EXPECT_GE(test::Psnr(image.pixels, DecodeAstc(colour[0], true, 6), 4), 35.0);
  EXPECT_GE(test::Psnr(image.pixels, DecodeAstc(data[0], false, 4), 4), 40.0);
}

TEST(AstcEncoder, AlphaSurvives) {
  const test::Rgba8Image image = test::AlphaImage(32, 32);
  const std::vector<cook::Level> levels = cook::EncodeAstc(image.pixels, 32, 32, false, 4, 4);
  ASSERT_FALSE(levels.empty());
  EXPECT_GE(test::Psnr(AlphaAsRed(image.pixels), AlphaAsRed(DecodeAstc(levels[0], false, 4)), 1), 35.0);
}

// 7 x 3 is not an ASTC footprint. The refusal has to come back as an empty list, which callers can
// test for.
TEST(AstcEncoder, AnImpossibleBlockSizeGivesNoLevels) {
  const test::Rgba8Image image = test::SmoothImage(8, 8);
  EXPECT_TRUE(cook::EncodeAstc(image.pixels, 8, 8, true, 7, 3).empty());
}

}  // namespace
}  // namespace qs
