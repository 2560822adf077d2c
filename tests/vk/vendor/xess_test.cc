// XeSS over the stand-in library: its requirements merged into the context's lists without
// duplicates, a device that can't meet them leaving XeSS unavailable, the quality table, one
// context per size and quality, and the creation and execute failures.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vendor/vendor_fixture.h"
#include "vk/XessUpscaler.h"

namespace qs::vk::test {
namespace {

FakeXessRecord* LoadedRecord() {
  if (!LoadXess()) return nullptr;
  return FreshRecord<FakeXessRecord>("libxess.so", "fake_xess_record");
}

class XessTest : public VendorGpuTest {
 protected:
  // The stand-in is loaded (and told what to answer) before the context asks it.
  void SetUp() override {
    record = LoadedRecord();
    ASSERT_NE(record, nullptr) << "the stand-in library sits next to the test program";
    Arrange(*record);
    VendorGpuTest::SetUp();
  }
  void TearDown() override {
    // The upscaler and the images were made with the context, so they go before the base class
    // shuts it down and counts the validation messages.
    xess.Destroy();
    DestroyImages();
    VendorGpuTest::TearDown();
  }
  virtual void Arrange(FakeXessRecord&) {}
  FakeXessRecord* record = nullptr;
  XessUpscaler xess;
};

TEST(XessQualities, TheNearestRatioPicksTheQuality) {
  // Ratios outside the table land on its ends: 0.2 gives ultra performance and 1.4 native AA.
  const struct {
    float ratio;
    int32_t setting;
    const char* name;
  } cases[] = {{0.55f, 102, "balanced"},  {0.75f, 103, "quality"}, {1.0f, 106, "native AA"},
               {0.5f, 101, "performance"}, {0.2f, 100, "ultra performance"}, {1.4f, 106, "native AA"}};
  for (const auto& c : cases) {
    EXPECT_EQ(XessQualityForRatio(c.ratio).setting, c.setting) << c.ratio;
    EXPECT_STREQ(XessQualityForRatio(c.ratio).name, c.name) << c.ratio;
  }
}

TEST(XessRequirements, InstanceExtensionsAreMergedWithoutDuplicates) {
  ASSERT_NE(LoadedRecord(), nullptr);
  std::vector<const char*> list = {"VK_KHR_surface", "VK_EXT_debug_utils"};
  // Of what the library asks for, only the one name not yet in the list is added: two entries
  // become three, and a second call finds nothing new.
  AddXessInstanceExtensions(list);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_STREQ(list[2], "VK_KHR_get_physical_device_properties2") << "appended in the library's order, once";
  AddXessInstanceExtensions(list);
  EXPECT_EQ(list.size(), 3u);
}

TEST_F(XessTest, ADeviceThatMetTheRequirementsOffersXess) {
  EXPECT_TRUE(XessAvailable());
  EXPECT_EQ(Calls(record->calls, "instance extensions"), 1);
  EXPECT_EQ(Calls(record->calls, "device extensions"), 1);
  EXPECT_EQ(Calls(record->calls, "device features"), 1);
}

// A device that can't meet the library's requirements turns XeSS off for the rest of the run, so
// each such start runs in a process of its own, from the library's load to the context's end.
void ExpectAStartWithoutXess(void (*arrange)(FakeXessRecord&), const char* line) {
  // The threadsafe style starts the test program anew for the child instead of going on from a
  // fork, so nothing this process has loaded or decided carries over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto inItsOwnProcess = [&]() {
    FakeXessRecord* record = LoadedRecord();
    if (!record) std::_Exit(2);
    arrange(*record);
    UseDriver(kSwiftShader, true);
    qs::test::LogCapture log;
    Context ctx;
    ctx.headlessSize = {64, 64};
    const bool started = ctx.Init(nullptr, true);
    XessUpscaler xess;
    // Refused means all four: the reason logged, XeSS unavailable, Create failing, and no create
    // call having reached the library.
    const bool refused = log.Has("info ", line) && !XessAvailable() && !xess.Create(ctx, 64, 64, 1.0f) &&
                         Calls(record->calls, "create") == 0;
    // Shut down first, so messages raised by the teardown are in the count.
    ctx.Shutdown();
    const bool clean = ValidationMessageCount() == 0;
    // EXPECT_EXIT matches this line on stderr, so a failure shows which of the three went wrong.
    std::fprintf(stderr, "started %d, refused %d, validation clean %d\n", started, refused, clean);
    std::_Exit(started && refused && clean ? 0 : 1);
  };
  EXPECT_EXIT(inItsOwnProcess(), ::testing::ExitedWithCode(0), "started 1, refused 1, validation clean 1");
}

// A plain TEST, because the fixture would first start a context with default answers, in the child
// too.
TEST(XessWithoutDevice, ADeviceWithoutItsExtensionsLeavesXessUnavailable) {
  ExpectAStartWithoutXess([](FakeXessRecord& r) { r.deviceExtensionsResult = -1; },
                          "XeSS: this GPU can't run it (unsupported GPU)");
}

TEST(XessWithoutFeatures, ADeviceWithoutItsFeaturesLeavesXessUnavailable) {
  ExpectAStartWithoutXess([](FakeXessRecord& r) { r.deviceFeaturesResult = -2; },
                          "XeSS: this GPU lacks features it needs (unsupported driver)");
}

TEST_F(XessTest, CreatingTwiceWithTheSameSizeAndRatioMakesOneContext) {
  EXPECT_TRUE(xess.Create(ctx, 64, 64, 0.55f));
  // 0.55 and 0.56 both pick balanced, setting 102, so the context is kept; 0.75 picks quality,
  // 103, and replaces it, which leaves one alive.
  EXPECT_TRUE(xess.Create(ctx, 64, 64, 0.56f)) << "the same quality";
  EXPECT_EQ(Calls(record->calls, "create"), 1);
  EXPECT_EQ(Calls(record->calls, "init 64x64 quality=102 flags=0x100"), 1);
  EXPECT_EQ(Calls(record->calls, "legacy scale factors"), 1);
  EXPECT_TRUE(log.Has("info ", "XeSS: upscaler ready for 64x64, balanced (1.3.7)"));
  EXPECT_TRUE(xess.Create(ctx, 64, 64, 0.75f));
  EXPECT_EQ(Calls(record->calls, "destroy"), 1) << "a new quality makes the context again";
  EXPECT_EQ(record->contextsAlive, 1);
}

TEST_F(XessTest, CreationFailuresKeepTaaAndAreNotRetriedForTheSameValues) {
  record->createResult = -1;
  EXPECT_FALSE(xess.Create(ctx, 64, 64, 1.0f));
  // The second call is turned down from the remembered failure, so the create count stays at 1.
  EXPECT_FALSE(xess.Create(ctx, 64, 64, 1.0f));
  EXPECT_EQ(Calls(record->calls, "create"), 1);
  EXPECT_TRUE(log.Has("warn ", "XeSS: creating its context failed (unsupported GPU); TAA stays"));
  record->createResult = 0;
  record->initResult = -2;
  // 32x32 isn't the size that failed, so this gets past the remembered failure and on to the init
  // step.
  EXPECT_FALSE(xess.Create(ctx, 32, 32, 1.0f));
  EXPECT_TRUE(log.Has("warn ", "XeSS: initialising it failed (unsupported driver); TAA stays"));
  EXPECT_EQ(record->contextsAlive, 0) << "the context whose init failed is destroyed";
  record->initResult = 0;
  EXPECT_TRUE(xess.Create(ctx, 32, 32, 0.5f)) << "another quality tries again";
}

TEST_F(XessTest, ExecuteFillsTheSlotsAndLogsItsFirstThreeFailures) {
  ASSERT_TRUE(xess.Create(ctx, 64, 64, 0.5f));
  Image colour = MakeImage(VK_FORMAT_R16G16B16A16_SFLOAT, VK_IMAGE_USAGE_SAMPLED_BIT);
  Image depth = MakeImage(VK_FORMAT_D32_SFLOAT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
  XessUpscaler::Inputs inputs;
  inputs.color = &colour;
  inputs.depth = &depth;
  inputs.reset = true;
  // Emptied so that the comparison below covers the execute call alone.
  record->calls.clear();
  EXPECT_TRUE(xess.Execute(VK_NULL_HANDLE, 32, 32, inputs));
  // The aspects are Vulkan's bits: 2 for depth, 1 for colour.
  EXPECT_EQ(record->calls, std::vector<std::string>{"execute input=32x32 reset=1 depth aspect=2 colour aspect=1"});
  record->executeResult = -3;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(xess.Execute(VK_NULL_HANDLE, 32, 32, inputs));
  EXPECT_EQ(log.Count("XeSS: execute failed (-3)"), 3);
}

TEST(XessLibrary, AStubWithoutItsVulkanFunctionsIsRefused) {
  qs::test::LogCapture log;
  EXPECT_FALSE(LoadXessFrom(QS_VENDOR_STUB_PATH));
  EXPECT_TRUE(log.Has("warn ", "XeSS: libxess.so lacks its Vulkan functions; not using it"));
}

// The switch is read by the run's first load, and this process has loaded the stand-in long
// since: the test runs in a process of its own.
TEST(XessLibrary, QsXessZeroKeepsTheLibraryOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto inItsOwnProcess = [&]() {
    setenv("QS_XESS", "0", 1);
    qs::test::LogCapture log;
    // Both must hold: the library isn't loaded, and the log doesn't mention it.
    const bool out = !LoadXess() && !log.Contains("XeSS");
    unsetenv("QS_XESS");
    const bool stays = !LoadXess();  // the first call decides for the run
    std::fprintf(stderr, "kept out %d, still out once the switch is gone %d\n", out, stays);
    std::_Exit(out && stays ? 0 : 1);
  };
  EXPECT_EXIT(inItsOwnProcess(), ::testing::ExitedWithCode(0), "kept out 1, still out once the switch is gone 1");
}

}  // namespace
}  // namespace qs::vk::test
