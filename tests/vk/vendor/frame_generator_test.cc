// FSR 3 frame generation over the stand-in FidelityFX library: the library's calls in their order
// through a frame's life, presents without preparation, a reset reaching one generated frame, the
// creation failures leaving nothing behind, and the context falling back to the driver's swapchain.
#include <cstdio>
#include <cstdlib>

#include "vendor/vendor_fixture.h"
#include "vk/FfxApi.h"
#include "vk/FrameGenerator.h"

namespace qs::vk::test {
namespace {

class FrameGeneratorTest : public VendorGpuTest {
 protected:
  void SetUp() override {
    VendorGpuTest::SetUp();
    // Loaded before the record is fetched, because the record has to come from the same copy of
    // the library that the generator calls.
    ASSERT_NE(LoadFfxApi(), nullptr) << "the stand-in library sits next to the test program";
    record = FreshRecord<FakeFfxRecord>("libamd_fidelityfx_vk.so", "fake_ffx_record");
    ASSERT_NE(record, nullptr);
    info = VkSwapchainCreateInfoKHR{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    info.imageExtent = {320, 180};
    info.imageFormat = VK_FORMAT_B8G8R8A8_UNORM;
    // FIFO is what makes the ready line say "(vsync)".
    info.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    // A made-up handle that isn't null. The first test expects "old=0", so the generator must not
    // pass the old swapchain on to the library.
    info.oldSwapchain = reinterpret_cast<VkSwapchainKHR>(uintptr_t(0x99));
  }
  void TearDown() override {
    // The borrowed queues are taken back first, so the base fixture tears down a context without
    // them.
    ctx.graphicsQueue1 = ctx.graphicsQueue2 = VK_NULL_HANDLE;
    VendorGpuTest::TearDown();
  }
  // The two extra graphics-family queues frame generation needs; SwiftShader's family has one.
  void GiveExtraQueues() { ctx.graphicsQueue1 = ctx.graphicsQueue2 = ctx.graphicsQueue; }
  VkResult Create() {
    // Starts as null, so after a failure that writes nothing the fixture holds no handle from an
    // earlier creation.
    VkSwapchainKHR made = VK_NULL_HANDLE;
    VkResult result = generator.CreateSwapchain(ctx, info, &made);
    swapchain = made;
    return result;
  }
  // With prepare false the frame is presented with no new inputs, as when nothing was there to
  // generate from.
  void PresentFrame(bool prepare, bool reset = false) {
    if (prepare) {
      FrameGenerator::Inputs inputs;
      inputs.reset = reset;
      EXPECT_TRUE(generator.Prepare(VK_NULL_HANDLE, 160, 90, inputs));
    }
    VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    EXPECT_EQ(generator.QueuePresent(ctx.graphicsQueue, present), VK_SUCCESS);
  }

  FakeFfxRecord* record = nullptr;
  FrameGenerator generator;
  VkSwapchainCreateInfoKHR info{};
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
};

TEST_F(FrameGeneratorTest, ALifeOfFramesReachesTheLibraryInItsOrder) {
  GiveExtraQueues();
  EXPECT_EQ(generator.PresentedFrames(), 0u) << "no swapchain yet";
  ASSERT_EQ(Create(), VK_SUCCESS);
  EXPECT_NE(swapchain, VK_NULL_HANDLE);
  EXPECT_TRUE(log.Has("info ", "FSR: frame generation ready for 320x180 (vsync)"));
  uint32_t count = 0;
  EXPECT_EQ(generator.GetSwapchainImages(ctx.device, swapchain, &count, nullptr), VK_SUCCESS);
  uint32_t index = 7;
  EXPECT_EQ(generator.AcquireNextImage(ctx.device, swapchain, UINT64_MAX, VK_NULL_HANDLE, &index), VK_SUCCESS);
  PresentFrame(true);
  EXPECT_EQ(generator.PresentedFrames(), 1u);
  generator.DestroySwapchain(ctx, swapchain);
  // Generation is configured off right after its creation and on only when a frame is prepared.
  // The teardown goes the other way round: off first, so that no callback can come, then the
  // generation context, then the wait for presents, and the swapchain last.
  const std::vector<std::string> expected = {
      "create swapchain old=0 present=1 acquire=1",
      "query swapchain functions",
      "create frame generation 320x180 format=14 backend=3",
      "configure enabled=0 callback=0 hudless=0 frame=0",
      "get images",
      "acquire fence=0",
      "configure enabled=1 callback=1 hudless=0 frame=1",
      "prepare frame=1 160x90 camera=1",
      "present",
      "generate reset=0",
      "configure enabled=0 callback=0 hudless=0 frame=1",
      "destroy frame generation",
      "wait for presents",
      "destroy swapchain",
  };
  EXPECT_EQ(record->calls, expected);
  EXPECT_EQ(record->contextsAlive, 0);
  EXPECT_EQ(generator.PresentedFrames(), 0u) << "the swapchain is forgotten";
}

TEST_F(FrameGeneratorTest, WithTheDebugSwitchTheTeardownLogsEachStep) {
  GiveExtraQueues();
  ASSERT_EQ(Create(), VK_SUCCESS);
  // Set after Create, so the lines appear only if the switch is read at the teardown or later than
  // the creation.
  setenv("QS_FSR_DEBUG", "yes", 1);
  generator.DestroySwapchain(ctx, swapchain);
  // Cleared at once, so that later tests in this process don't log the steps.
  unsetenv("QS_FSR_DEBUG");
  std::vector<std::string> lines;
  for (const auto& line : log.Lines())
    if (line.text.rfind("FSR debug: frame generation teardown", 0) == 0) lines.push_back(line.text);
  EXPECT_EQ(lines, (std::vector<std::string>{"FSR debug: frame generation teardown: waiting for the GPU",
                                             "FSR debug: frame generation teardown: destroying its context",
                                             "FSR debug: frame generation teardown: destroying its swapchain",
                                             "FSR debug: frame generation teardown: done"}));
}

TEST_F(FrameGeneratorTest, AFramePresentedWithoutPrepareIsConfiguredOffAndTheNextPreparedOneOn) {
  GiveExtraQueues();
  ASSERT_EQ(Create(), VK_SUCCESS);
  PresentFrame(true);
  // Drops the notes of the creation and the first frame, so that each comparison below covers one
  // present.
  record->calls.clear();
  PresentFrame(false);
  // The frame number is still 1: a present without preparation doesn't advance it.
  EXPECT_EQ(record->calls, (std::vector<std::string>{"configure enabled=0 callback=0 hudless=0 frame=1", "present"}))
      << "no generated frame from stale inputs";
  record->calls.clear();
  PresentFrame(false);
  EXPECT_EQ(record->calls, std::vector<std::string>{"present"}) << "already off: configured once";
  record->calls.clear();
  PresentFrame(true);
  EXPECT_EQ(Calls(record->calls, "configure enabled=1"), 1);
  // Generation comes back by itself with the next prepared frame.
  EXPECT_EQ(Calls(record->calls, "generate"), 1);
  generator.DestroySwapchain(ctx, swapchain);
}

TEST_F(FrameGeneratorTest, AResetReachesExactlyOneGeneratedFrame) {
  GiveExtraQueues();
  ASSERT_EQ(Create(), VK_SUCCESS);
  // The reset is given to Prepare but is seen only when the present calls the callback, so the
  // generator has to keep it between the two and then clear it.
  PresentFrame(true, true);
  PresentFrame(true);
  PresentFrame(true);
  std::vector<std::string> generated;
  for (const std::string& c : record->calls)
    if (c.rfind("generate", 0) == 0) generated.push_back(c);
  EXPECT_EQ(generated, (std::vector<std::string>{"generate reset=1", "generate reset=0", "generate reset=0"}));
  generator.DestroySwapchain(ctx, swapchain);
}

TEST_F(FrameGeneratorTest, EachCreationFailureLogsItsLineAndLeavesNothingMade) {
  // Each case breaks one step of the creation. In the last two the swapchain context already
  // exists when the step fails, so contextsAlive is 0 only if the generator destroyed it again.
  // The number in each line is the library's result; the 1 is what ffxQuery returns when it
  // refuses.
  struct Case {
    const char* name;
    void (*arrange)(FakeFfxRecord&);
    const char* line;
  } cases[] = {
      {"swapchain", [](FakeFfxRecord& r) { r.swapchainResult = 7; },
       "FSR: creating the frame generation swapchain failed (7)"},
      {"functions", [](FakeFfxRecord& r) { r.swapchainFunctions = false; },
       "FSR: the frame generation swapchain has no functions (1)"},
      {"generation", [](FakeFfxRecord& r) { r.frameGenerationResult = 9; }, "FSR: creating frame generation failed (9)"},
  };
  GiveExtraQueues();
  for (const Case& c : cases) {
    *record = FakeFfxRecord{};
    // Runs on a fresh record, so the failure set by the case before doesn't stop this one early.
    c.arrange(*record);
    log.Clear();
    EXPECT_EQ(Create(), VK_ERROR_INITIALIZATION_FAILED) << c.name;
    EXPECT_TRUE(log.Has("warn ", c.line)) << c.name;
    EXPECT_EQ(record->contextsAlive, 0) << c.name;
    EXPECT_FALSE(generator.HasContext()) << c.name;
    // The functions come from the library's query, so after a failed creation a present has to be
    // refused rather than sent through a pointer to a destroyed swapchain.
    EXPECT_EQ(generator.QueuePresent(ctx.graphicsQueue, VkPresentInfoKHR{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR}),
              VK_ERROR_INITIALIZATION_FAILED)
        << c.name << ": no present function kept";
  }
}

TEST_F(FrameGeneratorTest, WithoutTheTwoExtraQueuesThereIsNoFrameGeneration) {
  EXPECT_FALSE(ctx.CanGenerateFrames()) << "SwiftShader's graphics family has one queue";
  EXPECT_EQ(Create(), VK_ERROR_INITIALIZATION_FAILED);
  // The queues are checked before the first library call, so not even a failed creation is noted.
  EXPECT_TRUE(record->calls.empty()) << "the library is never asked";
  // The same context passes once it has the queues, so nothing else was lacking.
  GiveExtraQueues();
  EXPECT_TRUE(ctx.CanGenerateFrames());
}

TEST_F(FrameGeneratorTest, RepeatedPrepareFailuresAreLoggedThreeTimesAndTurnGenerationOff) {
  GiveExtraQueues();
  ASSERT_EQ(Create(), VK_SUCCESS);
  record->prepareResult = 5;
  FrameGenerator::Inputs inputs;
  // Five failures, to go past the limit of three log lines. Prepare turns generation on, fails,
  // and turns it off again each time, logged or not.
  for (int i = 0; i < 5; ++i) {
    record->calls.clear();
    EXPECT_FALSE(generator.Prepare(VK_NULL_HANDLE, 160, 90, inputs));
    // The frame number advances for a failed preparation too: the five rounds end with frames 1 to
    // 5.
    EXPECT_EQ(record->calls.back(), "configure enabled=0 callback=0 hudless=0 frame=" + std::to_string(i + 1));
  }
  EXPECT_EQ(log.Count("FSR: preparing frame generation failed (5)"), 3);
  EXPECT_FALSE(generator.Enabled());
  generator.DestroySwapchain(ctx, swapchain);
}

TEST_F(FrameGeneratorTest, TheContextFallsBackToTheDriversSwapchainWhenTheGeneratorFails) {
  GiveExtraQueues();
  record->swapchainResult = 3;
  ctx.SetSwapchainProvider(&generator);
  // The failed attempt and the driver's swapchain both fall within this one call, so the frame
  // isn't lost.
  ASSERT_TRUE(ctx.BeginFrame(true));
  EXPECT_TRUE(log.Has("warn ", "Vulkan: the frame generation swapchain couldn't be made; the driver's instead"));
  EXPECT_EQ(ctx.activeProvider, nullptr);
  EXPECT_NE(ctx.swapchain, VK_NULL_HANDLE);
  VkCommandBuffer cmd = ctx.FlushCommands();
  // Nothing is drawn; the barrier only brings the image into the colour attachment layout before
  // EndFrame.
  ImageBarrier(cmd, ctx.swapchainImages[ctx.imageIndex], VK_IMAGE_LAYOUT_UNDEFINED,
               VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
               VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
               VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
  ctx.EndFrame();
}

// The switch is read by the run's first load, and this process has loaded the stand-in long
// since: the test runs in a process of its own.
TEST(FfxLibrary, QsFsrZeroKeepsTheLibraryOut) {
  // The threadsafe style runs the program again for the child instead of only forking, so the
  // child starts without the library already loaded here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto inItsOwnProcess = [&]() {
    setenv("QS_FSR", "0", 1);
    qs::test::LogCapture log;
    // Being switched off is silent: the null result comes with no line about FSR at all.
    const bool out = LoadFfxApi() == nullptr && !FsrAvailable() && !log.Contains("FSR:");
    unsetenv("QS_FSR");
    const bool stays = LoadFfxApi() == nullptr;  // the first call decides for the run
    std::fprintf(stderr, "kept out %d, still out once the switch is gone %d\n", out, stays);
    // _Exit skips destructors and exit handlers, so the exit code is the result of these checks
    // alone.
    std::_Exit(out && stays ? 0 : 1);
  };
  // Both the exit code and the text on stderr must match; the text shows which half failed.
  EXPECT_EXIT(inItsOwnProcess(), ::testing::ExitedWithCode(0), "kept out 1, still out once the switch is gone 1");
}

TEST(FfxLibrary, AStubWithoutTheEntryPointsIsRefused) {
  qs::test::LogCapture log;
  // The stub opens but lacks the entry points, which is worth a warning. A file that isn't there
  // gets only an info line, as the engine runs without it.
  EXPECT_EQ(LoadFfxApiFrom(QS_VENDOR_STUB_PATH), nullptr);
  EXPECT_TRUE(log.Has("warn ", "FSR: libamd_fidelityfx_vk.so is missing ffx-api functions; not using it"));
  EXPECT_EQ(LoadFfxApiFrom("/nonexistent/libamd_fidelityfx_vk.so"), nullptr);
  EXPECT_TRUE(log.Has("info ", "FSR: libamd_fidelityfx_vk.so isn't next to the engine; the TAA upscaler stays"));
}

// Both kinds of slash end the folder part. A program path without a folder gives a bare library
// name, which OpenVendorLibrary then refuses, because the system loader would look for such a name
// in its own search path.
TEST(VendorLibrary, ThePathIsTheExecutablesFolderAndOnlyAbsolutePathsOpen) {
  EXPECT_EQ(VendorLibraryPath("/opt/game/emberwell_player", "libxess.so"), "/opt/game/libxess.so");
  EXPECT_EQ(VendorLibraryPath("C:\\Games\\emberwell_player.exe", "libxess.so"), "C:\\Games\\libxess.so");
  EXPECT_EQ(VendorLibraryPath("emberwell_player", "libxess.so"), "libxess.so");
  EXPECT_FALSE(OpenVendorLibrary("libamd_fidelityfx_vk.so")) << "a bare name would be searched for";
  EXPECT_TRUE(OpenVendorLibrary(VendorLibraryNextToEngine("libamd_fidelityfx_vk.so")));
}

}  // namespace
}  // namespace qs::vk::test
