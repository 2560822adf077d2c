// The FSR upscaler over the stand-in FidelityFX library (one context per size, a failed size not
// retried, sharpness clamped, dispatch failures logged three times), the jitter sequence, and the
// shared conversions: the surface-format table, resource records and the device entry points.
#include <cmath>

#include "vendor/vendor_fixture.h"
#include "vk/FfxApi.h"
#include "vk/FsrUpscaler.h"

namespace qs::vk::test {
namespace {

class FsrUpscalerTest : public VendorGpuTest {
 protected:
  void SetUp() override {
    VendorGpuTest::SetUp();
    ASSERT_NE(LoadFfxApi(), nullptr);
    record = FreshRecord<FakeFfxRecord>("libamd_fidelityfx_vk.so", "fake_ffx_record");
    ASSERT_NE(record, nullptr);
  }
  // The upscaler's context and the images were made on ctx, so both go before the base class shuts
  // the context down. googletest also runs this after a fatal failure in SetUp, so Destroy is
  // called even if nothing was created, and a second time after a test that has already called it.
  void TearDown() override {
    fsr.Destroy();
    DestroyImages();
    VendorGpuTest::TearDown();
  }
  FakeFfxRecord* record = nullptr;
  FsrUpscaler fsr;
};

TEST_F(FsrUpscalerTest, CreatingTwiceForOneSizeMakesOneContextAndANewSizeMakesAnother) {
  EXPECT_TRUE(fsr.Create(ctx, 320, 180));
  EXPECT_TRUE(fsr.Create(ctx, 320, 180));
  // Calls counts entries that contain more than the given text: the recorded entry goes on with
  // the size, flags and backend, as the next line shows.
  EXPECT_EQ(Calls(record->calls, "create upscaler"), 1);
  EXPECT_EQ(record->calls.front(), "create upscaler 320x180 flags=0x61 backend=3");
  EXPECT_TRUE(log.Has("info ", "FSR: upscaler ready for 320x180 (fake 3.1)"));
  EXPECT_TRUE(fsr.Create(ctx, 640, 360));
  EXPECT_EQ(Calls(record->calls, "destroy upscaler"), 1) << "the old size's context goes first";
  EXPECT_EQ(record->contextsAlive, 1);
  fsr.Destroy();
  EXPECT_EQ(record->contextsAlive, 0);
  EXPECT_FALSE(fsr.HasContext());
}

TEST_F(FsrUpscalerTest, ASizeThatFailedIsNotTriedAgainUntilTheSizeChanges) {
  record->upscaleResult = 4;
  EXPECT_FALSE(fsr.Create(ctx, 320, 180));
  EXPECT_FALSE(fsr.Create(ctx, 320, 180));
  EXPECT_EQ(Calls(record->calls, "create upscaler"), 1);
  EXPECT_EQ(log.Count("FSR: creating the upscaler failed (4); TAA stays"), 1);
  record->upscaleResult = 0;
  EXPECT_TRUE(fsr.Create(ctx, 320, 200));
  EXPECT_EQ(Calls(record->calls, "create upscaler"), 2);
}

TEST_F(FsrUpscalerTest, SharpnessZeroTurnsSharpeningOffAndTwoIsPassedAsOne) {
  ASSERT_TRUE(fsr.Create(ctx, 64, 64));
  // The storage bit gives the usage=2 expected in every row: FfxResource reports 2 for a colour
  // format that has it, while the sampled bit adds nothing.
  Image output = MakeImage(VK_FORMAT_R16G16B16A16_SFLOAT, VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
  const struct {
    float sharpness;
    const char* call;
  } cases[] = {{0.0f, "upscale sharpen=0 sharpness=0% output state=2 usage=2"},
               {0.3f, "upscale sharpen=1 sharpness=30% output state=2 usage=2"},
               {2.0f, "upscale sharpen=1 sharpness=100% output state=2 usage=2"}};
  for (const auto& c : cases) {
    // With the list emptied, comparing it whole proves that a dispatch makes exactly one library
    // call, and no leftover from the previous row can match.
    record->calls.clear();
    FsrUpscaler::Inputs inputs;
    inputs.output = &output;
    inputs.sharpness = c.sharpness;
    EXPECT_TRUE(fsr.Dispatch(VK_NULL_HANDLE, 32, 32, inputs));
    EXPECT_EQ(record->calls, std::vector<std::string>{c.call}) << c.sharpness;
  }
}

TEST_F(FsrUpscalerTest, DispatchFailuresAreLoggedForTheFirstThreeOnly) {
  FsrUpscaler::Inputs inputs;
  // This refusal must not use up one of the three log lines: if it did, the loop below would log
  // the (6) failure only twice.
  EXPECT_FALSE(fsr.Dispatch(VK_NULL_HANDLE, 32, 32, inputs)) << "no context yet";
  ASSERT_TRUE(fsr.Create(ctx, 64, 64));
  record->upscaleDispatchResult = 6;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(fsr.Dispatch(VK_NULL_HANDLE, 32, 32, inputs));
  EXPECT_EQ(log.Count("FSR: dispatch failed (6)"), 3);
}

// The point is the Halton value of n = index mod count + 1, in base 2 for x and base 3 for y, less
// 0.5 to centre it on the pixel. Index 2 gives n = 3: binary 11 mirrors to 0.75 and ternary 10 to
// 1/9, so the jitter is 0.25 and about -0.389. For a negative phase both Halton values are 0,
// which leaves -0.5 on each axis.
TEST(FsrJitter, HaltonPointsAndPhaseCounts) {
  const struct {
    int32_t index, count;
    float x, y;
  } points[] = {
      {0, 8, 0.0f, 1.0f / 3.0f - 0.5f},            // n = 1
      {1, 8, 0.25f - 0.5f, 2.0f / 3.0f - 0.5f},    // n = 2
      {2, 8, 0.75f - 0.5f, 1.0f / 9.0f - 0.5f},    // n = 3
      {8, 8, 0.0f, 1.0f / 3.0f - 0.5f},            // wraps to phase 0
      {3, 0, 0.0f, 1.0f / 3.0f - 0.5f},            // a count of 0 counts as 1
      {-3, 8, -0.5f, -0.5f},                       // a negative phase
  };
  for (const auto& p : points) {
    // 9 lies far outside the jitter's range, so an output that is left unwritten fails the
    // comparison.
    float x = 9.0f, y = 9.0f;
    HaltonJitter(p.index, p.count, x, y);
    EXPECT_NEAR(x, p.x, 1e-6f) << p.index << " of " << p.count;
    EXPECT_NEAR(y, p.y, 1e-6f) << p.index << " of " << p.count;
  }
  // The count is 8 times the square of the upscale ratio: 1920 / 1280 = 1.5, and 8 * 2.25 = 18.
  // Equal widths give the base 8, and 2 / 1 gives 8 * 4 = 32.
  EXPECT_EQ(JitterPhaseCount(1280, 1920), 18u);
  EXPECT_EQ(JitterPhaseCount(1920, 1920), 8u);
  EXPECT_EQ(JitterPhaseCount(0, 2), 32u) << "render width 0 counts as 1";
}

// Depth formats share the number of a colour format: D16 goes with R16_UNORM (23), D24 with
// R32_UINT (8) and D32 with R32_SFLOAT (28). A format without an entry, such as BC7, gives 0 just
// as UNDEFINED does.
TEST(FfxFormats, TheSurfaceFormatTable) {
  const std::pair<VkFormat, uint32_t> table[] = {
      {VK_FORMAT_R8_UNORM, 25}, {VK_FORMAT_R8_UINT, 7}, {VK_FORMAT_S8_UINT, 7}, {VK_FORMAT_R8G8_UNORM, 26},
      {VK_FORMAT_R8G8_UINT, 27}, {VK_FORMAT_R8G8B8A8_UNORM, 10}, {VK_FORMAT_R8G8B8A8_SNORM, 11},
      {VK_FORMAT_R8G8B8A8_SRGB, 12}, {VK_FORMAT_B8G8R8A8_UNORM, 14}, {VK_FORMAT_B8G8R8A8_SRGB, 15},
      {VK_FORMAT_A2B10G10R10_UNORM_PACK32, 17}, {VK_FORMAT_R16_UNORM, 23}, {VK_FORMAT_D16_UNORM, 23},
      {VK_FORMAT_D16_UNORM_S8_UINT, 23}, {VK_FORMAT_R16_SNORM, 24}, {VK_FORMAT_R16_UINT, 22},
      {VK_FORMAT_R16_SFLOAT, 21}, {VK_FORMAT_R16G16_UINT, 19}, {VK_FORMAT_R16G16_SINT, 20},
      {VK_FORMAT_R16G16_SFLOAT, 18}, {VK_FORMAT_R16G16B16A16_SFLOAT, 4}, {VK_FORMAT_R32_UINT, 8},
      {VK_FORMAT_X8_D24_UNORM_PACK32, 8}, {VK_FORMAT_D24_UNORM_S8_UINT, 8}, {VK_FORMAT_R32_SFLOAT, 28},
      {VK_FORMAT_D32_SFLOAT, 28}, {VK_FORMAT_D32_SFLOAT_S8_UINT, 28}, {VK_FORMAT_R32G32_SFLOAT, 6},
      {VK_FORMAT_R32G32B32_SFLOAT, 5}, {VK_FORMAT_R32G32B32A32_UINT, 2}, {VK_FORMAT_R32G32B32A32_SFLOAT, 3},
      {VK_FORMAT_B10G11R11_UFLOAT_PACK32, 16}, {VK_FORMAT_E5B9G9R9_UFLOAT_PACK32, 29},
      {VK_FORMAT_UNDEFINED, 0}, {VK_FORMAT_BC7_UNORM_BLOCK, 0}, {VK_FORMAT_R8G8B8_UNORM, 0}};
  for (const auto& [format, ffx] : table) EXPECT_EQ(FfxFormat(format), ffx) << "VkFormat " << format;
}

TEST(FfxResources, UsageFromTheFormatAndStateFromTheKind) {
  Image depth;
  depth.image = reinterpret_cast<VkImage>(uintptr_t(0x10));
  depth.format = VK_FORMAT_D32_SFLOAT;
  depth.width = 40;
  depth.height = 30;
  depth.layers = 2;
  depth.mipLevels = 3;
  ffx::Resource r = FfxResource(&depth, 5, 0);
  EXPECT_EQ(r.resource, reinterpret_cast<void*>(depth.image));
  EXPECT_EQ(r.description.type, 2u);
  EXPECT_EQ(r.description.format, 28u);
  EXPECT_EQ(r.description.width, 40u);
  EXPECT_EQ(r.description.height, 30u);
  EXPECT_EQ(r.description.depth, 2u) << "the layer count";
  EXPECT_EQ(r.description.mipCount, 3u);
  // No usage bits were passed in, so the 4 comes from the depth format alone.
  EXPECT_EQ(r.description.usage, 4u);
  EXPECT_EQ(r.state, 12u);
  // Usage bits add up: D24 with stencil gives 0x24, the depth bit 4 plus the stencil bit 0x20. The
  // state follows the kind and ignores the format.
  const struct {
    VkFormat format;
    uint32_t usageBits;
    int32_t kind;
    uint32_t usage, state;
  } cases[] = {{VK_FORMAT_S8_UINT, 0, 1, 0x20, 2},
               {VK_FORMAT_D24_UNORM_S8_UINT, 0, 2, 0x24, 256},
               {VK_FORMAT_R16G16B16A16_SFLOAT, VK_IMAGE_USAGE_STORAGE_BIT, 6, 2, 16},
               {VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT, 7, 0, 32}};
  for (const auto& c : cases) {
    depth.format = c.format;
    ffx::Resource made = FfxResource(&depth, c.kind, c.usageBits);
    EXPECT_EQ(made.description.usage, c.usage) << c.format;
    EXPECT_EQ(made.state, c.state) << c.kind;
  }
  // The storage bit and kind 1 would give a real image usage 2 and state 2, so the zeros show that
  // neither argument is looked at without an image.
  ffx::Resource none = FfxResource(nullptr, 1, VK_IMAGE_USAGE_STORAGE_BIT);
  EXPECT_EQ(none.resource, nullptr);
  EXPECT_EQ(none.description.usage, 0u);
  EXPECT_EQ(none.state, 0u) << "a null image gives the all-zero record";
}

TEST_F(FsrUpscalerTest, DeviceEntryPointsDropKhrAndStandInForDebugLabels) {
  // Vulkan has no vkCmdDrawKHR, so the pointer can only come from the lookup under the shortened
  // name.
  EXPECT_EQ(FfxDeviceProcAddr(ctx.device, "vkCmdDrawKHR"), vkGetDeviceProcAddr(ctx.device, "vkCmdDraw"))
      << "the name without KHR is tried";
  EXPECT_NE(FfxDeviceProcAddr(ctx.device, "vkCmdDraw"), nullptr);
  EXPECT_NE(FfxDeviceProcAddr(ctx.device, "vkCmdBeginDebugUtilsLabelEXT"), nullptr);
  EXPECT_NE(FfxDeviceProcAddr(ctx.device, "vkCmdEndDebugUtilsLabelEXT"), nullptr);
  EXPECT_NE(FfxDeviceProcAddr(ctx.device, "vkSetDebugUtilsObjectNameEXT"), nullptr);
  EXPECT_EQ(FfxDeviceProcAddr(ctx.device, "vkNoSuchEntryKHR"), nullptr);
  EXPECT_FALSE(log.Contains("FSR debug")) << "quiet without QS_FSR_DEBUG";
  // The same failing lookup is logged this time, so the switch is read at lookup time and not
  // fixed by the earlier, quiet call.
  setenv("QS_FSR_DEBUG", "1", 1);
  EXPECT_EQ(FfxDeviceProcAddr(ctx.device, "vkNoSuchEntryKHR"), nullptr);
  unsetenv("QS_FSR_DEBUG");
  EXPECT_TRUE(log.Has("info ", "FSR debug: the device has no vkNoSuchEntryKHR"));
}

TEST(FfxMessages, ErrorsWarnOthersInformAndWideCharactersBecomeQuestionMarks) {
  qs::test::LogCapture log;
  // The accented letter is a single wide character, so it becomes a single question mark.
  FfxMessage(0, L"bad r\u00e9source");
  FfxMessage(1, L"note");
  EXPECT_TRUE(log.Has("warn ", "FSR: bad r?source"));
  EXPECT_TRUE(log.Has("info ", "FSR: note"));
}

}  // namespace
}  // namespace qs::vk::test
