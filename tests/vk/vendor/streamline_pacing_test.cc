// A context's frames paced through the stand-in Streamline interposer: each frame's token, Reflex
// options only when the setting changed, the sleep and the six markers in their places around
// BeginFrame and EndFrame, and the latency read every eighth frame, on validation-clean frames.
#include "vendor/vendor_fixture.h"
#include "vk/Streamline.h"

namespace qs::vk::test {
namespace {

class StreamlinePacingTest : public VendorGpuTest {
 protected:
  void SetUp() override {
    VendorGpuTest::SetUp();
    // Started after the context: the stand-in forwards no Vulkan, so the context can't start through it.
    ASSERT_NE(sl.StartFrom(QS_FAKE_SL_PATH), nullptr);
    void* handle = dlopen(QS_FAKE_SL_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    record = reinterpret_cast<FakeSlRecordFn>(dlsym(handle, "fake_sl_record"))();
    dlclose(handle);
    *record = FakeSlRecord{};
    sl.SetupDevice(ctx.instance, ctx.physicalDevice, ctx.device, ctx.allocator);
    ASSERT_TRUE(sl.reflexAvailable);
    record->calls.clear();
  }
  void TearDown() override {
    VendorGpuTest::TearDown();
    EXPECT_FALSE(sl.started) << "the context's shut-down shuts Streamline down";
    if (record) *record = FakeSlRecord{};  // the stand-in outlives the test: leave it answering as new
  }
  // One paced, cleared and presented frame, as the frame loop runs it.
  void Frame() {
    ctx.PaceFrame();
    ASSERT_TRUE(ctx.BeginFrame(true));
    VkCommandBuffer cmd = ctx.FlushCommands();
    VkImage image = ctx.swapchainImages[ctx.imageIndex];
    ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_NONE,
                 VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    VkClearColorValue colour{{0.1f, 0.3f, 0.5f, 1.0f}};
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
    ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                 VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                 VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    ctx.EndFrame();
  }
  // A frame's calls from its token on; the options, when sent, come between token and sleep.
  static std::vector<std::string> FrameCalls(const std::string& options = "") {
    std::vector<std::string> calls{"token"};
    if (!options.empty()) calls.push_back(options);
    for (const char* c : {"sleep", "marker 0", "marker 1", "marker 2", "marker 3", "marker 4", "marker 5"})
      calls.push_back(c);
    return calls;
  }

  Streamline& sl = Streamline::Get();
  FakeSlRecord* record = nullptr;
};

TEST_F(StreamlinePacingTest, FramesReachStreamlineInTheirOrderAndOptionsFollowTheSetting) {
  EXPECT_EQ(ctx.SetLatencyMode(1, 60.0f), 60.0f);
  Frame();
  Frame();
  ctx.SetLatencyMode(2, 0.0f);  // the settings step between frames
  Frame();
  ctx.SetLatencyMode(2, 0.0f);
  Frame();

  std::vector<std::string> expected;
  for (const auto& frame : {FrameCalls("reflex options mode=1 limit=16666"), FrameCalls(),
                            FrameCalls("reflex options mode=2 limit=0"), FrameCalls()})
    expected.insert(expected.end(), frame.begin(), frame.end());
  EXPECT_EQ(record->calls, expected);
  EXPECT_TRUE(ctx.LowLatencyActive()) << "Reflex through Streamline";
  EXPECT_STREQ(ctx.LatencyBackend(), "reflex");
}

TEST_F(StreamlinePacingTest, LatencyIsReadEveryEighthFrameAndPacingGoesOnWithTheModeOff) {
  for (int i = 0; i < 7; ++i) Frame();
  EXPECT_EQ(ctx.latency.latencyMs, 0.0f) << "not read before the eighth frame";
  Frame();
  EXPECT_FLOAT_EQ(ctx.latency.latencyMs, 10.0f) << "the interposer's mean of 8 and 12 ms";
  EXPECT_EQ(Calls(record->calls, "reflex options"), 1);
  EXPECT_EQ(Calls(record->calls, "reflex options mode=0 limit=0"), 1) << "the first frame sends off once";
  EXPECT_EQ(Calls(record->calls, "sleep"), 8);
  EXPECT_EQ(Calls(record->calls, "token"), 8) << "one token a frame";
  EXPECT_FALSE(ctx.LowLatencyActive());
  EXPECT_STREQ(ctx.LatencyBackend(), "off");
}

TEST_F(StreamlinePacingTest, WithoutReflexAFrameGetsItsTokenAndNothingElse) {
  sl.Shutdown();
  ASSERT_NE(sl.StartFrom(QS_FAKE_SL_PATH), nullptr);
  record->reflex = false;
  sl.SetupDevice(ctx.instance, ctx.physicalDevice, ctx.device, ctx.allocator);
  record->calls.clear();
  ctx.SetLatencyMode(1, 0.0f);
  for (int i = 0; i < 8; ++i) Frame();
  EXPECT_EQ(record->calls, std::vector<std::string>(8, "token"));
  EXPECT_EQ(ctx.latency.latencyMs, 0.0f);
  EXPECT_FALSE(ctx.LowLatencyActive()) << "no Reflex and no latency extension on this device";
}

}  // namespace
}  // namespace qs::vk::test
