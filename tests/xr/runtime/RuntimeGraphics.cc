// The graphics hand-over: the Vulkan instance and device made on the app's behalf (XR_KHR_vulkan_enable2)
// and the OpenGL version range (XR_KHR_opengl_enable).
#include "Runtime.h"

#include <algorithm>
#include <cstring>

namespace xrt {
namespace {

// Makes the Vulkan instance and device from the app's own create infos, and names the API versions
// accepted for Vulkan and OpenGL. The Vulkan calls build on one another: CreateVulkanInstance
// keeps the app's vkGetInstanceProcAddr and the new instance in the shared Runtime, and the device
// calls find their Vulkan functions through them. LookupGraphics gives out an entry point only
// when its extension is in the enabled list, which this helper searches.
bool Enabled(const char* name) {
  auto& list = R().enabled;
  return std::find(list.begin(), list.end(), name) != list.end();
}

XRAPI_ATTR XrResult XRAPI_CALL VulkanRequirements(XrInstance, XrSystemId, XrGraphicsRequirementsVulkanKHR* req) {
  if (Fails("xrGetVulkanGraphicsRequirements2KHR")) return XR_ERROR_RUNTIME_FAILURE;
  req->minApiVersionSupported = XR_MAKE_VERSION(1, 1, 0);
  req->maxApiVersionSupported = XR_MAKE_VERSION(1, 3, 0);
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL CreateVulkanInstance(XrInstance, const XrVulkanInstanceCreateInfoKHR* info,
                                                    VkInstance* instance, VkResult* result) {
  if (Fails("xrCreateVulkanInstanceKHR")) return XR_ERROR_RUNTIME_FAILURE;
  R().gipa = info->pfnGetInstanceProcAddr;
  // vkCreateInstance is looked up with a null instance because none exists yet. Going through the
  // app's function keeps both sides on the same Vulkan loader.
  auto create = reinterpret_cast<PFN_vkCreateInstance>(R().gipa(VK_NULL_HANDLE, "vkCreateInstance"));
  *result = create(info->vulkanCreateInfo, info->vulkanAllocator, instance);
  if (*result == VK_SUCCESS) R().vkInstance = *instance;
  // A Vulkan failure travels in the VkResult while the call itself succeeds, so the app has to
  // check both.
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL GetVulkanDevice(XrInstance, const XrVulkanGraphicsDeviceGetInfoKHR* info,
                                               VkPhysicalDevice* device) {
  // The function pointer is null until CreateVulkanInstance has run, so a call out of order fails
  // here instead of jumping through null.
  if (Fails("xrGetVulkanGraphicsDevice2KHR") || !R().gipa) return XR_ERROR_RUNTIME_FAILURE;
  auto enumerate =
      reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(R().gipa(info->vulkanInstance, "vkEnumeratePhysicalDevices"));
  // Room for one device only. With two in the machine Vulkan fills in the first and returns
  // VK_INCOMPLETE, which is accepted below; having none is told by the count.
  uint32_t count = 1;
  VkPhysicalDevice first = VK_NULL_HANDLE;
  VkResult listed = enumerate(info->vulkanInstance, &count, &first);
  if ((listed != VK_SUCCESS && listed != VK_INCOMPLETE) || count == 0) return XR_ERROR_RUNTIME_FAILURE;
  *device = first;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL CreateVulkanDevice(XrInstance, const XrVulkanDeviceCreateInfoKHR* info, VkDevice* device,
                                                  VkResult* result) {
  if (Fails("xrCreateVulkanDeviceKHR")) return XR_ERROR_RUNTIME_FAILURE;
  // Looked up on the instance CreateVulkanInstance kept, so that call has to come first.
  auto create = reinterpret_cast<PFN_vkCreateDevice>(R().gipa(R().vkInstance, "vkCreateDevice"));
  *result = create(info->vulkanPhysicalDevice, info->vulkanCreateInfo, info->vulkanAllocator, device);
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL OpenGlRequirements(XrInstance, XrSystemId, XrGraphicsRequirementsOpenGLKHR* req) {
  if (Fails("xrGetOpenGLGraphicsRequirementsKHR")) return XR_ERROR_RUNTIME_FAILURE;
  req->minApiVersionSupported = XR_MAKE_VERSION(4, 5, 0);
  req->maxApiVersionSupported = XR_MAKE_VERSION(4, 6, 0);
  return XR_SUCCESS;
}

}  // namespace

// Functions of an extension the app didn't enable stay unknown: the null becomes
// XR_ERROR_FUNCTION_UNSUPPORTED in GetInstanceProcAddr.
PFN_xrVoidFunction LookupGraphics(const char* name) {
  if (Enabled("XR_KHR_vulkan_enable2")) {
    if (!std::strcmp(name, "xrGetVulkanGraphicsRequirements2KHR"))
      return reinterpret_cast<PFN_xrVoidFunction>(VulkanRequirements);
    if (!std::strcmp(name, "xrCreateVulkanInstanceKHR")) return reinterpret_cast<PFN_xrVoidFunction>(CreateVulkanInstance);
    if (!std::strcmp(name, "xrGetVulkanGraphicsDevice2KHR")) return reinterpret_cast<PFN_xrVoidFunction>(GetVulkanDevice);
    if (!std::strcmp(name, "xrCreateVulkanDeviceKHR")) return reinterpret_cast<PFN_xrVoidFunction>(CreateVulkanDevice);
  }
  if (Enabled("XR_KHR_opengl_enable") && !std::strcmp(name, "xrGetOpenGLGraphicsRequirementsKHR"))
    return reinterpret_cast<PFN_xrVoidFunction>(OpenGlRequirements);
  return nullptr;
}

}  // namespace xrt
