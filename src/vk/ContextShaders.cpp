// The context's shader modules: the device's traits and the tiers handed to the shader builder,
// and the names of those that failed (the start-up failure names them).
#include "vk/Context.h"

#include <algorithm>

namespace qs::vk {

ShaderDeviceTraits Context::ShaderTraits() const {
  ShaderDeviceTraits traits;
  traits.apiVersion = apiVersion;
  traits.leanShading = leanShading;
  traits.singleTarget = singleTarget;
  traits.shaderHalf = shaderHalf;
  traits.msaaSamples = msaaSamples;
  traits.clipDistance = clipDistance;
  traits.descriptorIndexing = groups[static_cast<int>(FeatureGroup::DescriptorIndexing)];
  traits.fixedTextures = fixedTextures > 0 ? fixedTextures : kMaxFixedTextures;
  return traits;
}

VkShaderModule Context::CreateShaderModule(std::string_view name, bool openGlStyle, std::string_view defines) {
  ShaderCompileTotals totals{shaderCompileMs, static_cast<uint32_t>(shadersCompiled)};
  VkShaderModule module = vk::CreateShaderModule(device, name, openGlStyle, defines, ShaderTraits(), totals);
  shaderCompileMs = totals.shaderCompileMs;
  shadersCompiled = static_cast<int32_t>(totals.shadersCompiled);
  if (!module && std::find(failedShaders.begin(), failedShaders.end(), name) == failedShaders.end())
    failedShaders.emplace_back(name);
  return module;
}

}  // namespace qs::vk
