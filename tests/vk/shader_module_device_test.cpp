// Shader modules made on a live device (SwiftShader).
#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "vk/ShaderModule.h"
#include "vk/shader_test_device.h"

namespace qs::vk {
namespace {

using ShaderModuleOnDevice = vk::test::TestDevice;

TEST_F(ShaderModuleOnDevice, EmbeddedShaderBecomesAModule) {
  ShaderDeviceTraits traits;
  // The fixture creates its instance for Vulkan 1.1, so the traits name the same version; a later
  // one could give SPIR-V that this device doesn't accept.
  traits.apiVersion = VK_API_VERSION_1_1;
  ShaderCompileTotals totals;
  VkShaderModule module = CreateShaderModule(m_device, "vk_fullscreen.vert", false, "", traits, totals);
  ASSERT_NE(module, VK_NULL_HANDLE);
  EXPECT_EQ(totals.shadersCompiled, 1u);
  // The caller owns the module, and it has to go before TearDown destroys the device it was made
  // on.
  vkDestroyShaderModule(m_device, module, nullptr);
}

TEST_F(ShaderModuleOnDevice, UnknownShaderGivesANullHandle) {
  qs::test::LogCapture log;
  ShaderCompileTotals totals;
  EXPECT_EQ(CreateShaderModule(m_device, "missing.frag", false, "", {}, totals), VK_NULL_HANDLE);
  EXPECT_TRUE(log.Has("error", "Vulkan: no shader missing.frag"));
  EXPECT_EQ(totals.shadersCompiled, 0u);
}

}  // namespace
}  // namespace qs::vk
