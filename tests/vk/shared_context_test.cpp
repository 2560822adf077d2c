// The context the GPU suites keep open from test to test: a test finds it as Init left it, one that
// can't be handed on is made again, and memory a test leaves behind fails that test.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "vk/context_fixture.h"

namespace qs::vk::test {
namespace {

// A frame of only the context's own commands, nothing shown.
void Frame(Context& ctx, const char* mark = nullptr) {
  ASSERT_TRUE(ctx.BeginFrame(false));
  if (mark) ctx.MarkGpuTime(mark);
  ctx.EndFrame();
}

TEST(SharedContext, TheNextTestFindsTheSameDeviceAsInitLeftIt) {
  UseDriver(kSwiftShader, true);
  const uint64_t messages = ValidationMessageCount();
  ASSERT_TRUE(SharedContext::Open({64, 48}));
  Context& ctx = SharedContext::Object();
  ASSERT_NE(ctx.timestampPool, VK_NULL_HANDLE) << "SwiftShader has timestamps";
  const VkDevice device = ctx.device;
  const bool countedDraws = ctx.countedDraws;
  const GroupFlags groups = ctx.groups;
  ctx.singleTarget = ctx.leanShading = true;
  ctx.msaaSamples = 4;
  ctx.countedDraws = !countedDraws;
  ctx.groups = {true, false, false, false};
  ctx.pictureRequest = [](const uint8_t*, uint32_t, uint32_t) {};
  for (int i = 0; i < 3; ++i) Frame(ctx, "a mark");
  ASSERT_FALSE(ctx.gpuTimes.named.empty());
  SharedContext::Release();

  ASSERT_TRUE(SharedContext::Open({64, 48}));
  EXPECT_EQ(ctx.device, device) << "kept open";
  EXPECT_FALSE(ctx.singleTarget || ctx.leanShading);
  EXPECT_EQ(ctx.msaaSamples, 1u);
  EXPECT_EQ(ctx.countedDraws, countedDraws);
  EXPECT_EQ(ctx.groups, groups);
  EXPECT_FALSE(ctx.pictureRequest);
  EXPECT_EQ(ctx.currentFrame, 0);
  EXPECT_TRUE(ctx.gpuTimes.named.empty());
  // the marks of the last test's unread slot don't come back as this test's times
  Frame(ctx);
  Frame(ctx);
  EXPECT_TRUE(ctx.gpuTimes.named.empty());
  EXPECT_EQ(ctx.gpuFrameMs, 0.0);
  SharedContext::Release();
  SharedContext::Close();
  EXPECT_EQ(ValidationMessageCount(), messages);
}

TEST(SharedContext, AFrameLeftOpenOrAnotherSizeOrSwitchGetsANewContext) {
  UseDriver(kSwiftShader, true);
  const uint64_t messages = ValidationMessageCount();
  ASSERT_TRUE(SharedContext::Open({64, 48}));
  Context& ctx = SharedContext::Object();
  ASSERT_TRUE(ctx.BeginFrame(false));  // and never ended: the slot's fence stays unsignalled
  SharedContext::Release();
  EXPECT_EQ(ctx.device, VK_NULL_HANDLE) << "closed, not handed on";

  ASSERT_TRUE(SharedContext::Open({64, 48}));
  Frame(ctx);  // a new context: the frame doesn't wait for the old fence
  SharedContext::Release();
  ASSERT_NE(ctx.device, VK_NULL_HANDLE);

  ASSERT_TRUE(SharedContext::Open({32, 16}));
  EXPECT_EQ(ctx.swapchainExtent.width, 32u);
  EXPECT_EQ(ctx.swapchainExtent.height, 16u);
  SharedContext::Release();

  setenv("QS_VK_LEGACY", "1", 1);
  bool opened = SharedContext::Open({32, 16});
  unsetenv("QS_VK_LEGACY");
  ASSERT_TRUE(opened);
  EXPECT_FALSE(ctx.groups[static_cast<int>(FeatureGroup::DescriptorIndexing)]) << "the older path's switch is read by a new Init";
  SharedContext::Release();
  SharedContext::Close();
  EXPECT_EQ(ValidationMessageCount(), messages);
}

TEST(SharedContext, MemoryATestLeavesFailsThatTest) {
  UseDriver(kSwiftShader, true);
  const uint64_t messages = ValidationMessageCount();
  ASSERT_TRUE(SharedContext::Open({64, 48}));
  Context& ctx = SharedContext::Object();
  Buffer left = ctx.CreateBuffer(256, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
  EXPECT_NONFATAL_FAILURE(SharedContext::Release(), "the test left device memory allocated");
  ctx.DestroyBuffer(left);
  ASSERT_TRUE(SharedContext::Open({64, 48}));
  SharedContext::Release();  // nothing left now
  SharedContext::Close();
  EXPECT_EQ(ValidationMessageCount(), messages);
}

}  // namespace
}  // namespace qs::vk::test
