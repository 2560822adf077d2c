// Loading the FidelityFX API library and the conversions both of its users share.
#include "vk/FfxApi.h"

#include <cstring>
#include <string>

#include "app/core/Log.h"
#include "platform/Process.h"
#include "vk/Context.h"
#include "vk/VendorLibrary.h"

namespace qs::vk {

namespace {

constexpr const char* kLibraryName = "libamd_fidelityfx_vk.so";

// The table behind every pointer the loaders return. It is written only after a complete load, and
// a further successful LoadFfxApiFrom overwrites it for holders of earlier pointers too.
FfxApi g_api;

VKAPI_ATTR VkResult VKAPI_CALL NameObjectStandIn(VkDevice, const VkDebugUtilsObjectNameInfoEXT*) {
  return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL LabelStandIn(VkCommandBuffer, const VkDebugUtilsLabelEXT*) {}
VKAPI_ATTR void VKAPI_CALL EndLabelStandIn(VkCommandBuffer) {}

}  // namespace

const FfxApi* LoadFfxApiFrom(const std::string& path) {
  VendorLibrary library = OpenVendorLibrary(path);
  if (!library) {
    Log("info ", "FSR: %s isn't next to the engine; the TAA upscaler stays", kLibraryName);
    return nullptr;
  }
  // Filled locally first, so a library that lacks one of the five functions leaves g_api as it
  // was.
  FfxApi api;
  api.ffxCreateContext = reinterpret_cast<ffx::CreateContextFn>(library.Find("ffxCreateContext"));
  api.ffxDestroyContext = reinterpret_cast<ffx::DestroyContextFn>(library.Find("ffxDestroyContext"));
  api.ffxConfigure = reinterpret_cast<ffx::ConfigureFn>(library.Find("ffxConfigure"));
  api.ffxQuery = reinterpret_cast<ffx::QueryFn>(library.Find("ffxQuery"));
  api.ffxDispatch = reinterpret_cast<ffx::DispatchFn>(library.Find("ffxDispatch"));
  if (!api.ffxCreateContext || !api.ffxDestroyContext || !api.ffxConfigure || !api.ffxQuery || !api.ffxDispatch) {
    Log("warn ", "FSR: %s is missing ffx-api functions; not using it", kLibraryName);
    return nullptr;
  }
  g_api = api;
  return &g_api;
}

const FfxApi* LoadFfxApi() {
  // The static's initialiser runs once, even when several threads arrive together, and its result
  // is kept whether it is a table or null. A failed load is therefore not tried again, and a later
  // change of QS_FSR has no effect.
  static const FfxApi* api = []() -> const FfxApi* {
    if (platform::GetEnv("QS_FSR").value_or("") == "0") return nullptr;
    return LoadFfxApiFrom(VendorLibraryNextToEngine(kLibraryName));
  }();
  return api;
}

// The first call may do the loading itself, with its log line, so it isn't always a cheap test.
bool FsrAvailable() { return LoadFfxApi() != nullptr; }

// Depth formats share the number of the colour format of the same width: D32_SFLOAT and
// D32_SFLOAT_S8_UINT both give 28, as R32_SFLOAT does. The number alone doesn't tell depth from
// colour; FfxResource says that through the usage bits.
uint32_t FfxFormat(VkFormat format) {
  switch (format) {
    case VK_FORMAT_R8_UNORM: return 25;
    case VK_FORMAT_R8_UINT:
    case VK_FORMAT_S8_UINT: return 7;
    case VK_FORMAT_R8G8_UNORM: return 26;
    case VK_FORMAT_R8G8_UINT: return 27;
    case VK_FORMAT_R8G8B8A8_UNORM: return 10;
    case VK_FORMAT_R8G8B8A8_SNORM: return 11;
    case VK_FORMAT_R8G8B8A8_SRGB: return 12;
    case VK_FORMAT_B8G8R8A8_UNORM: return 14;
    case VK_FORMAT_B8G8R8A8_SRGB: return 15;
    case VK_FORMAT_A2B10G10R10_UNORM_PACK32: return 17;
    case VK_FORMAT_R16_UNORM:
    case VK_FORMAT_D16_UNORM:
    case VK_FORMAT_D16_UNORM_S8_UINT: return 23;
    case VK_FORMAT_R16_SNORM: return 24;
    case VK_FORMAT_R16_UINT: return 22;
    case VK_FORMAT_R16_SFLOAT: return 21;
    case VK_FORMAT_R16G16_UINT: return 19;
    case VK_FORMAT_R16G16_SINT: return 20;
    case VK_FORMAT_R16G16_SFLOAT: return 18;
    case VK_FORMAT_R16G16B16A16_SFLOAT: return 4;
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_X8_D24_UNORM_PACK32:
    case VK_FORMAT_D24_UNORM_S8_UINT: return 8;
    case VK_FORMAT_R32_SFLOAT:
    case VK_FORMAT_D32_SFLOAT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT: return 28;
    case VK_FORMAT_R32G32_SFLOAT: return 6;
    case VK_FORMAT_R32G32B32_SFLOAT: return 5;
    case VK_FORMAT_R32G32B32A32_UINT: return 2;
    case VK_FORMAT_R32G32B32A32_SFLOAT: return 3;
    case VK_FORMAT_B10G11R11_UFLOAT_PACK32: return 16;
    case VK_FORMAT_E5B9G9R9_UFLOAT_PACK32: return 29;
    default: return 0;
  }
}

ffx::Resource FfxResource(const Image* image, int32_t stateKind, uint32_t usageBits) {
  ffx::Resource r;
  // An image record whose Vulkan handle is null counts as no image as well.
  if (!image || !image->image) return r;
  // Depth sets 4 and stencil 0x20, so a combined format gets 0x24; storage then adds 2. A
  // D32_SFLOAT image with storage usage ends up as 6, and a plain colour image as 0.
  uint32_t usage = 0;
  switch (image->format) {
    case VK_FORMAT_D16_UNORM:
    case VK_FORMAT_X8_D24_UNORM_PACK32:
    case VK_FORMAT_D32_SFLOAT: usage = 4; break;
    case VK_FORMAT_S8_UINT: usage = 0x20; break;
    case VK_FORMAT_D16_UNORM_S8_UINT:
    case VK_FORMAT_D24_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT: usage = 0x24; break;
    default: break;
  }
  if (usageBits & VK_IMAGE_USAGE_STORAGE_BIT) usage |= 2;
  // Only the raw handle is stored, so the image must outlive every use of the record.
  r.resource = reinterpret_cast<void*>(image->image);
  r.description.type = 2;
  r.description.format = FfxFormat(image->format);
  r.description.width = image->width;
  r.description.height = image->height;
  // The layer count goes in as the depth, while the type stays 2 even for an image with several
  // layers.
  r.description.depth = image->layers;
  r.description.mipCount = image->mipLevels;
  r.description.flags = 0;
  r.description.usage = usage;
  switch (stateKind) {
    case 1: r.state = 2; break;
    case 2: r.state = 256; break;
    case 6: r.state = 16; break;
    case 7: r.state = 32; break;
    default: r.state = 12; break;
  }
  return r;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL FfxDeviceProcAddr(VkDevice device, const char* name) {
  PFN_vkVoidFunction fn = vkGetDeviceProcAddr ? vkGetDeviceProcAddr(device, name) : nullptr;
  size_t length = std::strlen(name);
  // The length test keeps the suffix pointer inside the string and leaves at least one character
  // once KHR is cut off.
  if (!fn && length >= 4 && std::strcmp(name + length - 3, "KHR") == 0 && vkGetDeviceProcAddr) {
    fn = vkGetDeviceProcAddr(device, std::string(name, length - 3).c_str());
  }
  if (fn) return fn;
  if (std::strcmp(name, "vkSetDebugUtilsObjectNameEXT") == 0) return reinterpret_cast<PFN_vkVoidFunction>(NameObjectStandIn);
  if (std::strcmp(name, "vkCmdBeginDebugUtilsLabelEXT") == 0) return reinterpret_cast<PFN_vkVoidFunction>(LabelStandIn);
  if (std::strcmp(name, "vkCmdEndDebugUtilsLabelEXT") == 0) return reinterpret_cast<PFN_vkVoidFunction>(EndLabelStandIn);
  if (platform::GetEnv("QS_FSR_DEBUG")) Log("info ", "FSR debug: the device has no %s", name);
  return nullptr;
}

}  // namespace qs::vk
