// Context start-up up to the chosen GPU: the loader, the instance with optional validation, the
// surface, the switches, and the device choice with its "can't run" and "goes without" lines.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/core/Log.h"
#include "vk/Context.h"
#include "vk/DeviceChoice.h"
#include "vk/PipelineCache.h"
#include "vk/Streamline.h"
#include "vk/XessUpscaler.h"
// after volk, so that GLFW declares its Vulkan surface call
#include <GLFW/glfw3.h>

namespace qs::vk {

// The VR layer the instance and device are made through during Init; null without VR.

namespace {

// Takes the renderer from environment switches to a chosen GPU. Init reads the switches once into
// g_switches, then makes the loader, the instance and the surface in that order, because each is
// needed for the next. The surface has to exist before the device choice, which tests whether a
// queue family can present to it. The selection rules run against the DeviceSource interface, and
// VulkanDevices answers them with the real devices of the instance. Context::ChooseDevice copies
// the result into the context's members, and CreateDevice takes over from there.
bool EnvIs(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, value) == 0;
}

// Guards both counts below: the layer calls back on whichever thread made the Vulkan call.
std::mutex g_validationLock;
// Keyed by message id; callbacks that come without data share key 0.
std::unordered_map<int32_t, uint64_t> g_validationCounts;
uint64_t g_validationTotal = 0;

}  // namespace

// Only VK_SUCCESS passes. Positive status codes such as VK_INCOMPLETE are logged and returned as
// failures too, so calls where those are acceptable shouldn't go through here.
bool CheckResult(VkResult result, const char* what) {
  if (result == VK_SUCCESS) return true;
  Log("error", "Vulkan: %s failed (%d)", what, static_cast<int>(result));
  return false;
}

// Thins out repeats per message id: the 1st, 100th, 200th and so on are logged. An id that arrives
// 250 times gives three log lines, while g_validationTotal still grows by 250.
VKAPI_ATTR VkBool32 VKAPI_CALL ValidationMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                 VkDebugUtilsMessageTypeFlagsEXT types,
                                                 const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
  // Copied out of the map under the lock, so the logging below runs without holding it.
  uint64_t count;
  {
    std::lock_guard<std::mutex> guard(g_validationLock);
    count = ++g_validationCounts[data ? data->messageIdNumber : 0];
    ++g_validationTotal;
  }
  if (count == 1 || count % 100 == 0) {
    // The messenger asks for warnings and errors alone, so whatever isn't an error is a warning.
    const char* level = severity == VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT ? "error" : "warn ";
    Log(level, "Vulkan validation: %s", data && data->pMessage ? data->pMessage : "");
  }
  // VK_FALSE lets the Vulkan call that raised the message go on; VK_TRUE would make it fail.
  return VK_FALSE;
}

uint64_t ValidationMessageCount() {
  std::lock_guard<std::mutex> guard(g_validationLock);
  return g_validationTotal;
}

// Values are compared as exact text. Switches tested against "0" are on unless set to just that,
// and those tested against "1" are off unless set to just that; "true" or "yes" changes neither
// kind.
Switches ReadSwitches() {
  Switches s;
  const char* headless = std::getenv("QS_VK_HEADLESS");
  // Looser than the others: a set variable with any value but "0" turns headless on.
  s.headless = headless && std::strcmp(headless, "0") != 0;
  // 0 is off, 1 adds synchronization checks, 2 ("gpu") uses GPU-assisted checks instead.
  s.validation = EnvIs("QS_VK_VALIDATION", "1") ? 1 : EnvIs("QS_VK_VALIDATION", "gpu") ? 2 : 0;
  if (EnvIs("QS_VK_API", "1.1")) s.apiCap = VK_API_VERSION_1_1;
  else if (EnvIs("QS_VK_API", "1.2")) s.apiCap = VK_API_VERSION_1_2;
  s.legacy = EnvIs("QS_VK_LEGACY", "1");
  // Comes after QS_VK_API so that legacy wins: with QS_VK_API=1.2 and QS_VK_LEGACY=1 the cap is
  // 1.1.
  if (s.legacy) s.apiCap = VK_API_VERSION_1_1;
  s.likeMali = EnvIs("QS_VK_LIKE_MALI", "1");
  s.multiview = !EnvIs("QS_MULTIVIEW", "0");
  s.half = EnvIs("QS_HALF", "1");
  s.rtHardware = !EnvIs("QS_RT_HARDWARE", "0");
  s.fakeStereo = EnvIs("QS_FAKE_STEREO", "1");
  s.foveation = !EnvIs("QS_FOVEATION", "0");
  s.meshShader = !EnvIs("QS_MESH_SHADER", "0");
  s.lowLatencyExt = !EnvIs("QS_LOW_LATENCY_EXT", "0");
  s.asyncCompute = !EnvIs("QS_ASYNC_COMPUTE", "0");
  s.slSwapchainFail = EnvIs("QS_TEST_SL_SWAPCHAIN_FAIL", "1");
  return s;
}

// The array can be no larger than the tightest of the three per-stage limits, less the reserve. 0
// means the device has no room for it, which the device choice treats as a missing requirement.
uint32_t FixedTextureCount(const VkPhysicalDeviceLimits& limits) {
  uint32_t perStage = std::min({limits.maxPerStageDescriptorSamplers, limits.maxPerStageDescriptorSampledImages,
                                limits.maxPerStageResources});
  // Tested before the subtraction, which is unsigned and would wrap to a huge count.
  if (perStage <= kFixedTextureReserve) return 0;
  return std::min(kMaxFixedTextures, perStage - kFixedTextureReserve);
}

// A missing required extension or feature rules a device out, while a missing optional one only
// switches its group off. If no device passes, best.device keeps its initial value, and
// Context::ChooseDevice reads a negative one as "no GPU".
DeviceChoiceResult ChooseDevice(DeviceSource& source, uint32_t apiCap, bool legacy) {
  DeviceChoiceResult best;
  int bestScore = -1;
  for (uint32_t i = 0; i < source.Count(); ++i) {
    VkPhysicalDeviceProperties props = source.Properties(i);
    // The mask clears the patch and variant bits, so a 1.3.250 device counts as 1.3.0; with a cap
    // of 1.2 it is then used as 1.2.
    uint32_t version = std::min(apiCap, props.apiVersion & 0x1FFFF000u);
    if (version < VK_API_VERSION_1_1) continue;

    // Each name is added with a leading space, which is why the log format below has none before
    // its %s.
    std::string missing;
    for (const char* ext : RequiredDeviceExtensions(version)) {
      if (!source.HasExtension(i, ext)) missing += std::string(" ") + ext;
    }
    GroupFlags groups;
    for (int g = 0; g < kFeatureGroupCount; ++g) {
      // Legacy starts each group at false, and the later tests can only clear a group, so none
      // comes back on.
      groups[g] = !legacy;
      for (const char* ext : GroupExtensions(version, g)) groups[g] = groups[g] && source.HasExtension(i, ext);
    }
    uint32_t fixedTextures = 0;
    // Features are read only once the required extensions are there. The chain is built from the
    // groups that passed the extension test, and the flags are looked at after ReadFeatures has
    // filled it.
    if (missing.empty()) {
      FeatureChain chain(version, groups);
      source.ReadFeatures(i, chain);
      for (auto& [name, flag] : chain.RequiredFeatures()) {
        if (!*flag) missing += std::string(" ") + name;
      }
      for (int g = 0; g < kFeatureGroupCount; ++g) {
        // One unsupported feature turns the whole group off; groups are never used in part.
        for (auto& [name, flag] : chain.GroupFeatures(g)) groups[g] = groups[g] && *flag;
      }
      // The older path indexes a fixed texture array per draw: without descriptor indexing the
      // device must index sampled-image arrays dynamically and hold the array in one stage.
      if (!groups[0]) {
        if (!chain.features2.features.shaderSampledImageArrayDynamicIndexing) {
          missing += " shaderSampledImageArrayDynamicIndexing";
        } else {
          fixedTextures = FixedTextureCount(props.limits);
          if (fixedTextures == 0) {
            missing += props.limits.maxPerStageDescriptorSamplers <= props.limits.maxPerStageDescriptorSampledImages
                           ? " maxPerStageDescriptorSamplers"
                           : " maxPerStageDescriptorSampledImages";
          }
        }
      }
    }
    if (!missing.empty()) {
      Log("warn ", "Vulkan: %s can't run the renderer: it lacks%s", props.deviceName, missing.c_str());
      continue;
    }
    int family = source.PresentingGraphicsFamily(i);
    // A GPU that can't draw and present from one family is passed over without a log line.
    if (family < 0) continue;
    int score = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU ? 2 : 1;
    // Strictly greater, so the first of equals stays: of an integrated GPU followed by two
    // discrete ones, the first discrete one wins.
    if (score > bestScore) {
      bestScore = score;
      best.device = static_cast<int>(i);
      best.family = static_cast<uint32_t>(family);
      best.version = version;
      best.groups = groups;
      best.fixedTextures = fixedTextures;
    }
  }
  return best;
}

namespace {

// The real devices of an instance, with presentation to one surface.
class VulkanDevices : public DeviceSource {
 public:
  VulkanDevices(VkInstance instance, VkSurfaceKHR surface) : m_surface(surface) {
    uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance, &count, nullptr);
    m_devices.resize(count);
    vkEnumeratePhysicalDevices(instance, &count, m_devices.data());
    // The second call may write fewer handles than the first one announced; this drops the
    // unfilled tail.
    m_devices.resize(count);
  }
  VkPhysicalDevice Device(uint32_t i) const { return m_devices[i]; }
  void Restrict(VkPhysicalDevice device) { m_devices.assign(1, device); }
  uint32_t Count() override { return static_cast<uint32_t>(m_devices.size()); }
  VkPhysicalDeviceProperties Properties(uint32_t i) override {
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(m_devices[i], &props);
    return props;
  }
  bool HasExtension(uint32_t i, const char* name) override { return HasDeviceExtension(m_devices[i], name); }
  void ReadFeatures(uint32_t i, FeatureChain& chain) override { vkGetPhysicalDeviceFeatures2(m_devices[i], &chain.features2); }
  // Returns the lowest-numbered family that has graphics and can present to m_surface, or -1. With
  // one family for both, drawing and presenting need no second queue family.
  int PresentingGraphicsFamily(uint32_t i) override {
    uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(m_devices[i], &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(m_devices[i], &count, families.data());
    for (uint32_t f = 0; f < count; ++f) {
      if (!(families[f].queueFlags & VK_QUEUE_GRAPHICS_BIT)) continue;
      VkBool32 present = VK_FALSE;
      vkGetPhysicalDeviceSurfaceSupportKHR(m_devices[i], f, m_surface, &present);
      if (present) return static_cast<int>(f);
    }
    return -1;
  }

 private:
  std::vector<VkPhysicalDevice> m_devices;
  VkSurfaceKHR m_surface;
};

// The null layer name asks for what the loader, the drivers and implicit layers offer. The loader
// must be initialized first, since volk fills in this function pointer then.
bool InstanceHasExtension(const char* name) {
  uint32_t count = 0;
  vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> list(count);
  vkEnumerateInstanceExtensionProperties(nullptr, &count, list.data());
  for (uint32_t i = 0; i < count; ++i) {
    if (std::strcmp(list[i].extensionName, name) == 0) return true;
  }
  return false;
}

// Asked beforehand because vkCreateInstance fails outright when a requested layer is absent.
bool InstanceHasLayer(const char* name) {
  uint32_t count = 0;
  vkEnumerateInstanceLayerProperties(&count, nullptr);
  std::vector<VkLayerProperties> list(count);
  vkEnumerateInstanceLayerProperties(&count, list.data());
  for (uint32_t i = 0; i < count; ++i) {
    if (std::strcmp(list[i].layerName, name) == 0) return true;
  }
  return false;
}

// Shared by the whole process and overwritten by each Init; CurrentSwitches returns a reference to
// it, so its holders see the new values.
Switches g_switches;

}  // namespace

const Switches& CurrentSwitches() { return g_switches; }

// vendorId is the PCI vendor number that ChooseDevice copies from the device properties.
const char* Context::VendorName() const {
  switch (vendorId) {
    case 0x1002: return "AMD";
    case 0x10DE: return "NVIDIA Corporation";
    case 0x8086: return "Intel";
    default: return "Unknown";
  }
}

Context::Context() = default;
Context::~Context() { Shutdown(); }

// Needs the loader up and m_headset set. On return, validation tells whether the layer was really
// enabled, not whether it was asked for.
bool Context::CreateInstance(bool vr, bool& validation) {
  const Switches& s = g_switches;
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "Emberwell";
  app.pEngineName = "Emberwell";
  // The highest version the program may use, not a demand; the cap from the switches is applied
  // per device in the device choice.
  app.apiVersion = VK_API_VERSION_1_3;

  std::vector<const char*> extensions;
  if (headless) {
    extensions.push_back(VK_KHR_SURFACE_EXTENSION_NAME);
    // Without the extension (Mesa's lavapipe) the headless surface below fails with its message.
    if (InstanceHasExtension(VK_EXT_HEADLESS_SURFACE_EXTENSION_NAME)) {
      extensions.push_back(VK_EXT_HEADLESS_SURFACE_EXTENSION_NAME);
    }
  } else {
    uint32_t count = 0;
    const char** required = glfwGetRequiredInstanceExtensions(&count);
    // GLFW returns null when it can't make Vulkan surfaces; the loop then adds nothing.
    for (uint32_t i = 0; required && i < count; ++i) extensions.push_back(required[i]);
  }

  std::vector<const char*> layers;
  // This struct and the two arrays must live until the instance is made, as info.pNext leads to
  // them.
  VkValidationFeaturesEXT features{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
  VkValidationFeatureEnableEXT gpuChecks[] = {VK_VALIDATION_FEATURE_ENABLE_GPU_ASSISTED_EXT,
                                              VK_VALIDATION_FEATURE_ENABLE_GPU_ASSISTED_RESERVE_BINDING_SLOT_EXT};
  VkValidationFeatureEnableEXT syncChecks[] = {VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT};
  validation = false;
  if (s.validation) {
    if (!InstanceHasLayer("VK_LAYER_KHRONOS_validation")) {
      Log("warn ", "QS_VK_VALIDATION=1, but the validation layer isn't installed (set VK_LAYER_PATH)");
    } else {
      validation = true;
      layers.push_back("VK_LAYER_KHRONOS_validation");
      extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
      if (s.validation == 2) {
        features.enabledValidationFeatureCount = 2;
        features.pEnabledValidationFeatures = gpuChecks;
      } else {
        features.enabledValidationFeatureCount = 1;
        features.pEnabledValidationFeatures = syncChecks;
      }
      Log("info ", "Vulkan validation on (%s)",
          s.validation == 2 ? "GPU-assisted shader checks" : "with synchronization checks");
    }
  }

  colorSpaceExt = false;
  // colorSpaceExt records whether the extension was really enabled, so it is set only together
  // with the push.
  if (!vr && InstanceHasExtension(VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME)) {
    extensions.push_back(VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME);
    colorSpaceExt = true;
  }

  if (!vr) AddXessInstanceExtensions(extensions);

  VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  // The struct belongs to an extension of the validation layer, so it is chained only when that
  // layer is on.
  info.pNext = validation ? &features : nullptr;
  info.pApplicationInfo = &app;
  info.enabledLayerCount = static_cast<uint32_t>(layers.size());
  info.ppEnabledLayerNames = layers.data();
  info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  const VkResult created = m_headset.createInstance ? m_headset.createInstance(info, instance)
                                                   : vkCreateInstance(&info, nullptr, &instance);
  if (!CheckResult(created, "vkCreateInstance")) {
    // The handle isn't defined after a failed create; null keeps later code from taking it for a
    // live instance.
    instance = VK_NULL_HANDLE;
    return false;
  }
  // Loads the instance-level functions, among them the messenger call below and the surface and
  // device queries that follow.
  volkLoadInstance(instance);

  if (validation) {
    VkDebugUtilsMessengerCreateInfoEXT messengerInfo{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    messengerInfo.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messengerInfo.messageType =
        VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    messengerInfo.pfnUserCallback = ValidationMessage;
    // A failure is only logged: start-up goes on, just without the messages.
    CheckResult(vkCreateDebugUtilsMessengerEXT(instance, &messengerInfo, nullptr, &messenger),
                "vkCreateDebugUtilsMessengerEXT");
  }
  return true;
}

bool Context::ChooseDevice() {
  const Switches& s = g_switches;
  VulkanDevices devices(instance, surface);
  // Qualified because the member function of the same name hides the free one.
  DeviceChoiceResult choice = qs::vk::ChooseDevice(devices, s.apiCap, s.legacy);
  if (choice.device < 0) {
    Log("error", "Vulkan: no GPU with Vulkan 1.1 and the renderer's features that can show the window");
    return false;
  }
  physicalDevice = devices.Device(static_cast<uint32_t>(choice.device));
  if (VkPhysicalDevice headset = m_headset.physicalDevice ? m_headset.physicalDevice(instance) : VK_NULL_HANDLE;
      headset && headset != physicalDevice) {
    Log("error", "Vulkan: the GPU that drives the headset can't run the renderer");
    return false;
  }
  graphicsFamily = choice.family;
  apiVersion = choice.version;
  groups = choice.groups;
  fixedTextures = choice.fixedTextures;
  vkGetPhysicalDeviceProperties(physicalDevice, &properties);
  deviceName = properties.deviceName;

  std::string without;
  for (int g = 0; g < kFeatureGroupCount; ++g) {
    if (groups[g]) continue;
    if (!without.empty()) without += ", ";
    without += FeatureGroupName(g);
  }
  if (!without.empty()) {
    Log("info ", "Vulkan: %s goes without %s (the older path)", deviceName.c_str(), without.c_str());
  }
  vendorId = properties.vendorID;
  // Capped at 8: a device that offers 16 gets 8, one that offers 4 keeps 4.
  maxAnisotropy = std::min(properties.limits.maxSamplerAnisotropy, 8.0f);
  // Keeps the counts that work for colour and depth alike: colour 1, 2, 4, 8 (0xF) and depth 1, 4
  // (0x5) leave 1 and 4 (0x5).
  msaaSampleCounts = properties.limits.framebufferColorSampleCounts & properties.limits.framebufferDepthSampleCounts;
  return true;
}

// Stops at the first step that fails and returns false. Handles made up to then stay in the
// members; the destructor calls Shutdown.
bool Context::Init(GLFWwindow* window_, bool vsync_, const HeadsetVulkan& headset) {
  window = window_;
  vsync = vsync_;
  g_switches = ReadSwitches();
  // With the VR layer the runtime makes the instance and device (it adds what it needs) and names
  // the GPU; the VR rules (no colour spaces, one queue, ...) apply.
  m_headset = headset;
  bool vr = static_cast<bool>(headset.createDevice);

  // Streamline stands between the program and the loader when it starts; XeSS must be loaded
  // before the instance, whose extensions it adds to.
  PFN_vkGetInstanceProcAddr interposer = vr ? nullptr : Streamline::Get().Start();
  // With no interposer, under VR or when Streamline didn't start, volk finds the system loader
  // itself.
  if (interposer) volkInitializeCustom(interposer);
  else if (!CheckResult(volkInitialize(), "loading vulkan-1.dll")) return false;
  if (!vr) LoadXess();
  headless = g_switches.headless;
  bool validation = false;
  if (!CreateInstance(vr, validation)) return false;

  if (headless) {
    VkHeadlessSurfaceCreateInfoEXT info{VK_STRUCTURE_TYPE_HEADLESS_SURFACE_CREATE_INFO_EXT};
    // volk leaves the pointer null when the extension wasn't enabled, and calling it would crash;
    // the error code sends that case through the same failure path.
    VkResult result = vkCreateHeadlessSurfaceEXT ? vkCreateHeadlessSurfaceEXT(instance, &info, nullptr, &surface)
                                                 : VK_ERROR_EXTENSION_NOT_PRESENT;
    if (!CheckResult(result, "creating the headless surface")) {
      surface = VK_NULL_HANDLE;
      return false;
    }
    Log("info ", "Vulkan: QS_VK_HEADLESS=1, drawing to a headless surface (nothing is shown)");
  } else {
    // Without a window GLFW isn't called at all, and the made-up result is logged like a real
    // failure.
    VkResult result = window ? glfwCreateWindowSurface(instance, window, nullptr, &surface)
                             : VK_ERROR_INITIALIZATION_FAILED;
    if (!CheckResult(result, "creating the window surface")) {
      surface = VK_NULL_HANDLE;
      return false;
    }
  }

  if (!ChooseDevice()) return false;
  return CreateDevice(vr);
}

}  // namespace qs::vk
