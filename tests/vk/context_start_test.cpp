// Starting the context on the real drivers here: SwiftShader headless with its lines, lavapipe
// named for what it lacks (and unable to draw headless), no driver at all, and the device's
// capability flags and objects after a start.
#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "vk/context_fixture.h"

namespace qs::vk::test {
namespace {

using qs::test::LogCapture;

// Starts a Context of its own in each test, not the shared one, and checks what Init returns, logs
// and leaves in its fields. UseDriver comes first because Init takes its driver and switches from
// the process environment, and the LogCapture is made before Init so that it sees the lines. The
// environment outlives a test, so a variable set here and left set reaches the next one.
// Validation messages are counted for the whole process, so the tests compare with the count taken
// at their start.
TEST(ContextStart, SwiftShaderHeadlessLogsWhatItStarted) {
  UseDriver(kSwiftShader, true);
  const uint64_t messages = ValidationMessageCount();
  LogCapture log;
  Context ctx;
  // Width and height differ, so an extent with the two swapped would fail the swapchain checks
  // below.
  ctx.headlessSize = {64, 48};
  ASSERT_TRUE(ctx.Init(nullptr, true));
  // Level names are padded to five characters, hence the space after "info" and "warn" but not
  // after "error".
  EXPECT_TRUE(log.Has("info ", "Vulkan validation on (with synchronization checks)"));
  EXPECT_TRUE(log.Has("info ", "Vulkan: QS_VK_HEADLESS=1, drawing to a headless surface (nothing is shown)"));
  EXPECT_TRUE(log.Has("info ", "Vulkan: SwiftShader Device (Subzero) goes without draws counted on the GPU: no virtual geometry"));
  EXPECT_TRUE(log.Has("info ", "Vulkan 1.3 on SwiftShader Device (Subzero) (driver 1.3; variable rate shading: no, "
                               "ray queries: no, multiview: yes, textures: BC ASTC)"));
  EXPECT_FALSE(log.Contains("goes without clip distances"));
  EXPECT_FALSE(log.Contains("(the older path)")) << "SwiftShader has every feature group";

  EXPECT_NE(ctx.device, VK_NULL_HANDLE);
  EXPECT_NE(ctx.physicalDevice, VK_NULL_HANDLE);
  EXPECT_TRUE(ctx.headless);
  EXPECT_EQ(ctx.apiVersion, VK_API_VERSION_1_3);
  EXPECT_EQ(ctx.groups, (GroupFlags{true, true, true, true}));
  // Zero goes with the modern path; the older path in the next test gets a fixed array of textures
  // instead.
  EXPECT_EQ(ctx.fixedTextures, 0u);
  EXPECT_TRUE(ctx.bc);
  EXPECT_TRUE(ctx.astc);
  EXPECT_TRUE(ctx.multiview);
  EXPECT_FALSE(ctx.countedDraws);
  EXPECT_FALSE(ctx.meshShader) << "mesh shaders need counted draws";
  EXPECT_FALSE(ctx.asyncCompute) << "one queue family: no async compute";
  EXPECT_EQ(ctx.computeFamily, -1);
  EXPECT_EQ(ctx.maxAnisotropy, 8.0f);
  // This is a bit mask of the supported counts, not the largest one: 1 | 4 gives 5, so 2 and 8
  // samples are absent.
  EXPECT_EQ(ctx.msaaSampleCounts, uint32_t(VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT));
  EXPECT_STREQ(ctx.VendorName(), "Unknown");
  EXPECT_NE(ctx.allocator, nullptr);
  EXPECT_NE(ctx.pipelineCache, VK_NULL_HANDLE);
  EXPECT_NE(ctx.immediatePool, VK_NULL_HANDLE);
  EXPECT_NE(ctx.timestampPool, VK_NULL_HANDLE);
  for (auto& slot : ctx.frames) {
    EXPECT_NE(slot.commands, VK_NULL_HANDLE);
    // A frame starts by waiting for its slot's fence, so one made unsignalled would block the
    // first frame for ever.
    EXPECT_EQ(vkGetFenceStatus(ctx.device, slot.fence), VK_SUCCESS) << "slot fences start signalled";
  }
  EXPECT_EQ(ctx.swapchainExtent.width, 64u);
  EXPECT_EQ(ctx.swapchainExtent.height, 48u);
  EXPECT_GE(ctx.swapchainImages.size(), 3u);
  EXPECT_EQ(ctx.swapchainViews.size(), ctx.swapchainImages.size());
  // UseDriver has set QS_USER_DIR to a folder named after the process id, so getenv isn't null and
  // the real home stays untouched.
  std::filesystem::path cacheFile = std::filesystem::path(std::getenv("QS_USER_DIR")) / "Emberwell" / "vulkan_pipelines.bin";
  ctx.Shutdown();
  EXPECT_EQ(ctx.device, VK_NULL_HANDLE);
  EXPECT_TRUE(std::filesystem::exists(cacheFile)) << "the pipeline cache is saved at shut-down";
  EXPECT_EQ(ctx.instance, VK_NULL_HANDLE);
  ctx.Shutdown();  // twice is harmless
  // Counted after the shut-down, so that complaints about objects left alive when the device goes
  // are included.
  EXPECT_EQ(ValidationMessageCount(), messages);
}

TEST(ContextStart, LegacyOnSwiftShaderTakesEveryOlderPathAtVulkan11) {
  UseDriver(kSwiftShader, true);
  const uint64_t messages = ValidationMessageCount();
  setenv("QS_VK_LEGACY", "1", 1);
  setenv("QS_VK_LIKE_MALI", "1", 1);
  setenv("QS_MULTIVIEW", "0", 1);
  LogCapture log;
  Context ctx;
  ctx.headlessSize = {32, 32};
  ASSERT_TRUE(ctx.Init(nullptr, true));
  EXPECT_TRUE(log.Has("info ", "Vulkan: SwiftShader Device (Subzero) goes without descriptor indexing, dynamic "
                               "rendering, synchronization2, dynamic cull mode (the older path)"));
  EXPECT_TRUE(log.Has("info ", "Vulkan: SwiftShader Device (Subzero) goes without clip distances"));
  // Two versions are in play: the context holds itself to 1.1 while the line still reports the
  // driver's own 1.3.
  EXPECT_TRUE(log.Contains("Vulkan 1.1 on SwiftShader Device (Subzero) (driver 1.3;"));
  EXPECT_TRUE(log.Contains("multiview: no"));
  EXPECT_EQ(ctx.apiVersion, VK_API_VERSION_1_1);
  EXPECT_FALSE(ctx.clipDistance);
  // SwiftShader binds 64 samplers per stage: the fixed array leaves room for the renderer's own.
  EXPECT_EQ(ctx.fixedTextures, 64u - kFixedTextureReserve);
  ctx.Shutdown();
  // UseDriver doesn't reset these three, so left set they would push later starts in this process
  // onto the older path.
  for (const char* name : {"QS_VK_LEGACY", "QS_VK_LIKE_MALI", "QS_MULTIVIEW"}) unsetenv(name);
  EXPECT_EQ(ValidationMessageCount(), messages);
}

TEST(ContextStart, LavapipeHasNoHeadlessSurface) {
  UseDriver(kLavapipe, true, false);
  LogCapture log;
  Context ctx;
  EXPECT_FALSE(ctx.Init(nullptr, true));
  EXPECT_TRUE(log.Has("error", "Vulkan: creating the headless surface failed (-7)"));
  EXPECT_FALSE(log.Contains("drawing to a headless surface"));
  // Shutdown has to cope with a start that stopped half-way: here the surface failed.
  ctx.Shutdown();
  EXPECT_EQ(ctx.instance, VK_NULL_HANDLE) << "what the failed start made is released";
}

TEST(ContextStart, NoDriverAtAllFailsSoft) {
  UseDriver("/nonexistent/icd.json", true, false);
  LogCapture log;
  Context ctx;
  EXPECT_FALSE(ctx.Init(nullptr, true));
  bool logged = false;
  // rfind from position 0 is a starts-with test. Only the level and the prefix are compared, so
  // the rest of the message is free to vary.
  for (const auto& line : log.Lines()) logged |= line.level == "error" && line.text.rfind("Vulkan: ", 0) == 0;
  EXPECT_TRUE(logged);
  ctx.Shutdown();
}

TEST(ContextStart, AMissingValidationLayerOnlyWarns) {
  UseDriver(kSwiftShader, true);
  // put back afterwards: the layer stays gone for every later test of the process otherwise
  const char* layerPath = std::getenv("VK_LAYER_PATH");
  const char* layersDisable = std::getenv("VK_LOADER_LAYERS_DISABLE");
  // The values are copied because setenv may invalidate what getenv returned. The pointers are
  // used later only to tell a variable that was unset from one that was empty.
  const std::string oldPath = layerPath ? layerPath : "", oldDisable = layersDisable ? layersDisable : "";
  setenv("VK_LAYER_PATH", "/nonexistent", 1);
  setenv("VK_LOADER_LAYERS_DISABLE", "*validation*", 1);
  LogCapture log;
  Context ctx;
  ctx.headlessSize = {16, 16};
  // EXPECT, not ASSERT: a fatal failure would return here and skip putting the variables back.
  EXPECT_TRUE(ctx.Init(nullptr, true));
  EXPECT_TRUE(log.Has("warn ", "QS_VK_VALIDATION=1, but the validation layer isn't installed (set VK_LAYER_PATH)"));
  EXPECT_EQ(ctx.messenger, VK_NULL_HANDLE);
  ctx.Shutdown();
  if (layerPath) setenv("VK_LAYER_PATH", oldPath.c_str(), 1);
  else unsetenv("VK_LAYER_PATH");
  if (layersDisable) setenv("VK_LOADER_LAYERS_DISABLE", oldDisable.c_str(), 1);
  else unsetenv("VK_LOADER_LAYERS_DISABLE");
}

}  // namespace
}  // namespace qs::vk::test
