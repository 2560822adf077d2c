// The OpenXR instance, system and Vulkan hand-over. Sessions, swapchains and actions come later.
#include "xr/Xr.h"

#include <volk.h>
#define XR_USE_GRAPHICS_API_VULKAN
#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/Log.h"

namespace qs {

namespace {
// Connects the game to an OpenXR runtime and lets that runtime create the Vulkan objects the
// headset needs. StartVulkan comes first: it makes the OpenXR instance, finds the headset and asks
// for the Vulkan requirements, and on failure destroys whatever it made and returns false.
// CreateVulkanInstance, GetVulkanDevice and CreateVulkanDevice then follow in that order, each
// using the instance and system kept in Impl. Extension functions are fetched by name through
// Lookup, and EndSession takes everything down again.
constexpr int32_t kVkInitializationFailed = -3;  // VK_ERROR_INITIALIZATION_FAILED
constexpr const char* kVulkanExtension = "XR_KHR_vulkan_enable2";
// This extension and the two below are optional: without them a feature stays off, while a runtime
// without kVulkanExtension ends the start.
constexpr const char* kSpaceWarpExtension = "XR_FB_space_warp";
constexpr const char* kAudioGuidExtension = "XR_OCULUS_audio_device_guid";
constexpr const char* kPerformanceExtension = "XR_EXT_performance_settings";

using GetAudioGuidFn = XrResult(XRAPI_PTR*)(XrInstance, wchar_t*);
}  // namespace

// The OpenXR state behind Xr. A null handle means not created, and Destroy relies on that to know
// what there is to release.
struct Xr::Impl {
  XrInstance instance = XR_NULL_HANDLE;
  XrSystemId system = XR_NULL_SYSTEM_ID;
  XrSession session = XR_NULL_HANDLE;
  bool vulkanMode = false;
  bool running = false;
  bool lost = false;
  bool spaceWarp = false;
  bool performanceLevels = false;
  std::string runtimeName;
  std::string systemName;
  std::wstring headsetAudio;

  // The result's name from the runtime, else its number.
  std::string ResultText(XrResult result) const {
    char name[XR_MAX_RESULT_STRING_SIZE] = {};
    // The runtime can name a result only through a live instance, so a failed xrCreateInstance is
    // logged as a number.
    if (instance != XR_NULL_HANDLE && XR_SUCCEEDED(xrResultToString(instance, result, name))) return name;
    return std::to_string(static_cast<int>(result));
  }

  // True for a success; otherwise logs "VR: <step> failed (<result>)".
  bool CheckResult(XrResult result, const char* step) const {
    // XR_SUCCEEDED accepts every code from zero up, so a qualified success passes as well.
    if (XR_SUCCEEDED(result)) return true;
    Log("warn ", "VR: %s failed (%s)", step, ResultText(result).c_str());
    return false;
  }

  // The instance's extension function, or null.
  PFN_xrVoidFunction Lookup(const char* name) const {
    PFN_xrVoidFunction fn = nullptr;
    // Without an instance this gives null, so the Vulkan calls below fail in an orderly way when
    // made before StartVulkan. The caller must cast the result to the type that belongs to the
    // name.
    if (instance == XR_NULL_HANDLE || XR_FAILED(xrGetInstanceProcAddr(instance, name, &fn))) return nullptr;
    return fn;
  }

  bool CreateInstance(const std::string& title, const char* graphicsExtension, const char* apiName);
  void Destroy();
};

bool Xr::Impl::CreateInstance(const std::string& title, const char* graphicsExtension, const char* apiName) {
  uint32_t count = 0;
  // OpenXR lists are read in two calls: this one with no room gets the count, the next fills the
  // array.
  if (XR_FAILED(xrEnumerateInstanceExtensionProperties(nullptr, 0, &count, nullptr))) {
    Log("warn ", "VR: no OpenXR runtime installed (Meta Quest Link, SteamVR...); playing on the desktop");
    return false;
  }
  // Each element needs its type set before the call, as the runtime reads it to know the struct.
  std::vector<XrExtensionProperties> offered(count, XrExtensionProperties{XR_TYPE_EXTENSION_PROPERTIES});
  if (count > 0 && XR_FAILED(xrEnumerateInstanceExtensionProperties(nullptr, count, &count, offered.data()))) {
    // A failed second call counts as no extensions at all, so the start ends at the check for the
    // graphics extension.
    count = 0;
  }
  offered.resize(count);
  // Cleared here so that a restart with another runtime does not keep the last one's abilities.
  spaceWarp = false;
  performanceLevels = false;
  auto isOffered = [&](const char* name) {
    return std::any_of(offered.begin(), offered.end(),
                       [&](const XrExtensionProperties& p) { return std::strcmp(p.extensionName, name) == 0; });
  };
  if (offered.empty() || !isOffered(graphicsExtension)) {
    Log("warn ", "VR: the VR runtime doesn't support %s games; playing on the desktop", apiName);
    return false;
  }
  // Naming an extension the runtime does not offer makes xrCreateInstance fail, so each optional
  // one is added only after isOffered.
  std::vector<const char*> enabled{graphicsExtension};
  const char* spaceWarpSwitch = std::getenv("QS_SPACEWARP");
  // SpaceWarp is used only together with the Vulkan extension. Only the exact text "0" in
  // QS_SPACEWARP turns it off; an unset variable or any other text leaves it on.
  if (isOffered(kSpaceWarpExtension) && std::strcmp(graphicsExtension, kVulkanExtension) == 0 &&
      !(spaceWarpSwitch && std::strcmp(spaceWarpSwitch, "0") == 0)) {
    enabled.push_back(kSpaceWarpExtension);
    spaceWarp = true;
  }
  if (isOffered(kPerformanceExtension)) {
    enabled.push_back(kPerformanceExtension);
    performanceLevels = true;
  }
  bool audioGuid = isOffered(kAudioGuidExtension);
  if (audioGuid) enabled.push_back(kAudioGuidExtension);

  XrInstanceCreateInfo info{XR_TYPE_INSTANCE_CREATE_INFO};
  // The name field has a fixed size; snprintf cuts a long title to fit and still ends it with a
  // zero.
  std::snprintf(info.applicationInfo.applicationName, sizeof info.applicationInfo.applicationName, "%s", title.c_str());
  info.applicationInfo.applicationVersion = 1;
  std::snprintf(info.applicationInfo.engineName, sizeof info.applicationInfo.engineName, "%s", "Emberwell");
  info.applicationInfo.engineVersion = 1;
  info.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
  info.enabledExtensionCount = static_cast<uint32_t>(enabled.size());
  info.enabledExtensionNames = enabled.data();
  if (!CheckResult(xrCreateInstance(&info, &instance), "starting VR (xrCreateInstance)")) {
    // Whatever the failed call left in the handle, Destroy must not try to release it.
    instance = XR_NULL_HANDLE;
    return false;
  }

  XrInstanceProperties properties{XR_TYPE_INSTANCE_PROPERTIES};
  // A missing name is no reason to stop, since the start does not depend on it.
  runtimeName = XR_SUCCEEDED(xrGetInstanceProperties(instance, &properties)) ? properties.runtimeName : "";
  headsetAudio.clear();
  if (audioGuid) {
    if (auto getGuid = reinterpret_cast<GetAudioGuidFn>(Lookup("xrGetAudioOutputDeviceGuidOculus"))) {
      wchar_t buffer[128] = {};
      // The identifier stays empty when the extension, its function or the call is missing or
      // fails.
      if (XR_SUCCEEDED(getGuid(instance, buffer))) headsetAudio = buffer;
    }
  }

  XrSystemGetInfo systemInfo{XR_TYPE_SYSTEM_GET_INFO};
  systemInfo.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
  XrResult found = xrGetSystem(instance, &systemInfo, &system);
  if (XR_FAILED(found)) {
    Log("warn ", "VR: no headset found by %s (%s); playing on the desktop", runtimeName.c_str(),
        ResultText(found).c_str());
    // The instance is still alive at this point; StartVulkan calls Destroy on a false return.
    return false;
  }
  XrSystemProperties systemProperties{XR_TYPE_SYSTEM_PROPERTIES};
  systemName = XR_SUCCEEDED(xrGetSystemProperties(instance, system, &systemProperties))
                   ? systemProperties.systemName
                   : "";
  return true;
}

void Xr::Impl::Destroy() {
  // The session goes before the instance, because destroying an instance also destroys its
  // children and would leave the session handle dangling. Nulling each handle makes a second call
  // harmless.
  if (session != XR_NULL_HANDLE) xrDestroySession(session);
  session = XR_NULL_HANDLE;
  if (instance != XR_NULL_HANDLE) xrDestroyInstance(instance);
  instance = XR_NULL_HANDLE;
  system = XR_NULL_SYSTEM_ID;
  vulkanMode = false;
  running = false;
}

Xr::Xr() : m_impl(std::make_unique<Impl>()) {}

Xr::~Xr() { EndSession(); }

bool Xr::StartVulkan(const std::string& title) {
  Impl& x = *m_impl;
  // Any earlier instance is released first, since CreateInstance writes over the handle.
  EndSession();
  x.vulkanMode = true;
  if (!x.CreateInstance(title, kVulkanExtension, "Vulkan")) {
    x.Destroy();
    return false;
  }
  XrGraphicsRequirementsVulkan2KHR requirements{XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN2_KHR};
  auto getRequirements =
      reinterpret_cast<PFN_xrGetVulkanGraphicsRequirements2KHR>(x.Lookup("xrGetVulkanGraphicsRequirements2KHR"));
  // A function that was not found becomes an ordinary error result, so one check covers both
  // cases. OpenXR demands this query before a session can be created with Vulkan, so it is needed
  // for more than the log line.
  XrResult result = getRequirements ? getRequirements(x.instance, x.system, &requirements) : XR_ERROR_FUNCTION_UNSUPPORTED;
  if (!x.CheckResult(result, "Vulkan requirements")) {
    x.Destroy();
    return false;
  }
  // An XrVersion holds the major number in its top 16 bits, the minor in the next 16 and the patch
  // in the low 32: 1.2 is 0x0001000200000000, which gives 1 here and 2 below.
  auto major = [](XrVersion v) { return static_cast<unsigned>(v >> 48); };
  auto minor = [](XrVersion v) { return static_cast<unsigned>((v >> 32) & 0xffff); };
  Log("info ", "VR: %s on %s wants Vulkan %u.%u to %u.%u", x.systemName.c_str(), x.runtimeName.c_str(),
      major(requirements.minApiVersionSupported), minor(requirements.minApiVersionSupported),
      major(requirements.maxApiVersionSupported), minor(requirements.maxApiVersionSupported));
  return true;
}

void Xr::EndSession() {
  Impl& x = *m_impl;
  // Only a running session may be ended. The result is not looked at, because Destroy follows
  // either way.
  if (x.session != XR_NULL_HANDLE && x.running) xrEndSession(x.session);
  x.Destroy();
}

// Both are needed: vulkanMode is set before the instance exists, and Destroy clears it when the
// start fails.
bool Xr::VulkanReady() const { return m_impl->vulkanMode && m_impl->instance != XR_NULL_HANDLE; }
bool Xr::HasSession() const { return m_impl->session != XR_NULL_HANDLE; }
bool Xr::Running() const { return m_impl->running; }
bool Xr::Lost() const { return m_impl->lost; }

void Xr::PollEvents() {
  Impl& x = *m_impl;
  if (x.instance == XR_NULL_HANDLE) return;
  XrEventDataBuffer event{XR_TYPE_EVENT_DATA_BUFFER};
  // An empty queue answers XR_EVENT_UNAVAILABLE, which is itself a success code, so testing with
  // XR_SUCCEEDED would loop forever.
  while (xrPollEvent(x.instance, &event) == XR_SUCCESS) {
    if (event.type == XR_TYPE_EVENT_DATA_INSTANCE_LOSS_PENDING) x.lost = true;
    // The runtime has overwritten the type with the event's own; it must be a plain buffer again
    // before the next poll.
    event = XrEventDataBuffer{XR_TYPE_EVENT_DATA_BUFFER};
  }
}

int32_t Xr::CreateVulkanInstance(const VkInstanceCreateInfo& info, VkInstance& instance) {
  Impl& x = *m_impl;
  auto create = reinterpret_cast<PFN_xrCreateVulkanInstanceKHR>(x.Lookup("xrCreateVulkanInstanceKHR"));
  if (!create) return kVkInitializationFailed;
  XrVulkanInstanceCreateInfoKHR createInfo{XR_TYPE_VULKAN_INSTANCE_CREATE_INFO_KHR};
  createInfo.systemId = x.system;
  // With volk this is a function pointer that stays null until volk is initialised, so that must
  // happen before this call.
  createInfo.pfnGetInstanceProcAddr = vkGetInstanceProcAddr;
  createInfo.vulkanCreateInfo = &info;
  createInfo.vulkanAllocator = nullptr;
  // Two results come back: the OpenXR one says whether the runtime did its part, this one what
  // Vulkan answered. Starting from a failure means an unwritten value is not taken for success.
  VkResult vulkanResult = VK_ERROR_INITIALIZATION_FAILED;
  if (!x.CheckResult(create(x.instance, &createInfo, &instance, &vulkanResult), "xrCreateVulkanInstanceKHR")) {
    return kVkInitializationFailed;
  }
  return static_cast<int32_t>(vulkanResult);
}

// The runtime picks the GPU, since the headset may be driven by only one of several. The instance
// should be the one from CreateVulkanInstance; null means no device could be had.
VkPhysicalDevice Xr::GetVulkanDevice(VkInstance instance) {
  Impl& x = *m_impl;
  auto get = reinterpret_cast<PFN_xrGetVulkanGraphicsDevice2KHR>(x.Lookup("xrGetVulkanGraphicsDevice2KHR"));
  if (!get) return nullptr;
  XrVulkanGraphicsDeviceGetInfoKHR getInfo{XR_TYPE_VULKAN_GRAPHICS_DEVICE_GET_INFO_KHR};
  getInfo.systemId = x.system;
  getInfo.vulkanInstance = instance;
  VkPhysicalDevice device = nullptr;
  if (!x.CheckResult(get(x.instance, &getInfo, &device), "xrGetVulkanGraphicsDevice2KHR")) return nullptr;
  return device;
}

// Goes through the runtime so that it can add the device extensions it needs to those in info.
// physicalDevice must be the one GetVulkanDevice returned.
int32_t Xr::CreateVulkanDevice(VkPhysicalDevice physicalDevice, const VkDeviceCreateInfo& info, VkDevice& device) {
  Impl& x = *m_impl;
  auto create = reinterpret_cast<PFN_xrCreateVulkanDeviceKHR>(x.Lookup("xrCreateVulkanDeviceKHR"));
  if (!create) return kVkInitializationFailed;
  XrVulkanDeviceCreateInfoKHR createInfo{XR_TYPE_VULKAN_DEVICE_CREATE_INFO_KHR};
  createInfo.systemId = x.system;
  createInfo.pfnGetInstanceProcAddr = vkGetInstanceProcAddr;
  createInfo.vulkanPhysicalDevice = physicalDevice;
  createInfo.vulkanCreateInfo = &info;
  createInfo.vulkanAllocator = nullptr;
  VkResult vulkanResult = VK_ERROR_INITIALIZATION_FAILED;
  if (!x.CheckResult(create(x.instance, &createInfo, &device, &vulkanResult), "xrCreateVulkanDeviceKHR")) {
    return kVkInitializationFailed;
  }
  // As with the instance, the caller gets a VkResult as a number: 0 is success, and a failure on
  // the OpenXR side shows as -3.
  return static_cast<int32_t>(vulkanResult);
}

}  // namespace qs
