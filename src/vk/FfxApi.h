// The AMD FidelityFX API library (libamd_fidelityfx_vk.so next to the engine), loaded once for the
// whole run and shared by FSR 3 frame generation and the FSR upscaler, with the helpers both use:
// the resource record of an image, the surface-format table and the device entry points it asks for.
#pragma once

#include <string>

#include "vk/FfxDescriptors.h"

namespace qs::vk {

struct Image;

// The library's five entry points, in the library's order.
struct FfxApi {
  ffx::CreateContextFn ffxCreateContext = nullptr;
  ffx::DestroyContextFn ffxDestroyContext = nullptr;
  ffx::ConfigureFn ffxConfigure = nullptr;
  ffx::QueryFn ffxQuery = nullptr;
  ffx::DispatchFn ffxDispatch = nullptr;
};

// The process's table, or null; the first call decides for the whole run (QS_FSR=0 stops it).
const FfxApi* LoadFfxApi();
// Whether LoadFfxApi gives a table: FSR is offered among the upscalers only then.
bool FsrAvailable();
// The table from the library at a path, logging as the run's load does; null when it is absent or
// lacks functions. LoadFfxApi calls it once for the file next to the engine.
const FfxApi* LoadFfxApiFrom(const std::string& path);

// The library's resource record for an image: state kind 1 unordered access, 2 render target,
// 6 copy source, 7 copy destination, any other shader read; usage bit 8 (storage) adds unordered
// access. A null image gives the all-zero record.
ffx::Resource FfxResource(const Image* image, int32_t stateKind, uint32_t usageBits);
// The FFX surface-format number of a VkFormat; 0 for a format the library doesn't know.
uint32_t FfxFormat(VkFormat format);
// The device entry point the library asks for: the KHR-less core name when the KHR one is missing,
// harmless stand-ins for the debug-utils names.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL FfxDeviceProcAddr(VkDevice device, const char* name);

}  // namespace qs::vk
