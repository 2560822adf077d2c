// The Vulkan renderer on a headless SwiftShader context with validation, for the GPU tests that
// draw or dispatch through it: OpenGL objects off, the older path off. A test that made the layer
// speak fails at tear-down. The context stays open across the suite; the renderer is each test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "render/GlObjects.h"
#include "vk/VkRendererCore.h"
#include "context_fixture.h"

namespace qs::vk::test {

class RendererGpuTest : public ::testing::Test {
 protected:
  explicit RendererGpuTest(VkExtent2D size = {64, 48}) : m_size(size) {}

  static void TearDownTestSuite() { SharedContext::Close(); }
  void SetUp() override {
    glObjectsEnabled = false;
    UseDriver(kSwiftShader, true);
    unsetenv("QS_VK_LEGACY");
    ASSERT_TRUE(SharedContext::Open(m_size));
    BeforeRenderer();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(renderer.Init(ctx));
  }
  void TearDown() override {
    renderer.Shutdown();
    SharedContext::Release();
    EXPECT_EQ(ValidationMessageCount(), m_messages) << "the validation layer reported messages";
  }

  // Between the context and the renderer: for a test that changes what the renderer sees of the device.
  virtual void BeforeRenderer() {}

  Context& ctx = SharedContext::Object();
  VkRenderer owner;
  VkRenderer::Core& renderer = owner.Internals();

 private:
  VkExtent2D m_size;
  uint64_t m_messages = ValidationMessageCount();
};

}  // namespace qs::vk::test
