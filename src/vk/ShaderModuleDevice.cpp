// The driver's part of a shader module: the SPIR-V words wrapped in a VkShaderModule (volk's
// entry points). Kept apart so that the text and compile functions link without Vulkan.
#include <volk.h>

#include "app/core/Log.h"
#include "vk/ShaderModule.h"

namespace qs::vk {

VkShaderModule CreateShaderModule(VkDevice device, std::string_view name, bool openGlStyle,
                                  std::string_view defines, const ShaderDeviceTraits& traits,
                                  ShaderCompileTotals& totals) {
  std::vector<uint32_t> words;
  if (!BuildShaderSpirv(name, openGlStyle, defines, traits, totals, words)) return VK_NULL_HANDLE;
  VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  info.codeSize = words.size() * sizeof(uint32_t);
  info.pCode = words.data();
  VkShaderModule module = VK_NULL_HANDLE;
  VkResult result = vkCreateShaderModule(device, &info, nullptr, &module);
  if (result != VK_SUCCESS) {
    Log("error", "Vulkan: %s failed (%d)", "vkCreateShaderModule", static_cast<int>(result));
    return VK_NULL_HANDLE;
  }
  return module;
}

}  // namespace qs::vk
