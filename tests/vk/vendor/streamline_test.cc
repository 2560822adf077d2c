// Streamline over the stand-in interposer (started from its path: on this machine the NVIDIA and
// signature checks always refuse the real file): what it is initialised with, the features it
// finds, Reflex options sent once per change, the DLSS mode table, tags and evaluation, the
// presented-frame count and latency, the log callback; and the checks that keep it out here.
#include <cmath>

#include <cstdio>
#include <cstdlib>

#include "vendor/vendor_fixture.h"
#include "vk/Streamline.h"

namespace qs::vk::test {
namespace {

class StreamlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(sl.StartFrom(QS_FAKE_SL_PATH), nullptr);
    // RTLD_NOLOAD yields a handle only for a library that is already loaded, so this also proves
    // that StartFrom loaded it. The handle adds a reference, which the dlclose below gives back;
    // Streamline's own keeps the record valid.
    void* handle = dlopen(QS_FAKE_SL_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    record = reinterpret_cast<FakeSlRecordFn>(dlsym(handle, "fake_sl_record"))();
    dlclose(handle);
    // The stand-in lives for the process: each test starts from its init call and default answers.
    const std::string init = record->calls.back();
    *record = FakeSlRecord{};
    record->calls = {init};
  }
  void TearDown() override { sl.Shutdown(); }
  void FindFeatures() { sl.SetupDevice(VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, nullptr); }
  // An image record with a made-up handle: the interposer only passes it on.
  static Image FakeImage(uintptr_t handle) {
    Image image;
    image.image = reinterpret_cast<VkImage>(handle);
    image.width = image.height = 64;
    return image;
  }

  Streamline& sl = Streamline::Get();
  FakeSlRecord* record = nullptr;
  qs::test::LogCapture log;
};

TEST_F(StreamlineTest, StartsWithItsFeaturesAndFindsWhatTheDeviceSupports) {
  EXPECT_EQ(record->calls.front(), "init features=4 flags=3 engine=Emberwell version ok");
  EXPECT_TRUE(sl.started);
  EXPECT_TRUE(log.Has("info ", "Streamline: started (Vulkan goes through its interposer)"));
  FindFeatures();
  EXPECT_TRUE(log.Has("info ", "Streamline: DLSS Super Resolution yes, DLSS Frame Generation yes, Reflex yes"));
  sl.Shutdown();
  EXPECT_EQ(record->calls.back(), "shutdown");
  // One check covers four flags: any of them left set after Shutdown fails it.
  EXPECT_FALSE(sl.started || sl.dlssAvailable || sl.frameGenerationAvailable || sl.reflexAvailable);
}

TEST_F(StreamlineTest, FrameGenerationNeedsReflex) {
  // Only Reflex is refused here, so the "no" for frame generation comes from Streamline's own rule
  // and not from the interposer's answer.
  record->reflex = false;
  FindFeatures();
  EXPECT_TRUE(log.Has("info ", "Streamline: DLSS Super Resolution yes, DLSS Frame Generation no, Reflex no"));
}

TEST_F(StreamlineTest, ReflexOptionsAreSentOncePerChange) {
  FindFeatures();
  sl.SetReflexOptions(1, 0.0f);
  sl.SetReflexOptions(1, 0.0f);
  // The limit goes out as a frame time in microseconds, cut to a whole number: 1000000 / 60 =
  // 16666.67 becomes 16666. A rate of 0 stays 0.
  sl.SetReflexOptions(2, 60.0f);
  sl.SetReflexOptions(7, 60.0f);
  EXPECT_EQ(record->calls.size(), 4u);  // init and the three changes
  EXPECT_EQ(Calls(record->calls, "reflex options mode=1 limit=0"), 1);
  EXPECT_EQ(Calls(record->calls, "reflex options mode=2 limit=16666"), 1);
  EXPECT_EQ(Calls(record->calls, "reflex options mode=0 limit=16666"), 1) << "an unknown mode is off";
}

TEST_F(StreamlineTest, FrameGenerationSwitchedOnWhileReflexIsOffSendsLowLatencyNext) {
  FindFeatures();
  sl.SetReflexOptions(0, 0.0f);
  sl.NewFrameToken();
  // All three images are null, yet the call succeeds and still sends the frame generation options.
  EXPECT_TRUE(sl.TagResources(VK_NULL_HANDLE, true, 32, 32, 64, 64, nullptr, nullptr, nullptr));
  EXPECT_EQ(Calls(record->calls, "frame generation options mode=1"), 1);
  // The arguments repeat the first call, but with frame generation on, off is raised to mode 1.
  // The once-per-change check must therefore compare what would be sent and not what was asked
  // for, or this call would be dropped as a repeat.
  sl.SetReflexOptions(0, 0.0f);
  EXPECT_EQ(record->calls.back(), "reflex options mode=1 limit=0");
  EXPECT_FALSE(sl.TagResources(VK_NULL_HANDLE, false, 32, 32, 64, 64, nullptr, nullptr, nullptr))
      << "off: nothing tagged";
  // As the last entry, this also shows that no tags were sent after the switch to off.
  EXPECT_EQ(record->calls.back(), "frame generation options mode=0");
}

TEST_F(StreamlineTest, TagsCarryTheirBufferTypes) {
  FindFeatures();
  sl.NewFrameToken();
  Image depth = FakeImage(1), motion = FakeImage(2), hudless = FakeImage(3);
  EXPECT_TRUE(sl.TagResources(VK_NULL_HANDLE, true, 32, 32, 64, 64, &depth, &motion, &hudless));
  // Depth is type 0, motion 1 and the hudless image 2.
  EXPECT_EQ(record->calls.back(), "tags 0 1 2");
  EXPECT_TRUE(sl.TagResources(VK_NULL_HANDLE, true, 32, 32, 64, 64, &depth, nullptr, nullptr));
  EXPECT_EQ(record->calls.back(), "tags 0") << "only the images present";
}

TEST_F(StreamlineTest, DlssSendsOptionsOnlyWhenTheModeOrSizeChanges) {
  FindFeatures();
  Image colour = FakeImage(1), depth = FakeImage(2), motion = FakeImage(3), output = FakeImage(4);
  EXPECT_FALSE(sl.EvaluateDlss(VK_NULL_HANDLE, 32, 32, 64, 64, 0.5f, &colour, &depth, &motion, &output))
      << "no frame token yet";
  sl.NewFrameToken();
  EXPECT_TRUE(sl.EvaluateDlss(VK_NULL_HANDLE, 32, 32, 64, 64, 0.5f, &colour, &depth, &motion, &output));
  // 0.52 is still nearest to the 0.5 entry, so mode and size are unchanged and no options go out.
  // The next call changes only the output size and sends them again, which makes two in all.
  EXPECT_TRUE(sl.EvaluateDlss(VK_NULL_HANDLE, 32, 32, 64, 64, 0.52f, &colour, &depth, &motion, &output));
  EXPECT_TRUE(sl.EvaluateDlss(VK_NULL_HANDLE, 32, 32, 128, 128, 0.52f, &colour, &depth, &motion, &output));
  EXPECT_EQ(Calls(record->calls, "dlss options"), 2);
  EXPECT_EQ(Calls(record->calls, "dlss options mode=1 64x64"), 1);
  // Depth and motion keep types 0 and 1 as in frame generation's tags; 3 and 4 are the two colour
  // images. The count is 3 and not 4 because the call without a token tagged nothing.
  EXPECT_EQ(Calls(record->calls, "tags 3 4 0 1"), 3);
  EXPECT_EQ(Calls(record->calls, "evaluate 0"), 3);
}

// The first three failures of a run are logged: counted in a process of its own.
TEST_F(StreamlineTest, DlssFailuresAreLoggedForTheRunsFirstThree) {
  // In this style the child process runs the program afresh, SetUp included, so its failure count
  // starts at zero. A plain fork would inherit whatever earlier tests had already counted.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto inItsOwnProcess = [&]() {
    FindFeatures();
    Image colour = FakeImage(1), depth = FakeImage(2), motion = FakeImage(3), output = FakeImage(4);
    sl.NewFrameToken();
    record->evaluateResult = 9;
    int refused = 0;
    for (int i = 0; i < 5; ++i)
      refused += !sl.EvaluateDlss(VK_NULL_HANDLE, 32, 32, 128, 128, 0.5f, &colour, &depth, &motion, &output);
    // The parent sees only the child's exit code and its stderr, so both results travel in this
    // line, which EXPECT_EXIT matches below.
    std::fprintf(stderr, "refused %d, logged %d\n", refused, log.Count("Streamline: DLSS failed (9)"));
    // Leaves at once, without running static destructors or the fixture's TearDown in the child.
    std::_Exit(0);
  };
  EXPECT_EXIT(inItsOwnProcess(), ::testing::ExitedWithCode(0), "refused 5, logged 3");
}

TEST_F(StreamlineTest, PresentedFramesAndLatencyComeFromTheInterposer) {
  EXPECT_EQ(sl.PresentedFrames(), 0u) << "before the device";
  EXPECT_EQ(sl.LatencyMs(), 0.0f);
  FindFeatures();
  record->presented = 41;
  EXPECT_EQ(sl.PresentedFrames(), 41u);
  EXPECT_FLOAT_EQ(sl.LatencyMs(), 10.0f) << "the mean of 8 and 12 ms; the stale report is left out";
}

TEST(StreamlineModes, TheNearestRatioPicksTheDlssModeAndATieTheEarlierEntry) {
  // 0.45 is 0.05 from the 0.5 entry and about 0.117 from 0.3333, so it picks mode 1. A ratio below
  // the whole table, such as 0.1, is not refused but takes the lowest entry, mode 4.
  const std::pair<float, uint32_t> cases[] = {{0.55f, 2}, {1.0f, 6}, {0.7f, 3}, {0.5f, 1}, {0.1f, 4}, {0.45f, 1}};
  for (const auto& [ratio, mode] : cases) EXPECT_EQ(DlssModeForRatio(ratio), mode) << ratio;
  // a ratio exactly between max performance and ultra performance, as floats compute it
  const float low = 0.3333f, high = 0.5f;
  // The rounded midpoint may sit slightly nearer to one entry. The first loop steps up one float
  // at a time while the value is closer to low, the second steps down while it is closer to high.
  // Rounding can still leave no exact tie, and then the test is skipped.
  float tie = 0.5f * (low + high);
  while (std::fabs(high - tie) > std::fabs(tie - low)) tie = std::nextafter(tie, 1.0f);
  while (std::fabs(high - tie) < std::fabs(tie - low)) tie = std::nextafter(tie, 0.0f);
  if (std::fabs(high - tie) == std::fabs(tie - low)) EXPECT_EQ(DlssModeForRatio(tie), 1u) << "the earlier entry";
  else GTEST_SKIP() << "no float lies exactly between the two entries";
}

TEST(StreamlineLog, ErrorsWarnUnlessNotSupportedAndInformationNeedsTheDebugSwitch) {
  // Cleared first, so that a switch set in the caller's environment can't make the quiet cases
  // log.
  unsetenv("QS_STREAMLINE_DEBUG");
  qs::test::LogCapture log;
  Streamline::LogMessage(2, "device lost\r\n");
  // The same type as the message above, so it is the text that keeps this one from being a
  // warning.
  Streamline::LogMessage(2, "feature not supported on this adapter");
  Streamline::LogMessage(1, "old driver");
  Streamline::LogMessage(0, "loaded plug-in");
  EXPECT_TRUE(log.Has("warn ", "Streamline: device lost"));
  EXPECT_TRUE(log.Has("info ", "Streamline: old driver"));
  EXPECT_FALSE(log.Contains("not supported")) << "not a warning, and quiet without the debug switch";
  EXPECT_FALSE(log.Contains("loaded plug-in"));
  setenv("QS_STREAMLINE_DEBUG", "1", 1);
  // With the switch on, it comes out as information and still not as a warning. The switch takes
  // effect between two messages, so it is not remembered from the first.
  Streamline::LogMessage(2, "feature not supported on this adapter");
  Streamline::LogMessage(0, "loaded plug-in");
  unsetenv("QS_STREAMLINE_DEBUG");
  EXPECT_TRUE(log.Has("info ", "Streamline: feature not supported on this adapter"));
  EXPECT_TRUE(log.Has("info ", "Streamline: loaded plug-in"));
}

TEST(StreamlineStart, ThisMachineNeverLoadsTheInterposer) {
  // Picks the software driver, so the answer below doesn't depend on a graphics card in the
  // machine.
  UseDriver(kSwiftShader, true);
  EXPECT_FALSE(Streamline::HasNvidiaGpu()) << "SwiftShader is Google's";
  qs::test::LogCapture log;
  EXPECT_EQ(Streamline::Get().Start(), nullptr) << "no interposer next to the program";
  EXPECT_TRUE(log.Lines().empty()) << "a missing file is silent";
  setenv("QS_STREAMLINE", "0", 1);
  EXPECT_EQ(Streamline::Get().Start(), nullptr);
  unsetenv("QS_STREAMLINE");
  EXPECT_FALSE(Streamline::Get().started);
}

TEST(StreamlineStart, AStubInterposerLacksItsFunctions) {
  qs::test::LogCapture log;
  // The stub is a valid shared object and loads, so the refusal comes from the search for its
  // functions. The warning names the interposer's usual file and not the path given here.
  EXPECT_EQ(Streamline::Get().StartFrom(QS_VENDOR_STUB_PATH), nullptr);
  EXPECT_TRUE(log.Has("warn ", "Streamline: libsl.interposer.so lacks functions; not using it"));
}

}  // namespace
}  // namespace qs::vk::test
