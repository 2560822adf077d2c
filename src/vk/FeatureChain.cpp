// The required extensions and features per Vulkan version, the feature groups, and the feature
// chain through which both the query and the device creation see them.
#include <cstring>
#include <vector>

#include "vk/Context.h"

namespace qs::vk {

// The order of the names must match the group numbers, which are also the indices the FeatureChain
// constructor uses: 0 descriptor indexing, 1 dynamic rendering, 2 synchronization2, 3 dynamic cull
// mode. A number out of range gives an empty string, not null.
const char* FeatureGroupName(int group) {
  static const char* const kNames[kFeatureGroupCount] = {"descriptor indexing", "dynamic rendering",
                                                         "synchronization2", "dynamic cull mode"};
  return group >= 0 && group < kFeatureGroupCount ? kNames[group] : "";
}

// An extension is listed only below the version that took it into the core. A 1.1 device therefore
// needs five, a 1.2 device the swapchain and demote extensions, and a 1.3 device the swapchain
// alone. The entries are string literals, so the pointers stay valid after the list is gone.
std::vector<const char*> RequiredDeviceExtensions(uint32_t version) {
  std::vector<const char*> list{VK_KHR_SWAPCHAIN_EXTENSION_NAME};
  if (version < VK_API_VERSION_1_2) {
    list.push_back(VK_EXT_SCALAR_BLOCK_LAYOUT_EXTENSION_NAME);
    list.push_back(VK_KHR_CREATE_RENDERPASS_2_EXTENSION_NAME);
    list.push_back(VK_KHR_SEPARATE_DEPTH_STENCIL_LAYOUTS_EXTENSION_NAME);
  }
  if (version < VK_API_VERSION_1_3) list.push_back(VK_EXT_SHADER_DEMOTE_TO_HELPER_INVOCATION_EXTENSION_NAME);
  return list;
}

// An empty list means that the version has the group in its core, or that the number names no
// group; it doesn't mean that the group is unsupported.
std::vector<const char*> GroupExtensions(uint32_t version, int group) {
  bool below12 = version < VK_API_VERSION_1_2, below13 = version < VK_API_VERSION_1_3;
  switch (static_cast<FeatureGroup>(group)) {
    case FeatureGroup::DescriptorIndexing:
      if (below12) return {VK_EXT_DESCRIPTOR_INDEXING_EXTENSION_NAME};
      return {};
    case FeatureGroup::DynamicRendering:
      // The dynamic rendering extension depends on depth-stencil resolve, which is core from 1.2
      // on, so only older versions have to name it.
      if (below12) return {VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME, VK_KHR_DEPTH_STENCIL_RESOLVE_EXTENSION_NAME};
      if (below13) return {VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME};
      return {};
    case FeatureGroup::Synchronization2:
      if (below13) return {VK_KHR_SYNCHRONIZATION_2_EXTENSION_NAME};
      return {};
    case FeatureGroup::DynamicCullMode:
      if (below13) return {VK_EXT_EXTENDED_DYNAMIC_STATE_EXTENSION_NAME};
      return {};
  }
  return {};
}

bool HasDeviceExtension(VkPhysicalDevice device, const char* name) {
  uint32_t count = 0;
  vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> list(count);
  vkEnumerateDeviceExtensionProperties(device, nullptr, &count, list.data());
  // The second call rewrites count with the number of entries it filled in, so the loop can't run
  // past them if the set shrank between the calls.
  for (uint32_t i = 0; i < count; ++i) {
    if (std::strcmp(list[i].extensionName, name) == 0) return true;
  }
  return false;
}

FeatureChain::FeatureChain(uint32_t version_, const GroupFlags& groups) : version(version_) {
  tail = &features2.pNext;
  if (version >= VK_API_VERSION_1_3) {
    Append(&vulkan11);
    Append(&vulkan12);
    Append(&vulkan13);
  } else if (version >= VK_API_VERSION_1_2) {
    Append(&vulkan11);
    Append(&vulkan12);
    Append(&demote);
    if (groups[1]) Append(&dynamicRendering);
    if (groups[2]) Append(&synchronization2);
    if (groups[3]) Append(&extendedDynamicState);
  } else {
    Append(&drawParameters);
    Append(&scalarBlockLayout);
    Append(&separateDepthStencil);
    if (groups[0]) Append(&descriptorIndexing);
    Append(&demote);
    if (groups[1]) Append(&dynamicRendering);
    if (groups[2]) Append(&synchronization2);
    if (groups[3]) Append(&extendedDynamicState);
  }
}

// tail is the address of the last pNext, so appending is one write and a step forward, with no
// walk along the chain. Vulkan's chainable structures all start with sType and pNext, which is why
// the base type can reach the link. The structure's own pNext isn't cleared here and must already
// be null for the chain to end.
void FeatureChain::Append(void* structure) {
  *tail = structure;
  tail = reinterpret_cast<void**>(&static_cast<VkBaseOutStructure*>(structure)->pNext);
}

// Each pointer must lead into a structure that the constructor linked for this version, or the
// driver would never see the field. At 1.2, for example, scalarBlockLayout comes from vulkan12 but
// the demote flag still from its own structure. The pointers are valid only as long as this object
// is.
std::vector<FeatureChain::Feature> FeatureChain::RequiredFeatures() {
  bool at12 = version >= VK_API_VERSION_1_2, at13 = version >= VK_API_VERSION_1_3;
  return {
      {"samplerAnisotropy", &features2.features.samplerAnisotropy},
      {"depthClamp", &features2.features.depthClamp},
      {"independentBlend", &features2.features.independentBlend},
      {"scalarBlockLayout", at12 ? &vulkan12.scalarBlockLayout : &scalarBlockLayout.scalarBlockLayout},
      {"separateDepthStencilLayouts",
       at12 ? &vulkan12.separateDepthStencilLayouts : &separateDepthStencil.separateDepthStencilLayouts},
      {"shaderDemoteToHelperInvocation",
       at13 ? &vulkan13.shaderDemoteToHelperInvocation : &demote.shaderDemoteToHelperInvocation},
  };
}

// Below the version that made a group core, its structure is in the chain only when the group's
// flag was set at construction; otherwise these pointers lead to a field outside the chain.
std::vector<FeatureChain::Feature> FeatureChain::GroupFeatures(int group) {
  bool at12 = version >= VK_API_VERSION_1_2, at13 = version >= VK_API_VERSION_1_3;
  switch (static_cast<FeatureGroup>(group)) {
    case FeatureGroup::DescriptorIndexing:
      // This list has seven entries against six below: the summary flag descriptorIndexing exists
      // only in the Vulkan 1.2 structure.
      if (at12) {
        return {{"runtimeDescriptorArray", &vulkan12.runtimeDescriptorArray},
                {"descriptorBindingPartiallyBound", &vulkan12.descriptorBindingPartiallyBound},
                {"descriptorBindingSampledImageUpdateAfterBind", &vulkan12.descriptorBindingSampledImageUpdateAfterBind},
                {"descriptorBindingUpdateUnusedWhilePending", &vulkan12.descriptorBindingUpdateUnusedWhilePending},
                {"descriptorBindingVariableDescriptorCount", &vulkan12.descriptorBindingVariableDescriptorCount},
                {"shaderSampledImageArrayNonUniformIndexing", &vulkan12.shaderSampledImageArrayNonUniformIndexing},
                {"descriptorIndexing", &vulkan12.descriptorIndexing}};
      }
      return {{"runtimeDescriptorArray", &descriptorIndexing.runtimeDescriptorArray},
              {"descriptorBindingPartiallyBound", &descriptorIndexing.descriptorBindingPartiallyBound},
              {"descriptorBindingSampledImageUpdateAfterBind",
               &descriptorIndexing.descriptorBindingSampledImageUpdateAfterBind},
              {"descriptorBindingUpdateUnusedWhilePending", &descriptorIndexing.descriptorBindingUpdateUnusedWhilePending},
              {"descriptorBindingVariableDescriptorCount", &descriptorIndexing.descriptorBindingVariableDescriptorCount},
              {"shaderSampledImageArrayNonUniformIndexing",
               &descriptorIndexing.shaderSampledImageArrayNonUniformIndexing}};
    case FeatureGroup::DynamicRendering:
      return {{"dynamicRendering", at13 ? &vulkan13.dynamicRendering : &dynamicRendering.dynamicRendering}};
    case FeatureGroup::Synchronization2:
      return {{"synchronization2", at13 ? &vulkan13.synchronization2 : &synchronization2.synchronization2}};
    case FeatureGroup::DynamicCullMode:
      // Vulkan 1.3 made this dynamic state core without a feature bit, so there is nothing to
      // query or enable.
      if (at13) return {};
      return {{"extendedDynamicState", &extendedDynamicState.extendedDynamicState}};
  }
  return {};
}

}  // namespace qs::vk
