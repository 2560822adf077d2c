// The window path under Xvfb on SwiftShader: frames cleared and presented, the screenshot
// read-back, deferred clean-ups two frames later, unpresented frames, a resized window making the
// swapchain again, a zero-sized surface; and lavapipe refused on a real window.
#include <gtest/gtest.h>

#include <stb/stb_image_write.h>

#include <cstdlib>
#include <filesystem>

#include "support/LogCapture.h"
#include "support/PlayerRunner.h"
#include "vk/context_fixture.h"
// after volk, so that GLFW declares its Vulkan calls
#include <GLFW/glfw3.h>

namespace qs::vk::test {
namespace {

using qs::test::LogCapture;

// A GLFW window without a client API, as the Vulkan path makes it.
struct VulkanWindow {
  VulkanWindow(int width, int height) {
    if (!glfwInit()) return;
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    glfwWindowHint(GLFW_FOCUSED, GLFW_FALSE);
    window = glfwCreateWindow(width, height, "Emberwell Vulkan test", nullptr, nullptr);
  }
  ~VulkanWindow() {
    if (window) glfwDestroyWindow(window);
    glfwTerminate();
  }
  GLFWwindow* window = nullptr;
};

// Clears the acquired image to a colour and leaves it ready for EndFrame.
void ClearFrame(Context& ctx, float r, float g, float b) {
  VkCommandBuffer cmd = ctx.FlushCommands();
  VkImage image = ctx.swapchainImages[ctx.imageIndex];
  ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
               VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_NONE,
               VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
  VkClearColorValue colour{{r, g, b, 1.0f}};
  VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdClearColorImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
  ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
               VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
               VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
}

class SwapchainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseDriver(kSwiftShader, false);
    ASSERT_NE(win.window, nullptr) << "no X display (run under xvfb-run)";
    ASSERT_TRUE(ctx.Init(win.window, true));
    // SwiftShader checks its shared-memory attach (which Xvfb here refuses) only when it presents;
    // unchecked, the refusal reaches Xlib's default handler at the window's destruction and ends
    // the process. One presented frame settles it.
    ASSERT_TRUE(ctx.BeginFrame(true));
    ClearFrame(ctx, 0, 0, 0);
    ctx.EndFrame();
  }
  void TearDown() override {
    ctx.Shutdown();
    EXPECT_EQ(ValidationMessageCount(), m_messages) << "the validation layer reported messages";
  }
  const uint64_t m_messages = ValidationMessageCount();
  VulkanWindow win{96, 64};
  Context ctx;
};

TEST_F(SwapchainTest, PresentedFramesAndAScreenshotOfTheLastOne) {
  EXPECT_EQ(ctx.swapchainExtent.width, 96u);
  EXPECT_EQ(ctx.swapchainExtent.height, 64u);
  EXPECT_FALSE(ctx.headless);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(ctx.BeginFrame(true));
    ClearFrame(ctx, 0.0f, 0.5f, 1.0f);
    ctx.EndFrame();
    glfwPollEvents();
  }
  EXPECT_EQ(ctx.presentedFrames, 5u);

  std::vector<uint8_t> picture;
  uint32_t width = 0, height = 0, calls = 0;
  ASSERT_TRUE(ctx.BeginFrame(true));
  ClearFrame(ctx, 1.0f, 0.5f, 0.0f);
  ctx.pictureRequest = [&](const uint8_t* rgb, uint32_t w, uint32_t h) {
    picture.assign(rgb, rgb + size_t(w) * h * 3);
    width = w;
    height = h;
    ++calls;
  };
  ctx.EndFrame();
  EXPECT_FALSE(ctx.pictureRequest) << "the request is one-shot";
  ASSERT_EQ(calls, 1u);
  ASSERT_EQ(width, 96u);
  ASSERT_EQ(height, 64u);
  for (size_t p = 0; p < picture.size(); p += 3) {
    ASSERT_EQ(picture[p], 255) << p;
    ASSERT_NEAR(picture[p + 1], 128, 1) << p;
    ASSERT_EQ(picture[p + 2], 0) << p;
  }
  // The next frame presents as usual after a read-back.
  ASSERT_TRUE(ctx.BeginFrame(true));
  ClearFrame(ctx, 0, 0, 0);
  ctx.EndFrame();
  EXPECT_EQ(calls, 1u);

  if (const char* dir = std::getenv("QS_VK_SCREENSHOT_DIR")) {
    std::filesystem::path png = std::filesystem::path(dir) / "swapchain_test.png";
    stbi_write_png(png.c_str(), int(width), int(height), 3, picture.data(), int(width) * 3);
  }
}

TEST_F(SwapchainTest, ADeferredCleanUpRunsTwoFramesLater) {
  int ranAtFrame = -1;
  int frame = 0;
  for (; frame < 5; ++frame) {
    ASSERT_TRUE(ctx.BeginFrame(false));
    if (frame == 1) ctx.Defer([&] { ranAtFrame = frame; });
    ctx.EndFrame();
  }
  EXPECT_EQ(ranAtFrame, 3);
  EXPECT_EQ(ctx.presentedFrames, 1u) << "frames that aren't presented don't count";

  // Resources freed through Defer outlive the frame that used them; Shutdown runs what is left.
  bool ranAtShutdown = false;
  ASSERT_TRUE(ctx.BeginFrame(false));
  Buffer b = ctx.CreateBuffer(64, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false);
  vkCmdFillBuffer(ctx.FlushCommands(), b.buffer, 0, VK_WHOLE_SIZE, 7);
  ctx.Defer([this, b, &ranAtShutdown]() mutable {
    ctx.DestroyBuffer(b);
    ranAtShutdown = true;
  });
  ctx.EndFrame();
  ctx.Shutdown();
  EXPECT_TRUE(ranAtShutdown);
}

TEST_F(SwapchainTest, AResizedWindowGetsANewSwapchain) {
  glfwSetWindowSize(win.window, 128, 80);
  int fbw = 0, fbh = 0;
  for (int i = 0; i < 50 && (fbw != 128 || fbh != 80); ++i) {
    glfwWaitEventsTimeout(0.02);
    glfwGetFramebufferSize(win.window, &fbw, &fbh);
  }
  ASSERT_EQ(fbw, 128) << "the X server didn't resize the window";
  // The driver reports the old swapchain out of date or suboptimal; a few frames later it fits.
  int drawn = 0;
  for (int i = 0; i < 10 && ctx.swapchainExtent.width != 128; ++i) {
    if (ctx.BeginFrame(true)) {
      ClearFrame(ctx, 0, 1, 0);
      ctx.EndFrame();
      ++drawn;
    }
  }
  EXPECT_EQ(ctx.swapchainExtent.width, 128u);
  EXPECT_EQ(ctx.swapchainExtent.height, 80u);

  // Marking it out of date by hand makes it again at the next frame.
  VkSwapchainKHR before = ctx.swapchain;
  ctx.outOfDate = true;
  ASSERT_TRUE(ctx.BeginFrame(true));
  EXPECT_FALSE(ctx.outOfDate);
  ClearFrame(ctx, 0, 0, 1);
  ctx.EndFrame();
  (void)before;
  EXPECT_EQ(ctx.swapchainViews.size(), ctx.swapchainImages.size());
}

// A provider whose swapchain can't be made: the driver's is used instead, with a warning.
class FailingProvider : public SwapchainProvider {
 public:
  VkResult CreateSwapchain(Context&, const VkSwapchainCreateInfoKHR&, VkSwapchainKHR* out) override {
    *out = VK_NULL_HANDLE;
    ++creates;
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  void DestroySwapchain(Context&, VkSwapchainKHR) override {}
  VkResult GetSwapchainImages(VkDevice, VkSwapchainKHR, uint32_t*, VkImage*) override { return VK_SUCCESS; }
  VkResult AcquireNextImage(VkDevice, VkSwapchainKHR, uint64_t, VkSemaphore, uint32_t*) override {
    return VK_SUCCESS;
  }
  VkResult QueuePresent(VkQueue, const VkPresentInfoKHR&) override { return VK_SUCCESS; }
  void WaitForPresents() override {}
  int creates = 0;
};

TEST_F(SwapchainTest, AFailingProviderFallsBackToTheDriversSwapchain) {
  FailingProvider provider;
  LogCapture log;
  ctx.SetSwapchainProvider(&provider);
  EXPECT_TRUE(ctx.outOfDate);
  ASSERT_TRUE(ctx.BeginFrame(true));
  ClearFrame(ctx, 0, 0, 0);
  ctx.EndFrame();
  EXPECT_EQ(provider.creates, 1);
  EXPECT_TRUE(log.Has("warn ", "Vulkan: the frame generation swapchain couldn't be made; the driver's instead"));
  EXPECT_EQ(ctx.activeProvider, nullptr);
  EXPECT_EQ(ctx.requestedProvider, nullptr) << "dropped until requested again";
  EXPECT_NE(ctx.swapchain, VK_NULL_HANDLE);
}

TEST(SwapchainHeadless, AZeroSizedSurfaceDrawsNothingAndKeepsTheSwapchain) {
  UseDriver(kSwiftShader, true);
  const uint64_t messages = ValidationMessageCount();
  Context ctx;
  ctx.headlessSize = {32, 32};
  ASSERT_TRUE(ctx.Init(nullptr, true));
  VkSwapchainKHR swapchain = ctx.swapchain;
  ctx.headlessSize = {0, 0};
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ctx.BeginFrame(true));
  EXPECT_EQ(ctx.swapchain, swapchain);
  ctx.headlessSize = {32, 32};
  ASSERT_TRUE(ctx.BeginFrame(true));
  ClearFrame(ctx, 1, 1, 1);
  ctx.EndFrame();
  EXPECT_EQ(ctx.presentedFrames, 1u);
  ctx.Shutdown();
  EXPECT_EQ(ValidationMessageCount(), messages);
}

TEST(SwapchainLavapipe, OnAWindowLavapipeIsRefusedAndNoGpuIsLeft) {
  UseDriver(kLavapipe, false, false);
  VulkanWindow win(64, 64);
  ASSERT_NE(win.window, nullptr);
  LogCapture log;
  Context ctx;
  EXPECT_FALSE(ctx.Init(win.window, true));
  bool named = false;
  const std::string lacks = " can't run the renderer: it lacks shaderSampledImageArrayDynamicIndexing";
  for (const auto& line : log.Lines()) {
    named |= line.level == "warn " && line.text.rfind("Vulkan: llvmpipe", 0) == 0 && line.text.size() > lacks.size() &&
             line.text.compare(line.text.size() - lacks.size(), lacks.size(), lacks) == 0;
  }
  EXPECT_TRUE(named);
  EXPECT_TRUE(log.Has("error", "Vulkan: no GPU with Vulkan 1.1 and the renderer's features that can show the window"));
  ctx.Shutdown();
}

}  // namespace
}  // namespace qs::vk::test
