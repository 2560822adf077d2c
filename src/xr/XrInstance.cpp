// The two ways into VR: the instance and headset (shared), the Vulkan hand-over (instance, device
// and session made through the runtime), and the OpenGL session on the window's GLX context.
// The Xlib binding's types come first, so the shared record's header declares the binding too.
#define XR_USE_PLATFORM_XLIB
#include <X11/Xlib.h>
#include <GL/glx.h>
#include "xr/XrImpl.h"

#define GLFW_EXPOSE_NATIVE_X11
#define GLFW_EXPOSE_NATIVE_GLX
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/core/Log.h"
#include "xr/XrChoices.h"

namespace qs {
namespace {
constexpr int32_t kVkInitializationFailed = -3;  // VK_ERROR_INITIALIZATION_FAILED
constexpr const char* kVulkanExtension = "XR_KHR_vulkan_enable2";
constexpr const char* kOpenGlExtension = "XR_KHR_opengl_enable";
constexpr const char* kSpaceWarpExtension = "XR_FB_space_warp";
constexpr const char* kAudioGuidExtension = "XR_OCULUS_audio_device_guid";
constexpr const char* kPerformanceExtension = "XR_EXT_performance_settings";

// The loader's headers declare this one for Win32 only.
using GetAudioGuidFn = XrResult(XRAPI_PTR*)(XrInstance, wchar_t*);
constexpr size_t kAudioIdSize = 128;
}  // namespace

// Lists the runtime's extensions, enables the useful ones, makes the instance and then asks for a
// headset. It can return false with the instance already made, as when no headset is found, so
// StartVulkan and StartOpenGl run Destroy on failure. They also run Destroy beforehand, because
// `instance` is overwritten here.
bool Xr::Impl::CreateInstance(const std::string& title, const char* graphicsExtension, const char* apiName) {
  uint32_t count = 0;
  if (XR_FAILED(xrEnumerateInstanceExtensionProperties(nullptr, 0, &count, nullptr))) {
    Log("warn ", "VR: no OpenXR runtime installed (Meta Quest Link, SteamVR...); playing on the desktop");
    return false;
  }
  std::vector<XrExtensionProperties> offered(count, XrExtensionProperties{XR_TYPE_EXTENSION_PROPERTIES});
  // If the second call fails, the count of 0 empties the list, and the start then ends at the
  // check for the graphics extension below.
  if (count > 0 && XR_FAILED(xrEnumerateInstanceExtensionProperties(nullptr, count, &count, offered.data())))
    count = 0;
  offered.resize(count);
  // Destroy leaves these two flags as they were, so a second start must clear them before it looks
  // at what this runtime offers.
  space_warp = false;
  performance_levels = false;
  auto isOffered = [&](const char* name) {
    return std::any_of(offered.begin(), offered.end(),
                       [&](const XrExtensionProperties& p) { return std::strcmp(p.extensionName, name) == 0; });
  };
  if (offered.empty() || !isOffered(graphicsExtension)) {
    Log("warn ", "VR: the VR runtime doesn't support %s games; playing on the desktop", apiName);
    return false;
  }
  std::vector<const char*> enabled{graphicsExtension};
  // SpaceWarp is asked for only on the Vulkan path, and QS_SPACEWARP has a say through
  // SpaceWarpSwitch. The flag later decides whether its properties are read and its swapchains
  // made.
  if (isOffered(kSpaceWarpExtension) && std::strcmp(graphicsExtension, kVulkanExtension) == 0 &&
      xr::SpaceWarpSwitch(std::getenv("QS_SPACEWARP"))) {
    enabled.push_back(kSpaceWarpExtension);
    space_warp = true;
  }
  if (isOffered(kPerformanceExtension)) {
    enabled.push_back(kPerformanceExtension);
    performance_levels = true;
  }
  const bool audioGuid = isOffered(kAudioGuidExtension);
  if (audioGuid) enabled.push_back(kAudioGuidExtension);

  XrInstanceCreateInfo info{XR_TYPE_INSTANCE_CREATE_INFO};
  // The copy below takes the terminator too, so CutTitle has to return at most one character less
  // than the size of the array.
  const std::string name = xr::CutTitle(title, sizeof info.applicationInfo.applicationName);
  std::memcpy(info.applicationInfo.applicationName, name.c_str(), name.size() + 1);
  info.applicationInfo.applicationVersion = 1;
  std::snprintf(info.applicationInfo.engineName, sizeof info.applicationInfo.engineName, "%s", "Emberwell");
  info.applicationInfo.engineVersion = 1;
  info.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
  info.enabledExtensionCount = static_cast<uint32_t>(enabled.size());
  info.enabledExtensionNames = enabled.data();
  if (!CheckResult(xrCreateInstance(&info, &instance), "starting VR (xrCreateInstance)")) {
    instance = XR_NULL_HANDLE;
    // The flags were set while the extension list was built. With no instance nothing is enabled,
    // so they go back to false.
    space_warp = performance_levels = false;
    return false;
  }

  XrInstanceProperties properties{XR_TYPE_INSTANCE_PROPERTIES};
  runtime_name = XR_SUCCEEDED(xrGetInstanceProperties(instance, &properties)) ? properties.runtimeName : "";
  headset_audio.clear();
  if (audioGuid) {
    // An extension's function is reached through the instance, so this lookup has to follow
    // xrCreateInstance. A failure only leaves headset_audio empty and does not stop VR.
    if (auto getGuid = reinterpret_cast<GetAudioGuidFn>(Lookup("xrGetAudioOutputDeviceGuidOculus"))) {
      wchar_t buffer[kAudioIdSize] = {};
      if (XR_SUCCEEDED(getGuid(instance, buffer))) {
        // Ends the text inside the buffer even if the runtime filled it all, since the assignment
        // below reads up to a terminator.
        buffer[kAudioIdSize - 1] = L'\0';
        headset_audio = buffer;
      }
    }
  }

  XrSystemGetInfo systemInfo{XR_TYPE_SYSTEM_GET_INFO};
  systemInfo.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
  // The instance can exist while no headset is connected. The error is logged directly here, with
  // the runtime's name, instead of through CheckResult.
  const XrResult found = xrGetSystem(instance, &systemInfo, &system);
  if (XR_FAILED(found)) {
    Log("warn ", "VR: no headset found by %s (%s); playing on the desktop", runtime_name.c_str(),
        ResultText(found).c_str());
    return false;
  }
  XrSystemProperties systemProperties{XR_TYPE_SYSTEM_PROPERTIES};
  XrSystemSpaceWarpPropertiesFB warpProperties{XR_TYPE_SYSTEM_SPACE_WARP_PROPERTIES_FB};
  // The SpaceWarp structure is chained on only when its extension was enabled; the runtime then
  // fills it in the same call as the system's own properties.
  if (space_warp) systemProperties.next = &warpProperties;
  const bool described = XR_SUCCEEDED(xrGetSystemProperties(instance, system, &systemProperties));
  system_name = described ? systemProperties.systemName : "";
  // Zero means that no size is known, and CreateSwapchains then skips the motion and depth chains.
  motion_width = space_warp && described ? warpProperties.recommendedMotionVectorImageRectWidth : 0;
  motion_height = space_warp && described ? warpProperties.recommendedMotionVectorImageRectHeight : 0;
  return true;
}

// First step of the Vulkan path. After it the context makes its instance, picks the GPU and makes
// its device through the three calls below, and StartVulkanSession comes last. Anything from an
// earlier start is torn down first, so this can be called again.
bool Xr::StartVulkan(const std::string& title) {
  Impl& x = *m_impl;
  if (x.session != XR_NULL_HANDLE && x.running) xrEndSession(x.session);
  x.Destroy();
  // Set after Destroy, which clears it. StartVulkanSession and VulkanReady both depend on it.
  x.vulkan_mode = true;
  if (!x.CreateInstance(title, kVulkanExtension, "Vulkan")) {
    x.Destroy();
    return false;
  }
  XrGraphicsRequirementsVulkan2KHR requirements{XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN2_KHR};
  auto getRequirements =
      reinterpret_cast<PFN_xrGetVulkanGraphicsRequirements2KHR>(x.Lookup("xrGetVulkanGraphicsRequirements2KHR"));
  // OpenXR requires this query before a session is created on the graphics API, so a missing
  // function is treated as a failure and not passed over.
  const XrResult result =
      getRequirements ? getRequirements(x.instance, x.system, &requirements) : XR_ERROR_FUNCTION_UNSUPPORTED;
  if (!x.CheckResult(result, "Vulkan requirements")) {
    x.Destroy();
    return false;
  }
  // An XrVersion holds the major number in the top 16 bits, the minor in the next 16 and the patch
  // in the low 32. For 0x0001000300000000 the shifts give 1 and 3, logged as 1.3.
  auto major = [](XrVersion v) { return static_cast<unsigned>(v >> 48); };
  auto minor = [](XrVersion v) { return static_cast<unsigned>((v >> 32) & 0xffff); };
  Log("info ", "VR: %s on %s wants Vulkan %u.%u to %u.%u", x.system_name.c_str(), x.runtime_name.c_str(),
      major(requirements.minApiVersionSupported), minor(requirements.minApiVersionSupported),
      major(requirements.maxApiVersionSupported), minor(requirements.maxApiVersionSupported));
  return true;
}

// The runtime makes the instance from the caller's `info`. Two results come back: an OpenXR
// failure is logged and becomes kVkInitializationFailed, while Vulkan's own result is passed on
// unchanged, so the caller must check the return value before using `instance`.
int32_t Xr::CreateVulkanInstance(const VkInstanceCreateInfo& info, VkInstance& instance) {
  Impl& x = *m_impl;
  auto create = reinterpret_cast<PFN_xrCreateVulkanInstanceKHR>(x.Lookup("xrCreateVulkanInstanceKHR"));
  if (!create) return kVkInitializationFailed;
  XrVulkanInstanceCreateInfoKHR createInfo{XR_TYPE_VULKAN_INSTANCE_CREATE_INFO_KHR};
  createInfo.systemId = x.system;
  // With volk this name is a function pointer that volk fills in, so volk must be initialised
  // before this call.
  createInfo.pfnGetInstanceProcAddr = vkGetInstanceProcAddr;
  createInfo.vulkanCreateInfo = &info;
  VkResult vulkanResult = VK_ERROR_INITIALIZATION_FAILED;
  if (!x.CheckResult(create(x.instance, &createInfo, &instance, &vulkanResult), "xrCreateVulkanInstanceKHR"))
    return kVkInitializationFailed;
  return static_cast<int32_t>(vulkanResult);
}

// The runtime names the GPU that the headset is driven by, and the session must use that one. Null
// means the function is missing or the call failed. `instance` should be the one made by
// CreateVulkanInstance.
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

// Works as CreateVulkanInstance does, with the same two results, for the device on the GPU that
// GetVulkanDevice returned.
int32_t Xr::CreateVulkanDevice(VkPhysicalDevice physicalDevice, const VkDeviceCreateInfo& info, VkDevice& device) {
  Impl& x = *m_impl;
  auto create = reinterpret_cast<PFN_xrCreateVulkanDeviceKHR>(x.Lookup("xrCreateVulkanDeviceKHR"));
  if (!create) return kVkInitializationFailed;
  XrVulkanDeviceCreateInfoKHR createInfo{XR_TYPE_VULKAN_DEVICE_CREATE_INFO_KHR};
  createInfo.systemId = x.system;
  createInfo.pfnGetInstanceProcAddr = vkGetInstanceProcAddr;
  createInfo.vulkanPhysicalDevice = physicalDevice;
  createInfo.vulkanCreateInfo = &info;
  VkResult vulkanResult = VK_ERROR_INITIALIZATION_FAILED;
  if (!x.CheckResult(create(x.instance, &createInfo, &device, &vulkanResult), "xrCreateVulkanDeviceKHR"))
    return kVkInitializationFailed;
  return static_cast<int32_t>(vulkanResult);
}

// Last step of the Vulkan path, run once the context has its device. The handles stay the
// caller's, but the device must outlive this session, because Destroy uses it to free the image
// views. On failure the instance goes too, so another try has to begin at StartVulkan.
bool Xr::StartVulkanSession(VkInstance instance, VkPhysicalDevice physicalDevice, VkDevice device,
                            uint32_t queueFamily, int colourFormat, float eyeScale) {
  Impl& x = *m_impl;
  // Refuses to run when StartVulkan has not succeeded or when Destroy has run since.
  if (!x.vulkan_mode || x.instance == XR_NULL_HANDLE) return false;
  x.eye_scale = xr::ClampEyeScale(eyeScale);
  // Stored before CreateSession, which makes the swapchains and needs both the device and the
  // colour format for their views.
  x.vk_device = device;
  x.colour_format = colourFormat;
  XrGraphicsBindingVulkan2KHR binding{XR_TYPE_GRAPHICS_BINDING_VULKAN2_KHR};
  binding.instance = instance;
  binding.physicalDevice = physicalDevice;
  binding.device = device;
  binding.queueFamilyIndex = queueFamily;
  // The session uses the first queue of the given family, so the device must have been created
  // with at least one queue there.
  binding.queueIndex = 0;
  if (!x.CreateSession(&binding)) {
    x.Destroy();
    return false;
  }
  return true;
}

// The whole OpenGL path in one call: it gathers the window's GLX handles, then makes the instance
// and the session. The window's context must be current, both for GLFW's function lookup and for
// the framebuffers that CreateSession ends up making.
bool Xr::StartOpenGl(GLFWwindow* window, const std::string& title, float eyeScale) {
  Impl& x = *m_impl;
  if (x.session != XR_NULL_HANDLE && x.running) xrEndSession(x.session);
  x.Destroy();
  x.eye_scale = xr::ClampEyeScale(eyeScale);
  XrGraphicsBindingOpenGLXlibKHR binding{XR_TYPE_GRAPHICS_BINDING_OPENGL_XLIB_KHR};
  if (window) {
    binding.xDisplay = glfwGetX11Display();
    binding.glxContext = glfwGetGLXContext(window);
    binding.glxDrawable = glfwGetGLXWindow(window);
    // GLX is reached through GLFW's lookup: the engine links no GL library of its own.
    using QueryContextFn = int (*)(Display*, GLXContext, int, int*);
    using ChooseFbConfigFn = GLXFBConfig* (*)(Display*, int, const int*, int*);
    using VisualFromFbConfigFn = XVisualInfo* (*)(Display*, GLXFBConfig);
    auto queryContext = reinterpret_cast<QueryContextFn>(glfwGetProcAddress("glXQueryContext"));
    auto chooseConfig = reinterpret_cast<ChooseFbConfigFn>(glfwGetProcAddress("glXChooseFBConfig"));
    auto visualOf = reinterpret_cast<VisualFromFbConfigFn>(glfwGetProcAddress("glXGetVisualFromFBConfig"));
    auto release = reinterpret_cast<int (*)(void*)>(dlsym(RTLD_DEFAULT, "XFree"));
    int configId = 0;
    // The context is asked for the id of its framebuffer config, and that id is then turned back
    // into the config and its visual, which the binding has to carry. If a step fails, those
    // fields stay zero and the runtime decides whether to accept the binding.
    if (binding.xDisplay && binding.glxContext && queryContext && chooseConfig && visualOf &&
        queryContext(binding.xDisplay, binding.glxContext, GLX_FBCONFIG_ID, &configId) == Success) {
      // A list of name and value pairs closed by None. Asking by id matches just the one config
      // with that id.
      const int attributes[] = {GLX_FBCONFIG_ID, configId, None};
      int found = 0;
      if (GLXFBConfig* configs = chooseConfig(binding.xDisplay, DefaultScreen(binding.xDisplay), attributes, &found)) {
        if (found > 0) binding.glxFBConfig = configs[0];
        if (found > 0)
          if (XVisualInfo* visual = visualOf(binding.xDisplay, configs[0])) {
            binding.visualid = static_cast<uint32_t>(visual->visualid);
            if (release) release(visual);
          }
        // GLX allocates the array and the caller frees it with XFree. The config handle copied
        // into the binding stays valid after that.
        if (release) release(configs);
      }
    }
  }
  if (!x.CreateInstance(title, kOpenGlExtension, "OpenGL")) {
    x.Destroy();
    return false;
  }
  XrGraphicsRequirementsOpenGLKHR requirements{XR_TYPE_GRAPHICS_REQUIREMENTS_OPENGL_KHR};
  auto getRequirements =
      reinterpret_cast<PFN_xrGetOpenGLGraphicsRequirementsKHR>(x.Lookup("xrGetOpenGLGraphicsRequirementsKHR"));
  const XrResult result =
      getRequirements ? getRequirements(x.instance, x.system, &requirements) : XR_ERROR_FUNCTION_UNSUPPORTED;
  // The order matters, as the session may be created only after the requirements were queried; the
  // short circuit also skips it when that query failed.
  if (!x.CheckResult(result, "OpenGL requirements") || !x.CreateSession(&binding)) {
    x.Destroy();
    return false;
  }
  return true;
}

}  // namespace qs
