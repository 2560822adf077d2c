// XeSS: the library's load and requirements, and the upscaler's context for one size and quality.
#include "vk/XessUpscaler.h"

#include <cmath>
#include <cstring>

#include "app/core/Log.h"
#include "platform/Process.h"
#include "vk/RepeatedFailure.h"
#include "vk/VendorLibrary.h"
#include "vk/XessApi.h"

namespace qs::vk {

namespace {

constexpr const char* kLibraryName = "libxess.so";

// Four pointers may stay null after a successful load: getVersion, setVelocityScale,
// forceLegacyScaleFactors and optimalInputResolution. Test them before a call; LoadXessFrom
// guarantees the other seven.
struct XessLibrary {
  xess::GetVersionFn getVersion = nullptr;
  xess::GetRequiredInstanceExtensionsFn requiredInstanceExtensions = nullptr;
  xess::GetRequiredDeviceExtensionsFn requiredDeviceExtensions = nullptr;
  xess::GetRequiredDeviceFeaturesFn requiredDeviceFeatures = nullptr;
  xess::CreateContextFn createContext = nullptr;
  xess::InitFn init = nullptr;
  xess::ExecuteFn execute = nullptr;
  xess::DestroyContextFn destroyContext = nullptr;
  xess::SetVelocityScaleFn setVelocityScale = nullptr;
  xess::ForceLegacyScaleFactorsFn forceLegacyScaleFactors = nullptr;
  xess::GetOptimalInputResolutionFn optimalInputResolution = nullptr;
};

XessLibrary g_xess;
// Keeps LoadXess to a single attempt, successful or not.
bool g_tried = false;
// Set by LoadXess and dropped again when the instance or the device can't meet the library's
// requirements, which turns off the later steps too.
bool g_loaded = false;
bool g_usable = false;
RepeatedFailure g_executeFailures;

// The ratio is that of render size to output size along one side: at 2/3, an output 1920 wide is
// rendered 1280 wide. The middle number is handed to the library as its quality setting.
const XessQuality kQualities[] = {
    {1.0f, 106, "native AA"},
    {2.0f / 3.0f, 103, "quality"},
    {1.0f / 1.7f, 102, "balanced"},
    {1.0f / 2.0f, 101, "performance"},
    {1.0f / 3.0f, 100, "ultra performance"},
};

const char* Reason(xess::Result result) {
  if (result == -2) return "unsupported driver";
  if (result == -1) return "unsupported GPU";
  if (result == 0) return "ok";
  return "error";
}

const char* QualityName(int32_t setting) {
  for (const XessQuality& q : kQualities) {
    if (q.setting == setting) return q.name;
  }
  return "?";
}

// Compares by text, since equal names may lie at different addresses. The list takes the library's
// pointers, not copies, so those strings must outlive it. A null array adds nothing.
void AppendMissing(std::vector<const char*>& list, uint32_t count, const char* const* names) {
  for (uint32_t i = 0; names && i < count; ++i) {
    bool present = false;
    for (const char* have : list) present = present || std::strcmp(have, names[i]) == 0;
    if (!present) list.push_back(names[i]);
  }
}

bool IsDepth(VkFormat format) {
  return format == VK_FORMAT_D16_UNORM || format == VK_FORMAT_D32_SFLOAT || format == VK_FORMAT_D24_UNORM_S8_UINT ||
         format == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

// A missing image leaves the slot as it was, which in Execute means zeroed.
void FillSlot(xess::ImageSlot& slot, const Image* image) {
  if (!image || !image->image) return;
  slot.imageView = image->view;
  slot.image = image->image;
  // An image with both depth and stencil is described by its depth aspect alone. The range is the
  // first mip level and first layer.
  slot.subresourceRange = {static_cast<VkImageAspectFlags>(IsDepth(image->format) ? VK_IMAGE_ASPECT_DEPTH_BIT
                                                                                  : VK_IMAGE_ASPECT_COLOR_BIT),
                           0, 1, 0, 1};
  slot.format = image->format;
  slot.width = image->width;
  slot.height = image->height;
}

}  // namespace

// The pointers are gathered in a local record and copied to g_xess only once the required ones are
// found, so a failed load never leaves a half-filled table behind.
bool LoadXessFrom(const std::string& path) {
  VendorLibrary library = OpenVendorLibrary(path);
  if (!library) {
    Log("info ", "XeSS: %s isn't next to the engine", kLibraryName);
    return false;
  }
  XessLibrary x;
  x.getVersion = reinterpret_cast<xess::GetVersionFn>(library.Find("xessGetVersion"));
  x.requiredInstanceExtensions =
      reinterpret_cast<xess::GetRequiredInstanceExtensionsFn>(library.Find("xessVKGetRequiredInstanceExtensions"));
  x.requiredDeviceExtensions =
      reinterpret_cast<xess::GetRequiredDeviceExtensionsFn>(library.Find("xessVKGetRequiredDeviceExtensions"));
  x.requiredDeviceFeatures =
      reinterpret_cast<xess::GetRequiredDeviceFeaturesFn>(library.Find("xessVKGetRequiredDeviceFeatures"));
  x.createContext = reinterpret_cast<xess::CreateContextFn>(library.Find("xessVKCreateContext"));
  x.init = reinterpret_cast<xess::InitFn>(library.Find("xessVKInit"));
  x.execute = reinterpret_cast<xess::ExecuteFn>(library.Find("xessVKExecute"));
  x.destroyContext = reinterpret_cast<xess::DestroyContextFn>(library.Find("xessDestroyContext"));
  x.setVelocityScale = reinterpret_cast<xess::SetVelocityScaleFn>(library.Find("xessSetVelocityScale"));
  x.forceLegacyScaleFactors =
      reinterpret_cast<xess::ForceLegacyScaleFactorsFn>(library.Find("xessForceLegacyScaleFactors"));
  x.optimalInputResolution =
      reinterpret_cast<xess::GetOptimalInputResolutionFn>(library.Find("xessGetOptimalInputResolution"));
  if (!x.requiredInstanceExtensions || !x.requiredDeviceExtensions || !x.requiredDeviceFeatures || !x.createContext ||
      !x.init || !x.execute || !x.destroyContext) {
    Log("warn ", "XeSS: %s lacks its Vulkan functions; not using it", kLibraryName);
    return false;
  }
  g_xess = x;
  return true;
}

// Must run before the functions that add extensions and features, as they only test g_loaded and
// don't load anything. QS_XESS set to exactly 0 keeps the library from being opened; unset or any
// other value allows it.
bool LoadXess() {
  if (!g_tried) {
    g_tried = true;
    g_loaded = platform::GetEnv("QS_XESS").value_or("") != "0" && LoadXessFrom(VendorLibraryNextToEngine(kLibraryName));
  }
  return g_loaded;
}

void AddXessInstanceExtensions(std::vector<const char*>& extensions) {
  if (!g_loaded) return;
  uint32_t count = 0, minApi = 0;
  const char* const* names = nullptr;
  if (g_xess.requiredInstanceExtensions(&count, &names, &minApi) != 0) {
    g_loaded = false;
    Log("info ", "XeSS: this Vulkan can't run it");
    return;
  }
  AppendMissing(extensions, count, names);
}

// On success featuresTail points at the last pNext of the chain, so the caller can go on
// appending. On failure XeSS is off for the rest of the run.
bool AddXessDeviceRequirements(VkInstance instance, VkPhysicalDevice device, std::vector<const char*>& extensions,
                               void**& featuresTail) {
  if (!g_loaded) return false;
  uint32_t count = 0;
  const char* const* names = nullptr;
  xess::Result result = g_xess.requiredDeviceExtensions(instance, device, &count, &names);
  if (result != 0) {
    Log("info ", "XeSS: this GPU can't run it (%s)", Reason(result));
    g_loaded = false;
    return false;
  }
  AppendMissing(extensions, count, names);
  // The library links its structures in at the tail it is given. The loop further down then steps
  // from one pNext to the next until it finds a null one: with two structures added it stops at
  // the second's pNext, and with none it doesn't move.
  result = g_xess.requiredDeviceFeatures(instance, device, featuresTail);
  if (result != 0) {
    Log("info ", "XeSS: this GPU lacks features it needs (%s)", Reason(result));
    g_loaded = false;
    return false;
  }
  while (*featuresTail) featuresTail = reinterpret_cast<void**>(&static_cast<VkBaseOutStructure*>(*featuresTail)->pNext);
  return true;
}

// Usable can't become true without a loaded library, whatever the caller passes.
void SetXessUsable(bool usable) { g_usable = g_loaded && usable; }

// g_loaded is tested again because it may have been dropped after g_usable was set.
bool XessAvailable() { return g_loaded && g_usable; }

// Picks the nearest ratio. For 0.6 the distances are 0.4 to native, 0.067 to quality and 0.012 to
// balanced, so balanced wins. An exact tie keeps the earlier, higher-quality entry.
const XessQuality& XessQualityForRatio(float ratio) {
  const XessQuality* best = &kQualities[0];
  for (const XessQuality& q : kQualities) {
    if (std::fabs(q.ratio - ratio) < std::fabs(best->ratio - ratio)) best = &q;
  }
  return *best;
}

// Cheap to call repeatedly: an existing context with the same size and quality is kept. A failure
// is remembered for those settings, so it isn't tried and logged again until one of them changes.
bool XessUpscaler::Create(Context& context, uint32_t width, uint32_t height, float ratio) {
  const int32_t quality = XessQualityForRatio(ratio).setting;
  const bool same = width == m_width && height == m_height && quality == m_quality;
  if (m_context && same) return true;
  if ((m_failed && same) || !XessAvailable()) return false;
  if (m_context) {
    // Submitted frames may still use the old context, so the GPU has to be idle before it goes.
    if (m_vulkan && m_vulkan->device) vkDeviceWaitIdle(m_vulkan->device);
    g_xess.destroyContext(m_context);
    m_context = nullptr;
  }
  m_vulkan = &context;
  // Stored before the attempt, so that a failure too is tied to these settings.
  m_width = width;
  m_height = height;
  m_quality = quality;

  xess::Handle made = nullptr;
  xess::Result result = g_xess.createContext(context.instance, context.physicalDevice, context.device, &made);
  if (result != 0 || !made) {
    Log("warn ", "XeSS: creating its context failed (%s); TAA stays", result != 0 ? Reason(result) : "ok");
    m_failed = true;
    return false;
  }
  if (g_xess.forceLegacyScaleFactors) g_xess.forceLegacyScaleFactors(made, true);
  xess::InitParams init;
  init.outputResolution = {width, height};
  init.qualitySetting = quality;
  init.initFlags = 0x100;
  init.pipelineCache = context.pipelineCache;
  result = g_xess.init(made, &init);
  if (result != 0) {
    Log("warn ", "XeSS: initialising it failed (%s); TAA stays", Reason(result));
    // The new handle reaches m_context only after init succeeds. Until then it is released here,
    // and the null m_context makes Execute return false.
    g_xess.destroyContext(made);
    m_failed = true;
    return false;
  }
  m_context = made;
  m_failed = false;
  xess::Version version;
  if (g_xess.getVersion && g_xess.getVersion(&version) == 0) {
    m_version = std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
  }
  Log("info ", "XeSS: upscaler ready for %ux%u, %s (%s)", width, height, QualityName(quality), m_version.c_str());
  return true;
}

// Records the upscale into cmd. False means that no upscaled image can be counted on, either
// because there is no context or because the library refused.
bool XessUpscaler::Execute(VkCommandBuffer cmd, uint32_t renderWidth, uint32_t renderHeight, const Inputs& in) {
  if (!m_context) return false;
  if (g_xess.setVelocityScale) g_xess.setVelocityScale(m_context, in.motionScaleX, in.motionScaleY);
  xess::ExecuteParams params;
  std::memset(static_cast<void*>(&params), 0, sizeof(params));  // the padding too: the library reads every byte
  FillSlot(params.colorTexture, in.color);
  FillSlot(params.velocityTexture, in.motionVectors);
  FillSlot(params.depthTexture, in.depth);
  FillSlot(params.outputTexture, in.output);
  params.jitterOffsetX = in.jitterX;
  params.jitterOffsetY = in.jitterY;
  // The zeroing above also cleared this, and a scale of 0 would not be neutral; 1 leaves the
  // exposure unchanged.
  params.exposureScale = 1.0f;
  params.resetHistory = in.reset ? 1 : 0;
  params.inputWidth = renderWidth;
  params.inputHeight = renderHeight;
  xess::Result result = g_xess.execute(m_context, cmd, &params);
  if (result == 0) return true;
  if (g_executeFailures.ShouldLog()) Log("warn ", "XeSS: execute failed (%d)", result);
  return false;
}

// Does nothing without a context, so a second call is harmless. Size and quality are kept, but
// Create still builds a new context afterwards because m_context is null.
void XessUpscaler::Destroy() {
  if (!m_context) return;
  if (m_vulkan && m_vulkan->device) vkDeviceWaitIdle(m_vulkan->device);
  g_xess.destroyContext(m_context);
  m_context = nullptr;
}

}  // namespace qs::vk
