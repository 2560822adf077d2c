// Streamline's start, device set-up and per-frame calls, all through the one table of StreamlineApi.h.
#include "vk/Streamline.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <glm/gtc/type_ptr.hpp>
#include <glm/mat4x4.hpp>
#include <glm/matrix.hpp>

#include "app/core/Log.h"
#include "platform/Process.h"
#include "platform/Signer.h"
#include "vk/Context.h"
#include "vk/RepeatedFailure.h"
#include "vk/StreamlineApi.h"
#include "vk/VendorLibrary.h"

namespace qs::vk {

namespace {

constexpr const char* kLibraryName = "libsl.interposer.so";
constexpr uint32_t kNvidiaVendorId = 0x10DE;
// the game's own project id for Streamline
constexpr const char* kProjectId = "6f1b7c52-3e0a-4d8f-9b21-7a5c4e9d0f13";

// Filled in two steps: StartFrom sets the library's own functions, then SetupDevice adds those of
// each feature the adapter supports. The methods below call through it only behind `started` or
// one of the available flags.
sl::Api g_api;
sl::ReflexState g_reflexState;
RepeatedFailure g_dlssFailures;
const sl::ViewportHandle kViewport{0};

struct DlssModeEntry {
  float ratio;
  uint32_t mode;
};
// The render size over the output size, per axis, beside the mode number sent for it. The numbers
// don't follow the ratios' order, so look a mode up through DlssModeForRatio. The first entry is
// also its starting guess.
const DlssModeEntry kDlssModes[] = {{1.0f, 6}, {0.6667f, 3}, {0.58f, 2}, {0.5f, 1}, {0.3333f, 4}};

bool DebugOn() { return platform::GetEnv("QS_STREAMLINE_DEBUG").has_value(); }

// Asks for one function of a feature by name and leaves `out` null when the feature doesn't have
// it. SetupDevice turns those nulls into the available flags.
template <typename Fn>
void Fetch(uint32_t feature, const char* name, Fn& out) {
  void* fn = nullptr;
  out = g_api.slGetFeatureFunction && g_api.slGetFeatureFunction(feature, name, &fn) == sl::kOk
            ? reinterpret_cast<Fn>(fn)
            : nullptr;
}

// Copies glm's column-by-column storage as it is, without transposing. `to` is a reference to an
// array, so sizeof gives all 64 bytes; with a plain pointer it would give only the pointer's size.
void CopyMatrix(float (&to)[16], const glm::mat4& m) { std::memcpy(to, glm::value_ptr(m), sizeof(to)); }

// Builds a description from the raw handles and takes no ownership: the image must live as long as
// the description is used. `state` must match the state the image is in when the commands run.
sl::Resource Describe(const Image& image, VmaAllocator allocator, uint32_t state, uint32_t usage) {
  sl::Resource r;
  r.type = 0;
  r.native = reinterpret_cast<void*>(image.image);
  // An image without an allocation of its own keeps the default memory value.
  if (allocator && image.allocation) {
    VmaAllocationInfo info;
    vmaGetAllocationInfo(allocator, image.allocation, &info);
    r.memory = reinterpret_cast<void*>(info.deviceMemory);
  }
  r.view = reinterpret_cast<void*>(image.view);
  r.state = state;
  r.width = image.width;
  r.height = image.height;
  r.nativeFormat = static_cast<uint32_t>(image.format);
  r.mipLevels = image.mipLevels;
  r.arrayLayers = image.layers;
  r.usage = usage;
  return r;
}

}  // namespace

uint32_t DlssModeForRatio(float ratio) {
  const DlssModeEntry* best = &kDlssModes[0];
  for (const DlssModeEntry& e : kDlssModes) {
    // A strict comparison, so on a tie the earlier entry stays. For 0.55 the distances to 0.58 and
    // 0.5 are 0.03 and 0.05, which gives mode 2. A NaN ratio fails every comparison and gives the
    // first entry's mode.
    if (std::fabs(e.ratio - ratio) < std::fabs(best->ratio - ratio)) best = &e;
  }
  return best->mode;
}

Streamline& Streamline::Get() {
  static Streamline streamline;
  return streamline;
}

// Makes a bare instance just to read the vendor ids, then destroys it. Any failure on the way
// counts as "no such GPU", which keeps Streamline off.
bool Streamline::HasNvidiaGpu() {
  if (volkInitialize() != VK_SUCCESS) return false;
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  info.pApplicationInfo = &app;
  VkInstance instance = VK_NULL_HANDLE;
  if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) return false;
  // Fetched into locals for this instance, so volk's own instance functions aren't pointed at an
  // instance that is about to be destroyed.
  auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(
      vkGetInstanceProcAddr(instance, "vkEnumeratePhysicalDevices"));
  auto properties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
      vkGetInstanceProcAddr(instance, "vkGetPhysicalDeviceProperties"));
  auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(vkGetInstanceProcAddr(instance, "vkDestroyInstance"));
  bool nvidia = false;
  uint32_t count = 0;
  if (enumerate && properties && enumerate(instance, &count, nullptr) == VK_SUCCESS && count > 0) {
    std::vector<VkPhysicalDevice> devices(count);
    enumerate(instance, &count, devices.data());
    for (VkPhysicalDevice device : devices) {
      VkPhysicalDeviceProperties p{};
      properties(device, &p);
      // One matching device is enough, whichever device the renderer picks later. SetupDevice asks
      // about the chosen one.
      nvidia = nvidia || p.vendorID == kNvidiaVendorId;
    }
  }
  if (destroy) destroy(instance, nullptr);
  return nvidia;
}

// Gives the interposer's vkGetInstanceProcAddr, or null when Streamline isn't to be used. The
// checks run from cheap to costly: the setting, the file, a throwaway Vulkan instance and then the
// signature. A second call after a successful start returns the same function again.
PFN_vkGetInstanceProcAddr Streamline::Start() {
  if (started) return g_api.vkGetInstanceProcAddr;
  if (platform::GetEnv("QS_STREAMLINE").value_or("") == "0") return nullptr;
  const std::string path = VendorLibraryNextToEngine(kLibraryName);
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return nullptr;
  if (!HasNvidiaGpu()) {
    Log("info ", "Streamline: no NVIDIA GPU here; DLSS and its Reflex stay off");
    return nullptr;
  }
  std::string reason;
  // Must come before StartFrom: opening a library already runs its initialisers, so a check after
  // that would be too late.
  if (!platform::SignedBy(path, "NVIDIA Corporation", reason)) {
    Log("warn ", "Streamline: %s isn't signed by NVIDIA; not loading it", kLibraryName);
    return nullptr;
  }
  return StartFrom(path);
}

PFN_vkGetInstanceProcAddr Streamline::StartFrom(const std::string& path) {
  VendorLibrary library = OpenVendorLibrary(path);
  if (!library) return nullptr;
  // Filled as a local and copied to g_api only after slInit succeeds, so a failed start leaves the
  // shared table as it was.
  sl::Api api;
  api.slInit = reinterpret_cast<decltype(api.slInit)>(library.Find("slInit"));
  api.slShutdown = reinterpret_cast<decltype(api.slShutdown)>(library.Find("slShutdown"));
  api.slIsFeatureSupported = reinterpret_cast<decltype(api.slIsFeatureSupported)>(library.Find("slIsFeatureSupported"));
  api.slGetFeatureFunction = reinterpret_cast<decltype(api.slGetFeatureFunction)>(library.Find("slGetFeatureFunction"));
  api.slGetNewFrameToken = reinterpret_cast<decltype(api.slGetNewFrameToken)>(library.Find("slGetNewFrameToken"));
  api.slSetConstants = reinterpret_cast<decltype(api.slSetConstants)>(library.Find("slSetConstants"));
  api.slSetTagForFrame = reinterpret_cast<decltype(api.slSetTagForFrame)>(library.Find("slSetTagForFrame"));
  api.slEvaluateFeature = reinterpret_cast<decltype(api.slEvaluateFeature)>(library.Find("slEvaluateFeature"));
  api.vkGetInstanceProcAddr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(library.Find("vkGetInstanceProcAddr"));
  // slShutdown is the one function that may be absent; Shutdown tests for it before calling.
  if (!api.slInit || !api.slIsFeatureSupported || !api.slGetFeatureFunction || !api.slGetNewFrameToken ||
      !api.slSetConstants || !api.slSetTagForFrame || !api.slEvaluateFeature || !api.vkGetInstanceProcAddr) {
    Log("warn ", "Streamline: %s lacks functions; not using it", kLibraryName);
    return nullptr;
  }
  static const uint32_t features[] = {sl::kFeatureDlss, sl::kFeatureDlssFrameGeneration, sl::kFeatureReflex,
                                      sl::kFeaturePcLatency};
  sl::Preferences preferences;
  preferences.logLevel = DebugOn() ? 2 : 1;
  preferences.logCallback = &Streamline::LogMessage;
  preferences.flags = 3;
  preferences.features = features;
  // Must equal the length of `features` above. A feature missing from that list isn't loaded, and
  // SetupDevice would then find it unsupported.
  preferences.featureCount = 4;
  preferences.applicationId = 0;
  preferences.engine = "custom";
  preferences.engineVersion = "Emberwell";
  preferences.projectId = kProjectId;
  preferences.renderApi = 1;
  sl::Result result = api.slInit(&preferences, sl::kSdkVersion);
  if (result != sl::kOk) {
    Log("warn ", "Streamline: slInit failed (%d); DLSS stays off", result);
    return nullptr;
  }
  // Replaces the whole table, the feature functions included, so SetupDevice has to run after each
  // start.
  g_api = api;
  started = true;
  // A fresh slInit has been sent nothing yet: the first options of each kind go out again.
  frameToken = nullptr;
  frameGenerationOn = false;
  reflexModeSent = -1;
  frameLimitSent = -1.0f;
  // No entry of kDlssModes has mode 0, so the first EvaluateDlss after a start sees a difference
  // and sends its options.
  dlssModeSent = dlssWidthSent = dlssHeightSent = 0;
  Log("info ", "Streamline: started (Vulkan goes through its interposer)");
  return g_api.vkGetInstanceProcAddr;
}

// Runs once the device is chosen: asks which features this adapter supports, fetches their
// functions and sets the three available flags. The allocator is kept because Describe needs it to
// find an image's memory.
void Streamline::SetupDevice(VkInstance, VkPhysicalDevice physicalDevice, VkDevice, VmaAllocator memory) {
  if (!started) return;
  allocator = memory;
  sl::AdapterInfo adapter;
  adapter.vkPhysicalDevice = physicalDevice;
  const bool dlss = g_api.slIsFeatureSupported(sl::kFeatureDlss, &adapter) == sl::kOk;
  const bool frameGen = g_api.slIsFeatureSupported(sl::kFeatureDlssFrameGeneration, &adapter) == sl::kOk;
  // Reflex counts only together with the latency markers, since Marker calls a function that
  // belongs to the second feature.
  const bool reflex = g_api.slIsFeatureSupported(sl::kFeatureReflex, &adapter) == sl::kOk &&
                      g_api.slIsFeatureSupported(sl::kFeaturePcLatency, &adapter) == sl::kOk;
  if (dlss) {
    Fetch(sl::kFeatureDlss, "slDLSSSetOptions", g_api.slDLSSSetOptions);
    Fetch(sl::kFeatureDlss, "slDLSSGetOptimalSettings", g_api.slDLSSGetOptimalSettings);
  }
  if (frameGen) {
    Fetch(sl::kFeatureDlssFrameGeneration, "slDLSSGSetOptions", g_api.slDLSSGSetOptions);
    Fetch(sl::kFeatureDlssFrameGeneration, "slDLSSGGetState", g_api.slDLSSGGetState);
  }
  if (reflex) {
    Fetch(sl::kFeatureReflex, "slReflexSetOptions", g_api.slReflexSetOptions);
    Fetch(sl::kFeatureReflex, "slReflexSleep", g_api.slReflexSleep);
    Fetch(sl::kFeatureReflex, "slReflexGetState", g_api.slReflexGetState);
    Fetch(sl::kFeaturePcLatency, "slPCLSetMarker", g_api.slPCLSetMarker);
  }
  // A feature is available only if the functions its methods call without a test were found.
  // slReflexGetState and slDLSSGGetState aren't required here: LatencyMs and PresentedFrames test
  // for them and give 0.
  dlssAvailable = dlss && g_api.slDLSSSetOptions;
  frameGenerationAvailable = frameGen && g_api.slDLSSGSetOptions && reflex;
  reflexAvailable = reflex && g_api.slReflexSetOptions && g_api.slReflexSleep && g_api.slPCLSetMarker;
  auto yes = [](bool on) { return on ? "yes" : "no"; };
  Log("info ", "Streamline: DLSS Super Resolution %s, DLSS Frame Generation %s, Reflex %s", yes(dlssAvailable),
      yes(frameGenerationAvailable), yes(reflexAvailable));
}

void Streamline::Shutdown() {
  if (started && g_api.slShutdown) g_api.slShutdown();
  // With the flags down the per-frame methods return early, so none of them calls into the library
  // after its shutdown. Clearing `started` also lets Start run again.
  dlssAvailable = frameGenerationAvailable = reflexAvailable = started = false;
}

// Call it at the start of each frame, before Sleep, Marker, SetConstants, TagResources and
// EvaluateDlss: they all pass this token, which ties their data to one frame.
void Streamline::NewFrameToken() {
  if (!started) return;
  sl::FrameToken* token = nullptr;
  // On failure the previous token stays in place.
  if (g_api.slGetNewFrameToken(&token, nullptr) == sl::kOk) frameToken = token;
}

void Streamline::SetReflexOptions(int32_t mode, float frameLimit) {
  if (!reflexAvailable) return;
  // Frame generation needs low latency, so "off" is raised to 1 while it runs. The raised value is
  // the one remembered, so once frame generation stops, the next call with 0 differs from it and
  // goes out.
  if (frameGenerationOn && mode == 0) mode = 1;
  if (mode == reflexModeSent && frameLimit == frameLimitSent) return;
  reflexModeSent = mode;
  frameLimitSent = frameLimit;
  sl::ReflexOptions options;
  options.mode = mode == 2 ? 2 : mode == 1 ? 1 : 0;
  // The limit comes in frames per second and goes out as the shortest frame time in microseconds,
  // rounded down: 60 gives 16666. Zero or less means no limit.
  options.frameLimitUs = frameLimit > 0.0f ? static_cast<uint32_t>(1e6 / frameLimit) : 0;
  g_api.slReflexSetOptions(&options);
}

void Streamline::Sleep() {
  if (reflexAvailable && frameToken) g_api.slReflexSleep(frameToken);
}

void Streamline::Marker(uint32_t kind) {
  if (reflexAvailable && frameToken) g_api.slPCLSetMarker(kind, frameToken);
}

// Averages the time from the start of simulation to the end of GPU work over the reports that can
// be used. Frames of 12000 and 18000 microseconds give 15 ms; with no usable report the result is
// 0.
float Streamline::LatencyMs() {
  if (!reflexAvailable || !g_api.slReflexGetState) return 0.0f;
  if (g_api.slReflexGetState(&g_reflexState) != sl::kOk || !g_reflexState.latencyReportAvailable) return 0.0f;
  double total = 0.0;
  int counted = 0;
  for (const sl::ReflexReport& report : g_reflexState.frameReport) {
    // Skips reports not filled in. An end at or before the start is skipped too, as the unsigned
    // subtraction below would wrap round to a huge number.
    if (report.simStartTime == 0 || report.gpuRenderEndTime <= report.simStartTime) continue;
    uint64_t us = report.gpuRenderEndTime - report.simStartTime;
    // A second or more is left out, so that one long stall doesn't swamp the average.
    if (us >= 1000000) continue;
    total += static_cast<double>(us);
    counted += 1;
  }
  return counted ? static_cast<float>(total / counted / 1000.0) : 0.0f;
}

void Streamline::SetConstants(const Camera& camera) {
  // The constants serve both DLSS and frame generation, so either one is reason enough to send
  // them.
  if (!started || !frameToken || !(dlssAvailable || frameGenerationAvailable)) return;
  sl::Constants c;
  for (float* m : {c.cameraViewToClip, c.clipToCameraView, c.clipToLensClip, c.clipToPrevClip, c.prevClipToClip}) {
    for (int i = 0; i < 16; ++i) m[i] = sl::kInvalidFloat;
  }
  const glm::mat4 projection = glm::make_mat4(camera.projection);
  const glm::mat4 viewProjection = glm::make_mat4(camera.viewProjection);
  const glm::mat4 previous = glm::make_mat4(camera.previousViewProjection);
  // Read from right to left: this frame's clip space back to the world, then on to the previous
  // frame's clip space. Both matrices must therefore start from the same world space.
  const glm::mat4 clipToPrev = previous * glm::inverse(viewProjection);
  CopyMatrix(c.cameraViewToClip, projection);
  CopyMatrix(c.clipToCameraView, glm::inverse(projection));
  CopyMatrix(c.clipToLensClip, glm::mat4(1.0f));
  CopyMatrix(c.clipToPrevClip, clipToPrev);
  CopyMatrix(c.prevClipToClip, glm::inverse(clipToPrev));
  // These copies take their size from the destination, so the camera's arrays must be at least as
  // long.
  std::memcpy(c.jitterOffset, camera.jitter, sizeof(c.jitterOffset));
  std::memcpy(c.mvecScale, camera.motionScale, sizeof(c.mvecScale));
  c.cameraPinholeOffset[0] = c.cameraPinholeOffset[1] = 0.0f;
  std::memcpy(c.cameraPos, camera.position, sizeof(c.cameraPos));
  std::memcpy(c.cameraUp, camera.up, sizeof(c.cameraUp));
  std::memcpy(c.cameraRight, camera.right, sizeof(c.cameraRight));
  std::memcpy(c.cameraFwd, camera.forward, sizeof(c.cameraFwd));
  c.cameraNear = camera.cameraNear;
  c.cameraFar = camera.cameraFar;
  c.cameraFOV = camera.fovY;
  c.cameraAspectRatio = camera.aspectRatio;
  c.motionVectorsInvalidValue = sl::kInvalidFloat;
  c.depthInverted = sl::kFalse;
  c.cameraMotionIncluded = sl::kTrue;
  c.motionVectors3D = sl::kFalse;
  // Set on a cut or a jump of the camera, when the history of earlier frames no longer fits the
  // picture.
  c.reset = camera.reset ? sl::kTrue : sl::kFalse;
  g_api.slSetConstants(&c, frameToken, &kViewport);
}

// Switches frame generation on or off as wanted, then hands over this frame's images. False means
// it isn't running or that Streamline refused a call. Switching off also ends in false, since
// there is nothing to tag then.
bool Streamline::TagResources(VkCommandBuffer cmd, bool wanted, uint32_t renderWidth, uint32_t renderHeight,
                              uint32_t outputWidth, uint32_t outputHeight, const Image* depth,
                              const Image* motionVectors, const Image* hudless) {
  if (!frameGenerationAvailable) return false;
  if (wanted != frameGenerationOn) {
    sl::DlssgOptions options;
    options.mode = wanted ? 1 : 0;
    options.numFramesToGenerate = 1;
    if (g_api.slDLSSGSetOptions(&kViewport, &options) != sl::kOk) return false;
    // Recorded only after the call succeeded, so a refused switch is tried again on the next
    // frame.
    frameGenerationOn = wanted;
    // frame generation runs with Reflex: make the next options call send low latency
    if (wanted && reflexModeSent == 0) reflexModeSent = -1;
  }
  if (!frameGenerationOn) return false;
  if (!frameToken) return true;
  sl::Resource resources[3];
  sl::ResourceTag tags[3];
  uint32_t count = 0;
  auto tag = [&](const Image* image, uint32_t type, uint32_t usage, uint32_t width, uint32_t height) {
    // A missing image is left out and the next one takes its slot, so `count` is the number of
    // tags really filled. Both arrays have room for exactly the three calls below.
    if (!image || !image->image) return;
    resources[count] = Describe(*image, allocator, 5, usage);
    tags[count].resource = &resources[count];
    tags[count].type = type;
    // The images may be overwritten later in the frame, so Streamline has to take what it needs at
    // this point of the command buffer.
    tags[count].lifecycle = sl::kLifecycleOnlyValidNow;
    tags[count].extent = {0, 0, width, height};
    count += 1;
  };
  // Depth and motion vectors cover the render size, but the picture without the HUD is already at
  // the output size.
  tag(depth, 0, 0x24, renderWidth, renderHeight);
  tag(motionVectors, 1, 0x14, renderWidth, renderHeight);
  tag(hudless, 2, 0x6, outputWidth, outputHeight);
  return g_api.slSetTagForFrame(frameToken, &kViewport, tags, count, cmd) == sl::kOk;
}

// Sends the options if they changed, tags the four images and records the upscale into `cmd`. The
// order matters: the evaluation reads the options and tags set before it. It returns true only if
// the upscale was recorded, so on false the output image must not be used as its result.
bool Streamline::EvaluateDlss(VkCommandBuffer cmd, uint32_t renderWidth, uint32_t renderHeight, uint32_t outputWidth,
                              uint32_t outputHeight, float ratio, const Image* color, const Image* depth,
                              const Image* motionVectors, const Image* output) {
  if (!dlssAvailable || !frameToken) return false;
  const uint32_t mode = DlssModeForRatio(ratio);
  // The render size isn't compared, because it travels with each frame's tags; only a new mode or
  // output size needs new options.
  if (mode != dlssModeSent || outputWidth != dlssWidthSent || outputHeight != dlssHeightSent) {
    sl::DlssOptions options;
    options.mode = mode;
    options.outputWidth = outputWidth;
    options.outputHeight = outputHeight;
    options.sharpness = 0.0f;
    options.preExposure = 1.0f;
    options.exposureScale = 1.0f;
    options.colorBuffersHdr = sl::kTrue;
    // No exposure image is tagged below, so DLSS has to work the exposure out itself.
    options.useAutoExposure = sl::kTrue;
    if (g_api.slDLSSSetOptions(&kViewport, &options) != sl::kOk) return false;
    // Remembered only after success, so options that were refused are sent again on the next call.
    dlssModeSent = mode;
    dlssWidthSent = outputWidth;
    dlssHeightSent = outputHeight;
  }
  if (!color || !depth || !motionVectors || !output) return false;
  sl::Resource resources[4] = {Describe(*color, allocator, 5, 0x14), Describe(*output, allocator, 1, 0x1C),
                               Describe(*depth, allocator, 5, 0x24), Describe(*motionVectors, allocator, 5, 0x14)};
  sl::ResourceTag tags[4];
  // Runs parallel to `resources`: colour 3, output 4, depth 0, motion vectors 1. Change the order
  // of one and the other must follow; depth and motion vectors use the same numbers in
  // TagResources.
  const uint32_t types[4] = {3, 4, 0, 1};
  for (int i = 0; i < 4; ++i) {
    tags[i].resource = &resources[i];
    tags[i].type = types[i];
    tags[i].lifecycle = sl::kLifecycleValidUntilEvaluate;
    // Index 1 is the output, which is tagged without an extent. The inputs are limited to the
    // render size, so images larger than that are read only in the part that was drawn.
    tags[i].extent = i == 1 ? sl::Extent{} : sl::Extent{0, 0, renderWidth, renderHeight};
  }
  if (g_api.slSetTagForFrame(frameToken, &kViewport, tags, 4, cmd) != sl::kOk) return false;
  const sl::ViewportHandle* inputs[] = {&kViewport};
  sl::Result result = g_api.slEvaluateFeature(sl::kFeatureDlss, frameToken, inputs, 1, cmd);
  if (result == sl::kOk) return true;
  // A failure here can come back every frame, so g_dlssFailures decides which ones reach the log.
  if (g_dlssFailures.ShouldLog()) Log("warn ", "Streamline: DLSS failed (%d)", result);
  return false;
}

uint32_t Streamline::PresentedFrames() {
  // 0 also stands for "not known": frame generation isn't available, or its state can't be read.
  if (!frameGenerationAvailable || !g_api.slDLSSGGetState) return 0;
  sl::DlssgState state;
  if (g_api.slDLSSGGetState(&kViewport, &state, nullptr) != sl::kOk) return 0;
  return state.numFramesActuallyPresented;
}

// The callback given to slInit. Type 2 is logged as a warning and type 1 as information; other
// types show only with QS_STREAMLINE_DEBUG set. Line ends are cut off first, and a null message
// becomes an empty text.
void Streamline::LogMessage(int32_t type, const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (type == 2) {
    // A message that something isn't supported is expected on many machines, so it shows only when
    // debugging, and then as information.
    if (text.find("not supported") == std::string::npos) Log("warn ", "Streamline: %s", text.c_str());
    else if (DebugOn()) Log("info ", "Streamline: %s", text.c_str());
  } else if (type == 1) {
    Log("info ", "Streamline: %s", text.c_str());
  } else if (DebugOn()) {
    Log("info ", "Streamline: %s", text.c_str());
  }
}

}  // namespace qs::vk
