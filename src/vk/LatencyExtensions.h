// The few declarations of VK_NV_low_latency2 and VK_AMD_anti_lag the context uses, which this
// Vulkan header release predates. Values and layouts are the registry's; the entry points are
// fetched with vkGetDeviceProcAddr, since volk here doesn't know them either.
#pragma once

#include <volk.h>

namespace qs::vk::latency {

inline constexpr const char* kNvLowLatency2 = "VK_NV_low_latency2";
inline constexpr const char* kAmdAntiLag = "VK_AMD_anti_lag";

// Vulkan numbers extension enums as 1000000000 + (extension number - 1) * 1000 + offset, so
// 1000505005 is offset 5 of extension 506. The values are part of the driver interface and must
// not be renumbered.
inline constexpr VkStructureType kLatencySleepModeInfoNV = static_cast<VkStructureType>(1000505000);
inline constexpr VkStructureType kLatencySleepInfoNV = static_cast<VkStructureType>(1000505001);
inline constexpr VkStructureType kSetLatencyMarkerInfoNV = static_cast<VkStructureType>(1000505002);
inline constexpr VkStructureType kLatencySubmissionPresentIdNV = static_cast<VkStructureType>(1000505005);
inline constexpr VkStructureType kSwapchainLatencyCreateInfoNV = static_cast<VkStructureType>(1000505007);
inline constexpr VkStructureType kPhysicalDeviceAntiLagFeaturesAMD = static_cast<VkStructureType>(1000476000);
inline constexpr VkStructureType kAntiLagDataAMD = static_cast<VkStructureType>(1000476001);
inline constexpr VkStructureType kAntiLagPresentationInfoAMD = static_cast<VkStructureType>(1000476002);

// Unscoped with a uint32_t base, so a value converts straight into SetLatencyMarkerInfoNV::marker
// without a cast.
enum Marker : uint32_t {
  kSimulationStart = 0,
  kSimulationEnd = 1,
  kRenderSubmitStart = 2,
  kRenderSubmitEnd = 3,
  kPresentStart = 4,
  kPresentEnd = 5,
  kInputSample = 6,
};

// The driver reads these structs by layout, so member order and types must stay as they are. The
// default initialisers fill in sType without changing the layout.
struct LatencySleepModeInfoNV {
  VkStructureType sType = kLatencySleepModeInfoNV;
  const void* pNext = nullptr;
  VkBool32 lowLatencyMode = VK_FALSE;
  VkBool32 lowLatencyBoost = VK_FALSE;
  uint32_t minimumIntervalUs = 0;
};

// The sleep call returns at once and the driver signals value on this timeline semaphore later;
// the caller does the actual waiting.
struct LatencySleepInfoNV {
  VkStructureType sType = kLatencySleepInfoNV;
  const void* pNext = nullptr;
  VkSemaphore signalSemaphore = VK_NULL_HANDLE;
  uint64_t value = 0;
};

struct SetLatencyMarkerInfoNV {
  VkStructureType sType = kSetLatencyMarkerInfoNV;
  const void* pNext = nullptr;
  uint64_t presentID = 0;
  uint32_t marker = 0;
};

// Chained to a queue submission so the driver can match that work to the markers carrying the same
// presentID.
struct LatencySubmissionPresentIdNV {
  VkStructureType sType = kLatencySubmissionPresentIdNV;
  const void* pNext = nullptr;
  uint64_t presentID = 0;
};

// Chained to swapchain creation. The mode is off by default, so the caller must set it.
struct SwapchainLatencyCreateInfoNV {
  VkStructureType sType = kSwapchainLatencyCreateInfoNV;
  const void* pNext = nullptr;
  VkBool32 latencyModeEnable = VK_FALSE;
};

// pNext is not const here because the struct can also be chained to a feature query, where the
// driver writes antiLag.
struct PhysicalDeviceAntiLagFeaturesAMD {
  VkStructureType sType = kPhysicalDeviceAntiLagFeaturesAMD;
  void* pNext = nullptr;
  VkBool32 antiLag = VK_FALSE;
};

struct AntiLagPresentationInfoAMD {
  VkStructureType sType = kAntiLagPresentationInfoAMD;
  void* pNext = nullptr;
  uint32_t stage = 1;  // 0 input, 1 present
  uint64_t frameIndex = 0;
};

// A default object asks for the mode to be on with no frame cap. pPresentationInfo is a plain
// pointer, so its target must live until the update call returns.
struct AntiLagDataAMD {
  VkStructureType sType = kAntiLagDataAMD;
  const void* pNext = nullptr;
  uint32_t mode = 1;  // 1 on, 2 off
  uint32_t maxFPS = 0;
  const AntiLagPresentationInfoAMD* pPresentationInfo = nullptr;
};

using SetLatencyMarkerFn = void(VKAPI_PTR*)(VkDevice, VkSwapchainKHR, const SetLatencyMarkerInfoNV*);
using SetLatencySleepModeFn = VkResult(VKAPI_PTR*)(VkDevice, VkSwapchainKHR, const LatencySleepModeInfoNV*);
using LatencySleepFn = VkResult(VKAPI_PTR*)(VkDevice, VkSwapchainKHR, const LatencySleepInfoNV*);
using AntiLagUpdateFn = void(VKAPI_PTR*)(VkDevice, const AntiLagDataAMD*);

}  // namespace qs::vk::latency
