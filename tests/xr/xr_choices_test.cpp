// The VR layer's plain rules: eye sizes and scale, the colour and depth formats, the SpaceWarp
// switch, the application name's cut and the vibration length.
#include <gtest/gtest.h>

#include "xr/XrChoices.h"

namespace qs::xr {
namespace {

// Checks rules that need no runtime, window or graphics device: each test passes fixed inputs to
// free functions and compares the answers. The format choosers work on bare numbers, so the
// constants give names to Vulkan's values and to OpenGL's. The first argument of
// ChooseColourFormat picks between the two sets, and a format of 0 says that nothing offered fits.
constexpr int64_t kB8G8R8A8Unorm = 44, kB8G8R8A8Srgb = 50, kR8G8B8A8Unorm = 37, kR8G8B8A8Srgb = 43;
constexpr int64_t kD16 = 124, kD32 = 126, kD24S8 = 129;
constexpr int64_t kGlSrgb8Alpha8 = 0x8C43, kGlRgba8 = 0x8058;

TEST(XrChoices, EyeExtentRoundsTheScaledSizeAndCutsItToTheLargest) {
  struct Case {
    uint32_t recommended, largest;
    float scale;
    int32_t expected;
  } cases[] = {
      {1832, 4096, 1.3f, 2382},  // 2381.6 + 0.5
      {1832, 2000, 1.3f, 2000},
      {128, 4096, 1.0f, 128},
      {96, 4096, 0.5f, 48},
      {101, 4096, 0.5f, 51},  // 50.5 + 0.5
  };
  for (const Case& c : cases)
    EXPECT_EQ(EyeExtent(c.recommended, c.largest, c.scale), c.expected) << c.recommended << " x " << c.scale;
}

TEST(XrChoices, EyeScaleIsClampedToHalfAndDouble) {
  EXPECT_FLOAT_EQ(ClampEyeScale(0.3f), 0.5f);
  EXPECT_FLOAT_EQ(ClampEyeScale(3.0f), 2.0f);
  EXPECT_FLOAT_EQ(ClampEyeScale(1.25f), 1.25f);
}

TEST(XrChoices, OnlyExactlyZeroSwitchesSpaceWarpOff) {
  EXPECT_FALSE(SpaceWarpSwitch("0"));
  EXPECT_TRUE(SpaceWarpSwitch("00"));
  EXPECT_TRUE(SpaceWarpSwitch(""));
  EXPECT_TRUE(SpaceWarpSwitch("off"));
  EXPECT_TRUE(SpaceWarpSwitch(nullptr));
}

TEST(XrChoices, ColourFormatPrefersTheSrgbTwinThenTheRendererFormat) {
  // The R8G8B8A8 sRGB format is offered first and still loses: the twin of the renderer's own
  // format counts, not the runtime's order.
  const ColourChoice twin = ChooseColourFormat(true, kB8G8R8A8Unorm, {kR8G8B8A8Srgb, kB8G8R8A8Srgb, kB8G8R8A8Unorm});
  EXPECT_EQ(twin.format, kB8G8R8A8Srgb);
  EXPECT_TRUE(twin.srgb);
  const ColourChoice plain = ChooseColourFormat(true, kB8G8R8A8Unorm, {kB8G8R8A8Unorm});
  EXPECT_EQ(plain.format, kB8G8R8A8Unorm);
  EXPECT_FALSE(plain.srgb) << "the renderer's own format is not an sRGB choice";
  EXPECT_EQ(ChooseColourFormat(true, kR8G8B8A8Unorm, {kR8G8B8A8Srgb}).format, kR8G8B8A8Srgb);
  // The same bits in another channel order are no substitute, so the answer is 0.
  EXPECT_EQ(ChooseColourFormat(true, kB8G8R8A8Unorm, {kR8G8B8A8Unorm}).format, 0) << "nothing usable";
  EXPECT_EQ(SrgbTwin(97), 97) << "any other format is its own twin";

  // OpenGL passes no renderer format (0), and sRGB wins although it is offered second.
  const ColourChoice gl = ChooseColourFormat(false, 0, {kGlRgba8, kGlSrgb8Alpha8});
  EXPECT_EQ(gl.format, kGlSrgb8Alpha8);
  EXPECT_TRUE(gl.srgb);
  const ColourChoice glPlain = ChooseColourFormat(false, 0, {kGlRgba8});
  EXPECT_EQ(glPlain.format, kGlRgba8);
  EXPECT_FALSE(glPlain.srgb);
}

TEST(XrChoices, DepthFormatTakesTheFirstOfD24S8D32D16) {
  // D16 stands first in the list, so taking the first known entry would fail here.
  EXPECT_EQ(ChooseDepthFormat({kD16, kD32}), kD32) << "D32 without D24S8";
  EXPECT_EQ(ChooseDepthFormat({kD16, kD24S8, kD32}), kD24S8);
  EXPECT_EQ(ChooseDepthFormat({kD16}), kD16);
  EXPECT_EQ(ChooseDepthFormat({kB8G8R8A8Unorm}), 0);
}

TEST(XrChoices, TitleIsCutToTheFieldWithoutSplittingACharacter) {
  EXPECT_EQ(CutTitle("Short", 128), "Short");
  // Of 128 bytes, 127 hold text and the last is kept for the terminator.
  EXPECT_EQ(CutTitle(std::string(200, 'a'), 128), std::string(127, 'a'));
  // 126 ASCII bytes, then a two-byte "é" that would straddle byte 127: it goes whole.
  const std::string straddling = std::string(126, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(CutTitle(straddling, 128), std::string(126, 'a'));
  // A four-byte character ending exactly at byte 127 stays.
  const std::string fits = std::string(123, 'b') + "\xF0\x9F\x94\xA5" + "x";
  EXPECT_EQ(CutTitle(fits, 128), std::string(123, 'b') + "\xF0\x9F\x94\xA5");
}

TEST(XrChoices, VibrationLengthIsInWholeNanoseconds) {
  EXPECT_EQ(HapticNanoseconds(0.05f), 50'000'000);
  // The nearest float to 0.04 lies just below it, so plain truncation would lose a nanosecond.
  EXPECT_EQ(HapticNanoseconds(0.04f), 40'000'000) << "not cut to 39,999,999";
  // 1.4 microseconds gives 1,000 ns, not 1,400: the length is rounded to whole microseconds first.
  EXPECT_EQ(HapticNanoseconds(0.0000014f), 1'000);
  EXPECT_EQ(HapticNanoseconds(0.0f), 0);
  EXPECT_EQ(HapticNanoseconds(1.0f), 1'000'000'000);
}

}  // namespace
}  // namespace qs::xr
