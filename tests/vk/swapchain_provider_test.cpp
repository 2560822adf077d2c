// The context's swapchain through a provider: a provider that forwards to the driver's swapchain
// gets every call the context makes and presents validation-clean frames; a provider that can't
// make its swapchain leaves the driver's in place with the context's line; dropping the provider
// goes back to the driver's swapchain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "vk/context_fixture.h"

namespace qs::vk::test {
namespace {

// Forwards every call to the driver and notes it.
class ForwardingProvider : public SwapchainProvider {
 public:
  // Notes the call before it looks at failCreate, so a refused creation still leaves one "create"
  // in the list. On that path out isn't written, and the context can go only by the result.
  VkResult CreateSwapchain(Context& context, const VkSwapchainCreateInfoKHR& info, VkSwapchainKHR* out) override {
    calls.push_back("create");
    if (failCreate) return VK_ERROR_INITIALIZATION_FAILED;
    return vkCreateSwapchainKHR(context.device, &info, nullptr, out);
  }
  void DestroySwapchain(Context& context, VkSwapchainKHR swapchain) override {
    calls.push_back("destroy");
    vkDestroySwapchainKHR(context.device, swapchain, nullptr);
  }
  VkResult GetSwapchainImages(VkDevice device, VkSwapchainKHR swapchain, uint32_t* count, VkImage* images) override {
    // Vulkan asks twice: first with null images for the count, then with an array to fill. The two
    // get different names so that a test can check both came, in that order.
    calls.push_back(images ? "images" : "count");
    return vkGetSwapchainImagesKHR(device, swapchain, count, images);
  }
  VkResult AcquireNextImage(VkDevice device, VkSwapchainKHR swapchain, uint64_t timeout, VkSemaphore semaphore,
                            uint32_t* index) override {
    // The context should wait without a limit and pass a semaphore. If it does otherwise, a
    // different text goes into the list and the comparison in the first test fails with the reason
    // in view.
    calls.push_back(timeout == UINT64_MAX && semaphore ? "acquire" : "acquire with the wrong time-out or semaphore");
    return vkAcquireNextImageKHR(device, swapchain, timeout, semaphore, VK_NULL_HANDLE, index);
  }
  VkResult QueuePresent(VkQueue queue, const VkPresentInfoKHR& info) override {
    calls.push_back("present");
    return vkQueuePresentKHR(queue, &info);
  }
  // Only noted. The first test's list has no "wait", so a wait during its three frames would fail
  // it.
  void WaitForPresents() override { calls.push_back("wait"); }

  // In order of arrival. Tests compare the whole list or its length, so an extra call fails them
  // as a missing one does.
  std::vector<std::string> calls;
  bool failCreate = false;
};

class SwapchainProviderTest : public GpuTest {
 protected:
  // One cleared frame; false when the frame couldn't begin.
  bool Frame() {
    if (!ctx.BeginFrame(true)) return false;
    VkCommandBuffer cmd = ctx.FlushCommands();
    VkImage image = ctx.swapchainImages[ctx.imageIndex];
    // The old layout is UNDEFINED because the clear overwrites the whole image; its earlier
    // contents may be lost.
    ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_NONE,
                 VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    VkClearColorValue colour{{0.2f, 0.4f, 0.6f, 1.0f}};
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
    // EndFrame gets the image in the colour attachment layout; no transition for presenting is
    // made here.
    ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                 VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                 VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    ctx.EndFrame();
    return true;
  }
  // The context keeps this object's address, so it must outlive the context's use of it. gtest
  // runs TearDown before the fixture's members are destroyed.
  ForwardingProvider provider;
};

TEST_F(SwapchainProviderTest, AForwardingProviderGetsEveryCallAndPresentsCleanFrames) {
  ASSERT_TRUE(Frame());  // the driver's swapchain first
  ctx.SetSwapchainProvider(&provider);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Frame());
  EXPECT_EQ(ctx.activeProvider, &provider);
  // One creation, the two image queries, then an acquire and a present for each of three frames: 3
  // + 3 * 2 = 9 entries. The frame drawn before the provider was set leaves none.
  const std::vector<std::string> expected = {"create", "count", "images", "acquire", "present",
                                             "acquire", "present", "acquire", "present"};
  EXPECT_EQ(provider.calls, expected);
  ctx.Shutdown();
  EXPECT_EQ(provider.calls.back(), "destroy") << "the context destroys the provider's swapchain through it";
}

TEST_F(SwapchainProviderTest, DroppingTheProviderGoesBackToTheDriversSwapchain) {
  ctx.SetSwapchainProvider(&provider);
  ASSERT_TRUE(Frame());
  ASSERT_EQ(ctx.activeProvider, &provider);
  ctx.DropSwapchainProvider();
  // The destroy has to arrive within the drop itself, before another frame begins.
  EXPECT_EQ(provider.calls.back(), "destroy");
  const size_t before = provider.calls.size();
  ASSERT_TRUE(Frame());
  ASSERT_TRUE(Frame());
  EXPECT_EQ(ctx.activeProvider, nullptr);
  EXPECT_EQ(provider.calls.size(), before) << "no call reaches the dropped provider";
}

TEST_F(SwapchainProviderTest, AProviderThatCantMakeItsSwapchainLeavesTheDriversInPlace) {
  // Made before the provider is set, so that the warning from the first frame is caught.
  qs::test::LogCapture log;
  provider.failCreate = true;
  ctx.SetSwapchainProvider(&provider);
  // The first frame tries the provider and still succeeds on the driver's swapchain. The second
  // shows that the provider isn't tried again: the list keeps its single "create".
  ASSERT_TRUE(Frame());
  ASSERT_TRUE(Frame());
  EXPECT_TRUE(log.Has("warn ", "Vulkan: the frame generation swapchain couldn't be made; the driver's instead"));
  EXPECT_EQ(ctx.activeProvider, nullptr);
  EXPECT_EQ(provider.calls, std::vector<std::string>{"create"}) << "the provider is forgotten after its failure";
}

}  // namespace
}  // namespace qs::vk::test
