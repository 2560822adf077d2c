// The context's environment switches and the choice of a GPU among the candidates: each is scored
// on its Vulkan version, its required extensions and features, the feature groups and a graphics
// queue family that can present. The choice reads devices through DeviceSource so that it can be
// shown on made-up devices as well as the real ones.
#pragma once

#include "vk/Context.h"

namespace qs::vk {

// The QS_ switches the context reads, taken from the environment once per Init.
struct Switches {
  bool headless = false;        // QS_VK_HEADLESS: anything but exactly "0"
  int validation = 0;           // QS_VK_VALIDATION: 1 for "1" (synchronization checks), 2 for "gpu"
  uint32_t apiCap = VK_API_VERSION_1_3;  // QS_VK_API "1.1" / "1.2", QS_VK_LEGACY "1" gives 1.1
  bool legacy = false;          // QS_VK_LEGACY "1": every feature group off
  bool likeMali = false;        // QS_VK_LIKE_MALI "1": no clip distances, no counted draws
  bool multiview = true;        // QS_MULTIVIEW "0" turns off
  bool half = false;            // QS_HALF "1"
  bool rtHardware = true;       // QS_RT_HARDWARE "0" turns off
  bool fakeStereo = false;      // QS_FAKE_STEREO "1"
  bool foveation = true;        // QS_FOVEATION "0" turns off
  bool meshShader = true;       // QS_MESH_SHADER "0" turns off
  bool lowLatencyExt = true;    // QS_LOW_LATENCY_EXT "0" turns off
  bool asyncCompute = true;     // QS_ASYNC_COMPUTE "0" turns off
  bool slSwapchainFail = false; // QS_TEST_SL_SWAPCHAIN_FAIL "1"
};

// Reads the switches from the process environment.
Switches ReadSwitches();
// The switches the last Context::Init read.
const Switches& CurrentSwitches();

// What the choice asks of the candidate devices.
class DeviceSource {
 public:
  virtual ~DeviceSource() = default;
  virtual uint32_t Count() = 0;
  virtual VkPhysicalDeviceProperties Properties(uint32_t device) = 0;
  virtual bool HasExtension(uint32_t device, const char* name) = 0;
  // Fills the chain (vkGetPhysicalDeviceFeatures2 on chain.features2).
  virtual void ReadFeatures(uint32_t device, FeatureChain& chain) = 0;
  // The first graphics family, in index order, that can present to the surface; -1 when none.
  virtual int PresentingGraphicsFamily(uint32_t device) = 0;
};

struct DeviceChoiceResult {
  int device = -1;  // index in the source, -1 when no device can run the renderer
  uint32_t family = 0;
  uint32_t version = 0;
  GroupFlags groups{};
  uint32_t fixedTextures = 0;
};

// Picks the best device (discrete 2, other 1; ties to the earlier), logging each refused one as
// "Vulkan: %s can't run the renderer: it lacks%s". Logs nothing else.
DeviceChoiceResult ChooseDevice(DeviceSource& source, uint32_t apiCap, bool legacy);

// The fixed texture array a device without descriptor indexing can bind per stage (0 when none fits).
uint32_t FixedTextureCount(const VkPhysicalDeviceLimits& limits);

}  // namespace qs::vk
