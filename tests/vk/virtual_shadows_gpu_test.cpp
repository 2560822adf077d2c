// The virtual shadow maps' pool and page table on SwiftShader: made on the first enabled frame into
// bindless positions 7 and 8, and, when the pool can't be had, the maps stay off and the positions
// keep the white texel (never a null image).
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/core/Camera.h"
#include "render/GlObjects.h"
#include "support/LogCapture.h"
#include "vk/FrameRecords.h"
#include "vk/VkRendererCore.h"
#include "vk/VkVirtualShadows.h"
#include "context_fixture.h"

namespace qs::vk::test {
namespace {

struct Case {
  const char* label;
  uint32_t poolSize;  // 0: the one Init chose
  bool made;
};

TEST(VirtualShadowsGpu, ThePoolAndTableAreMadeOnTheFirstEnabledFrameOrTheMapsStayOff) {
  // validation off: the layer would rightly call the failing request itself out of range
  const Case cases[] = {{"a 2048 pool", 0, true}, {"a pool of 60000 x 60000", 60000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const uint64_t messages = ValidationMessageCount();
    glObjectsEnabled = false;
    UseDriver(kSwiftShader, true, c.made);
    unsetenv("QS_VK_LEGACY");
    unsetenv("QS_LEAN");
    setenv("QS_VSM_POOL", "2048", 1);
    Context ctx;
    ctx.headlessSize = {64, 48};
    ASSERT_TRUE(ctx.Init(nullptr, true));
    VkRenderer owner;
    VkRenderer::Core& renderer = owner.Internals();
    ASSERT_TRUE(renderer.Init(ctx));
    unsetenv("QS_VSM_POOL");
    VirtualShadowMaps* v = renderer.VirtualShadows();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->poolSize, 2048u);
    EXPECT_FALSE(v->created) << "nothing but the buffers before the first enabled frame";
    if (c.poolSize) v->poolSize = c.poolSize, v->perRow = c.poolSize / kVsmPage;
    qs::test::LogCapture log;
    Camera camera;
    for (int frame = 0; frame < 2; ++frame) {
      ASSERT_TRUE(ctx.BeginFrame(false));  // only the maps' own commands, nothing shown
      renderer.UpdateVsm(ctx.frames[ctx.currentFrame].commands, true, camera, {0.0f, -1.0f, 0.0f}, 100.0f, 0.01f);
      ctx.EndFrame();
    }
    EXPECT_EQ(v->created, c.made);
    EXPECT_EQ(v->onThisFrame, c.made);
    EXPECT_EQ(renderer.Stats().virtual_shadows, c.made);
    if (c.made) {
      EXPECT_EQ(log.Count("Vulkan: virtual shadow maps, a pool of 2048 x 2048 (256 pages of 128)"), 1);
      EXPECT_EQ(renderer.TextureView(kTexVsmPool), v->pool.view);
      EXPECT_EQ(renderer.TextureView(kTexVsmPageTable), v->table.view);
    } else {
      EXPECT_EQ(log.Count("Vulkan: virtual shadow maps' pool of 60000 x 60000 can't be made: the cascades shadow the sun"),
                1)
          << "said once, not tried again";
      EXPECT_FALSE(v->pool.image || v->table.image);
      EXPECT_EQ(renderer.TextureView(kTexVsmPool), renderer.TextureView(kTexWhite));
      EXPECT_EQ(renderer.TextureView(kTexVsmPageTable), renderer.TextureView(kTexWhite));
    }
    renderer.Shutdown();
    EXPECT_FALSE(v->created) << "shut down to its defaults";
    ctx.Shutdown();
    if (c.made) EXPECT_EQ(ValidationMessageCount(), messages);
  }
}

}  // namespace
}  // namespace qs::vk::test
