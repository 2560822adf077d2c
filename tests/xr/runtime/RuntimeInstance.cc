// The loader's way in (negotiation and the entry-point lookup), the instance, the one system, the
// scripted configuration, paths and the call record.
#include "Runtime.h"

#include <openxr/openxr_reflection.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

// The 1.0.20 headers lack the loader negotiation header; these are its two records.
enum XrLoaderInterfaceStructs {
  // The numbers are agreed with the loader, from 0 here to 3 for the runtime request, so the order
  // must stay.
  XR_LOADER_INTERFACE_STRUCT_UNINTIALIZED = 0,
  XR_LOADER_INTERFACE_STRUCT_LOADER_INFO,
  XR_LOADER_INTERFACE_STRUCT_API_LAYER_REQUEST,
  XR_LOADER_INTERFACE_STRUCT_RUNTIME_REQUEST,
};
// Filled in by the loader with the range of versions it accepts. The struct crosses a library
// boundary, so field order and types have to match the loader's own.
struct XrNegotiateLoaderInfo {
  XrLoaderInterfaceStructs structType;
  uint32_t structVersion;
  size_t structSize;
  uint32_t minInterfaceVersion;
  uint32_t maxInterfaceVersion;
  XrVersion minApiVersion;
  XrVersion maxApiVersion;
};
// The loader sets the first three fields and the runtime answers in the last three.
struct XrNegotiateRuntimeRequest {
  XrLoaderInterfaceStructs structType;
  uint32_t structVersion;
  size_t structSize;
  uint32_t runtimeInterfaceVersion;
  XrVersion runtimeApiVersion;
  PFN_xrGetInstanceProcAddr getInstanceProcAddr;
};

namespace xrt {
namespace {

// Never dereferenced: GetInstanceProcAddr only compares an instance with null, so any other value
// would do.
XrInstance const kInstance = reinterpret_cast<XrInstance>(uintptr_t{0x1157});
constexpr XrSystemId kSystem = 1;

const std::vector<std::string> kDefaultExtensions{"XR_KHR_vulkan_enable2", "XR_KHR_opengl_enable",
                                                  "XR_FB_space_warp", "XR_EXT_performance_settings",
                                                  "XR_OCULUS_audio_device_guid"};

// Begins from an empty configuration each time, so nothing of an earlier script lingers. A missing
// or malformed file acts like an empty script.
void LoadConfig() {
  Runtime& r = R();
  r.config = json::object();
  if (const char* path = std::getenv("QS_TEST_XR")) {
    std::ifstream in(path);
    // With exceptions turned off a parse error gives a discarded value, which is no object and so
    // is ignored.
    json parsed = json::parse(in, nullptr, false);
    if (parsed.is_object()) r.config = parsed;
  }
  r.extensions = kDefaultExtensions;
  if (r.config.contains("extensions") && r.config["extensions"].is_array()) {
    // The script's list replaces the default one; an empty array makes a runtime that offers no
    // extensions.
    r.extensions.clear();
    for (auto& e : r.config["extensions"]) r.extensions.push_back(e.get<std::string>());
  }
  r.recordPath = r.config.value("record", "");
}

// True for what the app asked for in xrCreateInstance, not for what is merely offered.
bool Enabled(const char* name) {
  for (auto& e : R().enabled)
    if (e == name) return true;
  return false;
}

XRAPI_ATTR XrResult XRAPI_CALL EnumerateExtensions(const char* layer, uint32_t capacity, uint32_t* count,
                                                   XrExtensionProperties* props) {
  // A layer name asks for that layer's extensions, and the runtime has no layers.
  if (layer) return XR_ERROR_API_LAYER_NOT_PRESENT;
  // This can be called before an instance exists, so the script has to be read here as well as in
  // CreateInstance.
  LoadConfig();
  auto& list = R().extensions;
  *count = static_cast<uint32_t>(list.size());
  // OpenXR's two-call pattern: a capacity of 0 asks for the count alone, and too small an array
  // gets the count with an error and no entries.
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < list.size()) return XR_ERROR_SIZE_INSUFFICIENT;
  for (size_t i = 0; i < list.size(); ++i) {
    std::snprintf(props[i].extensionName, sizeof props[i].extensionName, "%s", list[i].c_str());
    props[i].extensionVersion = 1;
  }
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL CreateInstance(const XrInstanceCreateInfo* info, XrInstance* instance) {
  // Read again for each instance, so one process can run several scripts in turn.
  LoadConfig();
  Runtime& r = R();
  r.enabled.clear();
  json names = json::array();
  for (uint32_t i = 0; i < info->enabledExtensionCount; ++i) {
    std::string name = info->enabledExtensionNames[i];
    bool offered = false;
    for (auto& e : r.extensions) offered = offered || e == name;
    // This return comes before the record, so a refused extension leaves no xrCreateInstance line.
    if (!offered) return XR_ERROR_EXTENSION_NOT_PRESENT;
    r.enabled.push_back(name);
    names.push_back(name);
  }
  // Recorded ahead of the scripted failure, so a test can see what was asked for even when the
  // call fails.
  Record("xrCreateInstance", {{"extensions", names}, {"application", info->applicationInfo.applicationName}});
  if (Fails("xrCreateInstance")) return XR_ERROR_RUNTIME_FAILURE;
  // The Runtime object outlives instances, so session state left by an earlier one is cleared
  // first.
  ResetSession();
  *instance = kInstance;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL DestroyInstance(XrInstance) {
  ResetSession();
  R().enabled.clear();
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL GetInstanceProperties(XrInstance, XrInstanceProperties* props) {
  props->runtimeVersion = XR_MAKE_VERSION(0, 1, 0);
  std::snprintf(props->runtimeName, sizeof props->runtimeName, "%s", "Emberwell test runtime");
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL ResultToString(XrInstance, XrResult value, char buffer[XR_MAX_RESULT_STRING_SIZE]) {
  const char* name = nullptr;
  switch (value) {
#define XRT_RESULT_NAME(n, v) \
  case n: name = #n; break;
    // The header's list macro expands to one case for each result it knows, so the names follow
    // the header in use.
    XR_LIST_ENUM_XrResult(XRT_RESULT_NAME)
#undef XRT_RESULT_NAME
    default: break;
  }
  // A number outside the header's list has no name and is refused.
  if (!name) return XR_ERROR_VALIDATION_FAILURE;
  std::snprintf(buffer, XR_MAX_RESULT_STRING_SIZE, "%s", name);
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL GetSystem(XrInstance, const XrSystemGetInfo* info, XrSystemId* system) {
  if (Fails("xrGetSystem")) return XR_ERROR_RUNTIME_FAILURE;
  if (info->formFactor != XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY) return XR_ERROR_FORM_FACTOR_UNSUPPORTED;
  *system = kSystem;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL GetSystemProperties(XrInstance, XrSystemId, XrSystemProperties* props) {
  props->systemId = kSystem;
  props->vendorId = 0x51;
  std::snprintf(props->systemName, sizeof props->systemName, "%s", "Test Headset");
  props->graphicsProperties.maxSwapchainImageWidth = 4096;
  props->graphicsProperties.maxSwapchainImageHeight = 4096;
  props->graphicsProperties.maxLayerCount = 16;
  props->trackingProperties.orientationTracking = XR_TRUE;
  props->trackingProperties.positionTracking = XR_TRUE;
  // Walks the structs the app chained on. One of another type, or whose extension isn't enabled,
  // is left as the app set it.
  for (auto* next = static_cast<XrBaseOutStructure*>(props->next); next; next = next->next) {
    if (next->type == XR_TYPE_SYSTEM_SPACE_WARP_PROPERTIES_FB && Enabled("XR_FB_space_warp")) {
      auto* warp = reinterpret_cast<XrSystemSpaceWarpPropertiesFB*>(next);
      json eye = R().config.value("eye", json::array({256, 256}));
      // Half the eye's size, rounded down: the default 256 by 256 gives 128 by 128, and a width of
      // 255 would give 127.
      warp->recommendedMotionVectorImageRectWidth = eye[0].get<uint32_t>() / 2;
      warp->recommendedMotionVectorImageRectHeight = eye[1].get<uint32_t>() / 2;
    }
  }
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL StringToPath(XrInstance, const char* text, XrPath* path) {
  *path = PathOf(text);
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL PathToString(XrInstance, XrPath path, uint32_t capacity, uint32_t* count, char* buffer) {
  const std::string& text = PathText(path);
  *count = static_cast<uint32_t>(text.size() + 1);
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < *count) return XR_ERROR_SIZE_INSUFFICIENT;
  std::memcpy(buffer, text.c_str(), *count);
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL SetPerformanceLevel(XrSession, XrPerfSettingsDomainEXT domain, XrPerfSettingsLevelEXT) {
  // The words "cpu_level" and "gpu_level" in the script fail one domain alone; the function's full
  // name fails both.
  if (domain == XR_PERF_SETTINGS_DOMAIN_CPU_EXT && Fails("cpu_level")) return XR_ERROR_RUNTIME_FAILURE;
  if (domain == XR_PERF_SETTINGS_DOMAIN_GPU_EXT && Fails("gpu_level")) return XR_ERROR_RUNTIME_FAILURE;
  return Fails("xrPerfSettingsSetPerformanceLevelEXT") ? XR_ERROR_RUNTIME_FAILURE : XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL GetAudioGuid(XrInstance, wchar_t buffer[128]) {
  if (Fails("xrGetAudioOutputDeviceGuidOculus")) return XR_ERROR_RUNTIME_FAILURE;
  std::wstring id = L"{0.0.0.00000000}.{test-headset-audio}";
  // The text is far shorter than the limit, and wcsncpy fills the rest with zeros, which ends the
  // string.
  std::wcsncpy(buffer, id.c_str(), 128 - 1);
  return XR_SUCCESS;
}

// Declared ahead because LookupInstance lists this function in its table and is in turn called by
// it.
XRAPI_ATTR XrResult XRAPI_CALL GetInstanceProcAddr(XrInstance instance, const char* name, PFN_xrVoidFunction* fn);

PFN_xrVoidFunction LookupInstance(const char* name) {
  struct Entry {
    const char* name;
    PFN_xrVoidFunction fn;
  };
  static const Entry kEntries[] = {
      {"xrGetInstanceProcAddr", reinterpret_cast<PFN_xrVoidFunction>(GetInstanceProcAddr)},
      {"xrEnumerateInstanceExtensionProperties", reinterpret_cast<PFN_xrVoidFunction>(EnumerateExtensions)},
      {"xrCreateInstance", reinterpret_cast<PFN_xrVoidFunction>(CreateInstance)},
      {"xrDestroyInstance", reinterpret_cast<PFN_xrVoidFunction>(DestroyInstance)},
      {"xrGetInstanceProperties", reinterpret_cast<PFN_xrVoidFunction>(GetInstanceProperties)},
      {"xrResultToString", reinterpret_cast<PFN_xrVoidFunction>(ResultToString)},
      {"xrGetSystem", reinterpret_cast<PFN_xrVoidFunction>(GetSystem)},
      {"xrGetSystemProperties", reinterpret_cast<PFN_xrVoidFunction>(GetSystemProperties)},
      {"xrStringToPath", reinterpret_cast<PFN_xrVoidFunction>(StringToPath)},
      {"xrPathToString", reinterpret_cast<PFN_xrVoidFunction>(PathToString)},
  };
  for (const Entry& e : kEntries)
    if (std::strcmp(e.name, name) == 0) return e.fn;
  // Extension functions stand outside the table because they are found only while their extension
  // is enabled.
  if (std::strcmp(name, "xrPerfSettingsSetPerformanceLevelEXT") == 0 && Enabled("XR_EXT_performance_settings"))
    return reinterpret_cast<PFN_xrVoidFunction>(SetPerformanceLevel);
  if (std::strcmp(name, "xrGetAudioOutputDeviceGuidOculus") == 0 && Enabled("XR_OCULUS_audio_device_guid"))
    return reinterpret_cast<PFN_xrVoidFunction>(GetAudioGuid);
  return nullptr;
}

XRAPI_ATTR XrResult XRAPI_CALL GetInstanceProcAddr(XrInstance instance, const char* name, PFN_xrVoidFunction* fn) {
  *fn = LookupInstance(name);
  // Without an instance only LookupInstance is asked. With one, the other lookups follow until a
  // name is found; if none knows it, the caller gets null and an error.
  if (!*fn && instance != XR_NULL_HANDLE) {
    if (!*fn) *fn = LookupSession(name);
    if (!*fn) *fn = LookupSwapchain(name);
    if (!*fn) *fn = LookupActions(name);
    if (!*fn) *fn = LookupGraphics(name);
  }
  return *fn ? XR_SUCCESS : XR_ERROR_FUNCTION_UNSUPPORTED;
}

}  // namespace

Runtime& R() {
  // Made at the first call, so no other file's static initialisation can come too early for it.
  static Runtime runtime;
  return runtime;
}

XrTime Now() {
  // The steady clock doesn't jump when the system time is set, and XrTime counts nanoseconds.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Failure points ask by OpenXR name or by a word of their own. With "fail": ["xrGetSystem"],
// GetSystem fails on each call until a script without it is loaded.
bool Fails(const char* entry) {
  const json& fail = R().config.value("fail", json::array());
  for (auto& f : fail)
    if (f.is_string() && f.get<std::string>() == entry) return true;
  return false;
}

void Record(const char* call, json fields) {
  const std::string& path = R().recordPath;
  if (path.empty()) return;
  fields["call"] = call;
  // Opened and closed for each line, so a test can read what is there while the app runs, or
  // remove the file and have the next call start it anew.
  std::ofstream out(path, std::ios::app);
  out << fields.dump() << "\n";
}

void FrameOrderFault(const char* call, const std::string& text) {
  Record("frame_order", {{"in", call}, {"error", text}});
}

// A path is the index of its text, so equal texts give equal numbers and the app can compare them.
// The search starts at 1 because 0 is XR_NULL_PATH.
XrPath PathOf(const std::string& text) {
  auto& paths = R().paths;
  for (size_t i = 1; i < paths.size(); ++i)
    if (paths[i] == text) return i;
  paths.push_back(text);
  return paths.size() - 1;
}

// An unknown number gives the static empty text. Otherwise the reference points into the list and
// lasts only until PathOf adds another path.
const std::string& PathText(XrPath path) {
  static const std::string empty;
  auto& paths = R().paths;
  return path < paths.size() ? paths[path] : empty;
}

}  // namespace xrt

// The loader looks this function up by name in the library, so it needs C linkage and must be
// exported.
extern "C" __attribute__((visibility("default"))) XrResult XRAPI_CALL
xrNegotiateLoaderRuntimeInterface(const XrNegotiateLoaderInfo* loaderInfo, XrNegotiateRuntimeRequest* request) {
  // The loader's range has to contain interface version 1: from 1 to 1 passes, from 2 to 3 is
  // refused.
  if (!loaderInfo || !request || loaderInfo->structType != XR_LOADER_INTERFACE_STRUCT_LOADER_INFO ||
      request->structType != XR_LOADER_INTERFACE_STRUCT_RUNTIME_REQUEST || loaderInfo->minInterfaceVersion > 1 ||
      loaderInfo->maxInterfaceVersion < 1)
    return XR_ERROR_INITIALIZATION_FAILED;
  request->runtimeInterfaceVersion = 1;
  request->runtimeApiVersion = XR_CURRENT_API_VERSION;
  // The one function handed over directly; the loader gets the others from it by name.
  request->getInstanceProcAddr = xrt::GetInstanceProcAddr;
  return XR_SUCCESS;
}
