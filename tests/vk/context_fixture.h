// A Vulkan context on one chosen driver for the GPU tests: SwiftShader by default (the renderer's
// driver here), Mesa's lavapipe for the device that is passed over, or no driver at all. Validation
// is on, and a test that made the layer speak fails at tear-down. The context stays open across the
// tests of a suite (SharedContext), as each test finds it fresh.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/SwiftShader.h"
#include "vk/Context.h"

namespace qs::vk::test {

inline constexpr const char* kSwiftShader = qs::test::kSwiftShaderIcd;
inline constexpr const char* kLavapipe = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

// Points the loader at one driver and sets the context's switches for a test process.
inline void UseDriver(const char* icd, bool headless, bool validation = true) {
  if (!std::getenv("XDG_RUNTIME_DIR")) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "qs-vk-runtime";
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  // The pipeline cache file goes to the user folder: never the real home in a test.
  static std::filesystem::path userDir = [] {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qs-vk-user-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    return dir;
  }();
  setenv("QS_USER_DIR", userDir.c_str(), 1);
  setenv("VK_ICD_FILENAMES", icd, 1);
  if (headless) setenv("QS_VK_HEADLESS", "1", 1);
  else unsetenv("QS_VK_HEADLESS");
  if (validation) setenv("QS_VK_VALIDATION", "1", 1);
  else unsetenv("QS_VK_VALIDATION");
}

// One headless context kept open from test to test of a suite: SwiftShader keeps what it compiled
// for a pipeline in the device's pipeline cache, so a renderer started on an open context starts in
// half the time. Each test gets the context as Init left it; when that can't be vouched for (a frame
// left open, a swapchain provider, other switches or size) the context is closed and made again.
// Main thread only.
class SharedContext {
 public:
  // The one context object: the same address for the whole process, so fixtures hold a reference.
  static Context& Object() {
    if (!Holder()) Holder().emplace();
    return *Holder();
  }

  // Opens the context for a test of this size under the current environment: a new one, or the
  // open one put back to its state after Init. False (with Init's log lines) when Init fails.
  static bool Open(VkExtent2D size) {
    Context& c = Object();
    std::string key = Key(size);
    if (c.device && key == State().key && Reusable(c)) {
      Refresh(c);
    } else {
      Close();
      Context& fresh = Object();
      fresh.headlessSize = size;
      if (!fresh.Init(nullptr, true)) {
        Close();
        return false;
      }
      State().key = key;
      Capture(fresh);
    }
    State().allocations = Allocations(Object());
    return true;
  }

  // After a test's own objects are gone: fails the test when it left memory on the device, and
  // closes the context when the next test couldn't use it as it is.
  static void Release() {
    if (!Holder()) return;
    Context& c = *Holder();
    if (!c.device) {
      Close();
      return;
    }
    vkDeviceWaitIdle(c.device);
    RunDeferred(c);
    c.DestroyBuffer(c.readback);  // the context's own, made at the first picture
    EXPECT_EQ(Allocations(c), State().allocations) << "the test left device memory allocated";
    if (!Reusable(c)) Close();
  }

  // Shuts the context down (what the layer says then fails the current test or suite).
  static void Close() {
    if (!Holder()) return;
    uint64_t before = ValidationMessageCount();
    Holder()->Shutdown();
    Holder().reset();
    State() = {};
    EXPECT_EQ(ValidationMessageCount(), before) << "the validation layer spoke as the shared context closed";
  }

 private:
  struct Kept {
    std::string key;
    uint32_t allocations = 0;
    // what Init chose and a test may change
    bool leanShading = false, singleTarget = false;
    uint32_t msaaSamples = 1;
    bool colorSpaceExt = false, hdrMetadataExt = false, presentWait = false, reflexExt = false, antiLag = false;
    bool asyncCompute = false, bc = true, astc = false, clipDistance = true, countedDraws = true;
    uint32_t msaaSampleCounts = 1, fixedTextures = 0;
    GroupFlags groups{};
    float maxAnisotropy = 1.0f;
    bool variableRateShading = false, densityMap = false, multiview = false, shaderHalf = false;
    bool memoryBudget = false, rayQuery = false, meshShader = false, vsync = true;
    VkExtent2D densityTexelSize{32, 32};
    uint64_t scratchAlignment = 256;
    int32_t hdrRequested = 0, hdrInUse = 0;
    float paperWhiteNits = 200.0f, peakNits = 1000.0f;
    LatencyState latency;
    float timestampPeriodNs = 1.0f;
    double shaderCompileMs = 0.0;
    int32_t shadersCompiled = 0;
  };

  static std::optional<Context>& Holder() {
    static std::optional<Context> context;
    return context;
  }
  static Kept& State() {
    static Kept kept;
    return kept;
  }

  // Everything Init reads: the loader's and our switches, and the headless size.
  static std::string Key(VkExtent2D size) {
    std::vector<std::string> vars;
    for (char** e = ::environ; *e; ++e)
      if (std::strncmp(*e, "QS_", 3) == 0 || std::strncmp(*e, "VK_", 3) == 0) vars.emplace_back(*e);
    std::sort(vars.begin(), vars.end());
    std::string key = std::to_string(size.width) + "x" + std::to_string(size.height);
    for (const std::string& v : vars) key += "\n" + v;
    return key;
  }

  static uint32_t Allocations(Context& c) {
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(c.physicalDevice, &memory);
    VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
    vmaGetHeapBudgets(c.allocator, budgets);
    uint32_t n = 0;
    for (uint32_t i = 0; i < memory.memoryHeapCount; ++i) n += budgets[i].statistics.allocationCount;
    return n;
  }

  // A frame that was begun and never ended leaves its fence unsignalled: the next BeginFrame would
  // wait for ever.
  static bool Reusable(Context& c) {
    if (c.activeProvider || c.requestedProvider || c.outOfDate || !c.swapchain) return false;
    for (Context::FrameSlot& slot : c.frames)
      if (!slot.fence || vkGetFenceStatus(c.device, slot.fence) != VK_SUCCESS || slot.computeRecording) return false;
    return true;
  }

  static void RunDeferred(Context& c) {
    for (Context::FrameSlot& slot : c.frames) {
      std::vector<std::function<void()>> cleanups;
      cleanups.swap(slot.deferred);
      for (auto& cleanup : cleanups) cleanup();
    }
  }

  // The choices Init made, between the context and what is kept of it (both ways).
  template <typename To, typename From>
  static void CopyChoices(To& to, const From& from) {
    to.leanShading = from.leanShading, to.singleTarget = from.singleTarget, to.msaaSamples = from.msaaSamples;
    to.colorSpaceExt = from.colorSpaceExt, to.hdrMetadataExt = from.hdrMetadataExt, to.presentWait = from.presentWait;
    to.reflexExt = from.reflexExt, to.antiLag = from.antiLag, to.asyncCompute = from.asyncCompute;
    to.bc = from.bc, to.astc = from.astc, to.clipDistance = from.clipDistance, to.countedDraws = from.countedDraws;
    to.msaaSampleCounts = from.msaaSampleCounts, to.fixedTextures = from.fixedTextures, to.groups = from.groups;
    to.maxAnisotropy = from.maxAnisotropy, to.variableRateShading = from.variableRateShading;
    to.densityMap = from.densityMap, to.multiview = from.multiview, to.shaderHalf = from.shaderHalf;
    to.memoryBudget = from.memoryBudget, to.rayQuery = from.rayQuery, to.meshShader = from.meshShader;
    to.vsync = from.vsync, to.densityTexelSize = from.densityTexelSize, to.scratchAlignment = from.scratchAlignment;
    to.hdrRequested = from.hdrRequested, to.hdrInUse = from.hdrInUse, to.paperWhiteNits = from.paperWhiteNits;
    to.peakNits = from.peakNits, to.latency = from.latency, to.shaderCompileMs = from.shaderCompileMs;
    to.shadersCompiled = from.shadersCompiled;
  }

  static void Capture(Context& c) {
    CopyChoices(State(), c);
    State().timestampPeriodNs = c.gpuTimes.periodNs;
  }

  // The open context as Init left it: its choices, no frames drawn, no GPU times, no picture asked.
  static void Refresh(Context& c) {
    vkDeviceWaitIdle(c.device);
    RunDeferred(c);
    const Kept& k = State();
    CopyChoices(c, k);
    for (Context::FrameSlot& slot : c.frames) {
      slot.timing = TimestampSlot{};
      slot.presents = slot.computeSubmitted = false;
    }
    c.currentFrame = 0;
    c.imageIndex = 0;
    c.presentedFrames = 0;
    c.gpuTimes = GpuTimes{};
    c.gpuTimes.periodNs = k.timestampPeriodNs;
    c.gpuFrameMs = 0.0;
    c.pictureRequest = nullptr;
    c.DestroyBuffer(c.readback);
  }
};

// A headless SwiftShader context of 64 x 64 with validation, shared by the suite's tests; opening it
// is asserted.
class GpuTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { SharedContext::Close(); }
  void SetUp() override {
    UseDriver(kSwiftShader, true);
    ASSERT_TRUE(SharedContext::Open({64, 64}));
  }
  void TearDown() override {
    SharedContext::Release();
    EXPECT_EQ(ValidationMessageCount(), m_messages) << "the validation layer reported messages";
  }

  // The bytes of a buffer, copied through a host-visible read-back buffer.
  std::vector<uint8_t> ReadBuffer(Buffer& source, uint64_t size, uint64_t offset = 0) {
    Buffer host = ctx.CreateBuffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    ctx.Immediate([&](VkCommandBuffer cmd) {
      VkBufferCopy region{offset, 0, size};
      vkCmdCopyBuffer(cmd, source.buffer, host.buffer, 1, &region);
    });
    vmaInvalidateAllocation(ctx.allocator, host.allocation, 0, VK_WHOLE_SIZE);
    const uint8_t* bytes = static_cast<const uint8_t*>(host.mapped);
    std::vector<uint8_t> out(bytes, bytes + size);
    ctx.DestroyBuffer(host);
    return out;
  }

  // One level of one layer of an RGBA8 image that is ready for sampling, as bytes; the image
  // stays ready for sampling.
  std::vector<uint8_t> ReadLevel(Image& image, uint32_t level, uint32_t layer = 0) {
    uint32_t w = std::max(image.width >> level, 1u), h = std::max(image.height >> level, 1u);
    uint64_t size = uint64_t(w) * h * image.depth * 4;
    Buffer host = ctx.CreateBuffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    ctx.Immediate([&](VkCommandBuffer cmd) {
      ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                   VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, layer, 1,
                   level, 1);
      VkBufferImageCopy region{};
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, layer, 1};
      region.imageExtent = {w, h, image.depth};
      vkCmdCopyImageToBuffer(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, host.buffer, 1, &region);
      ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                   VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                   VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                   VK_IMAGE_ASPECT_COLOR_BIT, layer, 1, level, 1);
    });
    vmaInvalidateAllocation(ctx.allocator, host.allocation, 0, VK_WHOLE_SIZE);
    const uint8_t* bytes = static_cast<const uint8_t*>(host.mapped);
    std::vector<uint8_t> out(bytes, bytes + size);
    ctx.DestroyBuffer(host);
    return out;
  }

  Context& ctx = SharedContext::Object();
  uint64_t m_messages = ValidationMessageCount();
};

}  // namespace qs::vk::test
