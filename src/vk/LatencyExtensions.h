// The few declarations of VK_NV_low_latency2 and VK_AMD_anti_lag the context uses, which this
// Vulkan header release predates. Values and layouts are the registry's; the entry points are
// fetched with vkGetDeviceProcAddr, since volk here doesn't know them either.
#pragma once

#include <volk.h>

namespace qs::vk::latency {

inline constexpr const char* kNvLowLatency2 = "VK_NV_low_latency2";
inline constexpr const char* kAmdAntiLag = "VK_AMD_anti_lag";

inline constexpr VkStructureType kSetLatencyMarkerInfoNV = static_cast<VkStructureType>(1000505002);
inline constexpr VkStructureType kLatencySubmissionPresentIdNV = static_cast<VkStructureType>(1000505005);
inline constexpr VkStructureType kSwapchainLatencyCreateInfoNV = static_cast<VkStructureType>(1000505007);
inline constexpr VkStructureType kPhysicalDeviceAntiLagFeaturesAMD = static_cast<VkStructureType>(1000476000);
inline constexpr VkStructureType kAntiLagDataAMD = static_cast<VkStructureType>(1000476001);
inline constexpr VkStructureType kAntiLagPresentationInfoAMD = static_cast<VkStructureType>(1000476002);

enum Marker : uint32_t {
  kSimulationEnd = 1,
  kRenderSubmitStart = 2,
  kRenderSubmitEnd = 3,
  kPresentStart = 4,
  kPresentEnd = 5,
};

struct SetLatencyMarkerInfoNV {
  VkStructureType sType = kSetLatencyMarkerInfoNV;
  const void* pNext = nullptr;
  uint64_t presentID = 0;
  uint32_t marker = 0;
};

struct LatencySubmissionPresentIdNV {
  VkStructureType sType = kLatencySubmissionPresentIdNV;
  const void* pNext = nullptr;
  uint64_t presentID = 0;
};

struct SwapchainLatencyCreateInfoNV {
  VkStructureType sType = kSwapchainLatencyCreateInfoNV;
  const void* pNext = nullptr;
  VkBool32 latencyModeEnable = VK_FALSE;
};

struct PhysicalDeviceAntiLagFeaturesAMD {
  VkStructureType sType = kPhysicalDeviceAntiLagFeaturesAMD;
  void* pNext = nullptr;
  VkBool32 antiLag = VK_FALSE;
};

struct AntiLagPresentationInfoAMD {
  VkStructureType sType = kAntiLagPresentationInfoAMD;
  void* pNext = nullptr;
  uint32_t stage = 1;  // present
  uint64_t frameIndex = 0;
};

struct AntiLagDataAMD {
  VkStructureType sType = kAntiLagDataAMD;
  const void* pNext = nullptr;
  uint32_t mode = 1;  // on
  uint32_t maxFPS = 0;
  const AntiLagPresentationInfoAMD* pPresentationInfo = nullptr;
};

using SetLatencyMarkerFn = void(VKAPI_PTR*)(VkDevice, VkSwapchainKHR, const SetLatencyMarkerInfoNV*);
using AntiLagUpdateFn = void(VKAPI_PTR*)(VkDevice, const AntiLagDataAMD*);

}  // namespace qs::vk::latency
