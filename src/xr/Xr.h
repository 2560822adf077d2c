// The VR layer over OpenXR: the instance and headset system, the session on the game's Vulkan
// device (or OpenGL context), and the runtime's hand in making that Vulkan instance and device.
// Without a runtime (none is installed here) every start fails soft with its "VR: ..." warning
// and the game plays on the desktop.
//
// Vulkan's handle types are declared here as the Vulkan headers declare them, so this header
// doesn't pull those in. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct VkInstance_T;
struct VkPhysicalDevice_T;
struct VkDevice_T;
typedef struct VkInstance_T* VkInstance;
typedef struct VkPhysicalDevice_T* VkPhysicalDevice;
typedef struct VkDevice_T* VkDevice;
struct VkInstanceCreateInfo;
struct VkDeviceCreateInfo;

namespace qs {

class Xr {
 public:
  Xr();
  // Ends a running session and tears everything down.
  ~Xr();
  Xr(const Xr&) = delete;
  Xr& operator=(const Xr&) = delete;

  // Creates the OpenXR instance for Vulkan with the game's title as the application name, finds
  // the headset and reads the Vulkan versions the runtime wants. True when the Vulkan device is to
  // be made through the runtime; false, with a "VR: ..." warning and everything torn down, when not.
  bool StartVulkan(const std::string& title);
  // Ends a running session, then destroys session, spaces, actions, swapchains and the instance;
  // harmless when none exists.
  void EndSession();

  // The instance exists in Vulkan mode with the Vulkan requirements taken.
  bool VulkanReady() const;
  // An OpenXR session exists.
  bool HasSession() const;
  // The session runs; the session was lost.
  bool Running() const;
  bool Lost() const;
  // Once a frame while a session exists: session events, frame wait, head and hand poses.
  void PollEvents();

  // The runtime creates the Vulkan instance with the extensions it needs added. Returns the
  // VkResult it reports; -3 (VK_ERROR_INITIALIZATION_FAILED) without an instance or the entry, and
  // with "VR: xrCreateVulkanInstanceKHR failed (...)" when the OpenXR call fails.
  int32_t CreateVulkanInstance(const VkInstanceCreateInfo& info, VkInstance& instance);
  // The physical device that drives the headset; null without an instance or the entry, and with
  // "VR: xrGetVulkanGraphicsDevice2KHR failed (...)" when the call fails.
  VkPhysicalDevice GetVulkanDevice(VkInstance instance);
  // The runtime creates the Vulkan device; its VkResult, or -3 as CreateVulkanInstance (the
  // warning names "xrCreateVulkanDeviceKHR").
  int32_t CreateVulkanDevice(VkPhysicalDevice physicalDevice, const VkDeviceCreateInfo& info, VkDevice& device);

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace qs
