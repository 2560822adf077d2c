/*
 * Wraps three start-up calls of `xr` in lambdas that hold it by reference, and casts the int32_t
 * results of the two create calls back to the VkResult that the context expects.
 */
#include "xr/XrHeadsetVulkan.h"

#include "xr/Xr.h"

namespace qs {

vk::HeadsetVulkan HeadsetVulkanOf(Xr& xr) {
  vk::HeadsetVulkan headset;
  headset.createInstance = [&xr](const VkInstanceCreateInfo& info, VkInstance& instance) {
    return static_cast<VkResult>(xr.CreateVulkanInstance(info, instance));
  };
  headset.physicalDevice = [&xr](VkInstance instance) { return xr.GetVulkanDevice(instance); };
  headset.createDevice = [&xr](VkPhysicalDevice physicalDevice, const VkDeviceCreateInfo& info, VkDevice& device) {
    return static_cast<VkResult>(xr.CreateVulkanDevice(physicalDevice, info, device));
  };
  return headset;
}

}  // namespace qs
