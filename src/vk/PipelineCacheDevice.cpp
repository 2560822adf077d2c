// The driver's side of the pipeline cache file: the VkPipelineCache made from the file's data and
// its data read back for a save (volk's entry points). Apart so the file logic links without Vulkan.
#include <volk.h>

#include "app/core/Log.h"
#include "vk/PipelineCache.h"

namespace qs::vk {

VkPipelineCache CreatePipelineCache(VkDevice device, PipelineCacheFile& file) {
  std::vector<uint8_t> data = file.Read();
  VkPipelineCacheCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
  info.initialDataSize = data.size();
  info.pInitialData = data.empty() ? nullptr : data.data();
  VkPipelineCache cache = VK_NULL_HANDLE;
  VkResult result = vkCreatePipelineCache(device, &info, nullptr, &cache);
  if (result == VK_SUCCESS) return cache;
  if (!data.empty()) {
    // the driver's own header check refused the data: start empty, silently
    file.ForgetLastSaved();
    info.initialDataSize = 0;
    info.pInitialData = nullptr;
    result = vkCreatePipelineCache(device, &info, nullptr, &cache);
    if (result == VK_SUCCESS) return cache;
  }
  Log("error", "Vulkan: %s failed (%d)", "vkCreatePipelineCache", static_cast<int>(result));
  return VK_NULL_HANDLE;
}

bool VulkanPipelineCacheDriver::Size(size_t& size) {
  size = 0;
  return m_cache && vkGetPipelineCacheData(m_device, m_cache, &size, nullptr) == VK_SUCCESS;
}

bool VulkanPipelineCacheDriver::Data(std::vector<uint8_t>& data) {
  size_t size = 0;
  if (!Size(size)) return false;
  data.resize(size);
  VkResult result = vkGetPipelineCacheData(m_device, m_cache, &size, data.data());
  // VK_INCOMPLETE: the cache grew between the two calls; what was written is still a valid cache
  if (result != VK_SUCCESS && result != VK_INCOMPLETE) return false;
  data.resize(size);
  return true;
}

}  // namespace qs::vk
