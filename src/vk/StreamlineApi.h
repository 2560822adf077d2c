// The NVIDIA Streamline calls this program makes, behind one table: the interposer's entry points
// and the feature functions it hands out, with the records passed to them. The SDK is not here:
// the records carry the fields this program sets, in the order it sets them.
#pragma once

#include <volk.h>

#include <cstdint>

namespace qs::vk::sl {

using Result = int32_t;  // 0 ok
constexpr Result kOk = 0;

// These ids are the first argument of slIsFeatureSupported, slGetFeatureFunction and
// slEvaluateFeature, and fill the list at Preferences::features.
constexpr uint32_t kFeatureDlss = 0;
constexpr uint32_t kFeatureDlssFrameGeneration = 1000;
constexpr uint32_t kFeatureReflex = 3;
constexpr uint32_t kFeaturePcLatency = 4;
// The version is packed into 64 bits: 2 << 48, 14 << 32 and 16 << 16, with 0xFEDC in the low 16
// bits. A new version must be packed the same way.
constexpr uint64_t kSdkVersion = 563010084077276ull;  // 2.14.16

// Left incomplete on purpose of use: callers can hold and pass a pointer to a token, but cannot
// create, copy or read one.
struct FrameToken;

struct ViewportHandle {
  uint32_t value = 0;
};

// Holds plain pointers and owns none of what they point at, so the strings and arrays must outlive
// the call that reads them. Each array travels with its count: pluginPaths with pluginPathCount,
// features with featureCount.
struct Preferences {
  bool showConsole = false;
  int32_t logLevel = 1;  // 1 default, 2 verbose
  const wchar_t** pluginPaths = nullptr;
  uint32_t pluginPathCount = 0;
  const wchar_t* logPath = nullptr;
  void* allocateCallback = nullptr;
  void* releaseCallback = nullptr;
  // Calls can arrive on any thread, so the function set here must not touch main-thread state
  // unguarded.
  void (*logCallback)(int32_t type, const char* message) = nullptr;
  uint64_t flags = 0;
  const uint32_t* features = nullptr;
  uint32_t featureCount = 0;
  uint32_t applicationId = 0;
  const char* engine = nullptr;
  const char* engineVersion = nullptr;
  const char* projectId = nullptr;
  uint32_t renderApi = 0;  // 1: Vulkan
};

struct AdapterInfo {
  const uint8_t* luid = nullptr;
  uint32_t luidSize = 0;
  VkPhysicalDevice vkPhysicalDevice = VK_NULL_HANDLE;
};

// The largest finite float. Unlike a NaN it equals itself, so a plain == finds it.
constexpr float kInvalidFloat = 3.40282346638528859811704183484516925440e+38f;
// One byte with three states. kInvalid is 2 and therefore counts as true in a bare condition;
// compare with kTrue instead.
enum Boolean : uint8_t { kFalse = 0, kTrue = 1, kInvalid = 2 };

// The matrices, vectors, camera scalars and the four Boolean flags have no defaults. Declared
// without braces they hold indeterminate values; with {} they start at zero, which is kFalse for
// the flags.
struct Constants {
  uint32_t version = 2;
  float cameraViewToClip[16], clipToCameraView[16], clipToLensClip[16], clipToPrevClip[16], prevClipToClip[16];
  float jitterOffset[2], mvecScale[2], cameraPinholeOffset[2];
  float cameraPos[3], cameraUp[3], cameraRight[3], cameraFwd[3];
  float cameraNear, cameraFar, cameraFOV, cameraAspectRatio;
  float motionVectorsInvalidValue;
  Boolean depthInverted, cameraMotionIncluded, motionVectors3D, reset;
  bool orthographicProjection = false, motionVectorsDilated = false, motionVectorsJittered = false;
  float minRelativeLinearDepthObjectSeparation = 40.0f;
};

struct Resource {
  uint32_t type = 0;  // 0: a 2D texture
  void* native = nullptr;
  void* memory = nullptr;
  void* view = nullptr;
  uint32_t state = 0;
  uint32_t width = 0, height = 0, nativeFormat = 0, mipLevels = 0, arrayLayers = 0;
  uint64_t gpuVirtualAddress = 0;
  uint32_t flags = 0, usage = 0, reserved = 0;
};

struct Extent {
  uint32_t top = 0, left = 0, width = 0, height = 0;
};

constexpr uint32_t kLifecycleOnlyValidNow = 0;
constexpr uint32_t kLifecycleValidUntilEvaluate = 2;

// Points at its Resource without owning it, so the Resource must stay alive while the call taking
// the tag reads it. The default lifecycle, 0, equals kLifecycleOnlyValidNow.
struct ResourceTag {
  Resource* resource = nullptr;
  uint32_t type = 0;  // 0 depth, 1 motion vectors, 2 HUD-less colour, 3 scaling input, 4 scaling output
  uint32_t lifecycle = 0;
  Extent extent;
};

struct DlssOptions {
  uint32_t version = 3;
  // Takes the numbers DlssModeForRatio returns, such as 3 for a ratio of 0.6667; the default 0 is
  // none of them.
  uint32_t mode = 0;
  uint32_t outputWidth = 0, outputHeight = 0;
  float sharpness = 0.0f, preExposure = 1.0f, exposureScale = 1.0f;
  // kInvalid marks a choice not made, as distinct from kFalse, so a caller that means yes or no
  // has to assign it.
  Boolean colorBuffersHdr = kInvalid;
  Boolean indicatorInvertAxisX = kInvalid, indicatorInvertAxisY = kInvalid;
  uint32_t dlaaPreset = 0, qualityPreset = 0, balancedPreset = 0, performancePreset = 0, ultraPerformancePreset = 0;
  Boolean useAutoExposure = kInvalid;
};

struct DlssgOptions {
  uint32_t version = 5;
  uint32_t mode = 0;  // 0 off, 1 on
  uint32_t numFramesToGenerate = 1;
  uint32_t flags = 0;
  uint32_t dynamicResWidth = 0, dynamicResHeight = 0;
  uint32_t numBackBuffers = 0, mvecDepthWidth = 0, mvecDepthHeight = 0, colorWidth = 0, colorHeight = 0;
  uint32_t colorBufferFormat = 0, mvecBufferFormat = 0, depthBufferFormat = 0, hudLessBufferFormat = 0,
           uiBufferFormat = 0;
  void* onErrorCallback = nullptr;
  uint32_t useReflexMatrices = 0;
  uint32_t queueParallelism = 0;
};

// Filled in by slDLSSGGetState. The version has to be in place before that call, which its default
// sees to.
struct DlssgState {
  uint32_t version = 4;
  uint64_t estimatedVramUsageInBytes = 0;
  uint32_t status = 0;
  uint32_t minWidthOrHeight = 0;
  uint32_t numFramesActuallyPresented = 0;
};

struct ReflexOptions {
  uint32_t mode = 0;
  // An interval in microseconds, whereas Streamline::SetReflexOptions takes frames per second: 60
  // per second is about 16667 here.
  uint32_t frameLimitUs = 0;
  bool useMarkersToOptimize = false;
  uint16_t virtualKey = 0;
  uint32_t idThread = 0;
};

struct ReflexReport {
  uint64_t frameId = 0;
  uint64_t inputSampleTime = 0;
  uint64_t simStartTime = 0, simEndTime = 0;
  uint64_t renderSubmitStartTime = 0, renderSubmitEndTime = 0;
  uint64_t presentStartTime = 0, presentEndTime = 0;
  uint64_t driverStartTime = 0, driverEndTime = 0;
  uint64_t osRenderQueueStartTime = 0, osRenderQueueEndTime = 0;
  uint64_t gpuRenderStartTime = 0, gpuRenderEndTime = 0;
};

struct ReflexState {
  bool lowLatencyAvailable = false;
  bool latencyReportAvailable = false;
  bool flashIndicatorDriverControlled = false;
  // Each report is fourteen 64-bit values, 112 bytes, so the array takes 7168 bytes; consider that
  // before putting a ReflexState on a small stack.
  ReflexReport frameReport[64];
};

// The interposer's entry points and the feature functions, null where absent.
struct Api {
  Result (*slInit)(const Preferences* preferences, uint64_t sdkVersion) = nullptr;
  Result (*slShutdown)() = nullptr;
  Result (*slIsFeatureSupported)(uint32_t feature, const AdapterInfo* adapter) = nullptr;
  // Hands the address back through an untyped pointer, so the caller must store it under exactly
  // the signature declared below for that name.
  Result (*slGetFeatureFunction)(uint32_t feature, const char* name, void** function) = nullptr;
  Result (*slGetNewFrameToken)(FrameToken** token, const uint32_t* frameIndex) = nullptr;
  Result (*slSetConstants)(const Constants* constants, const FrameToken* token, const ViewportHandle* viewport) = nullptr;
  Result (*slSetTagForFrame)(const FrameToken* token, const ViewportHandle* viewport, const ResourceTag* tags,
                             uint32_t count, VkCommandBuffer cmd) = nullptr;
  Result (*slEvaluateFeature)(uint32_t feature, const FrameToken* token, const ViewportHandle* const* inputs,
                              uint32_t inputCount, VkCommandBuffer cmd) = nullptr;
  PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;

  // From here on the functions belong to single features and are looked up by name through
  // slGetFeatureFunction. One may be null while the rest are set, so test each before calling it.
  Result (*slDLSSSetOptions)(const ViewportHandle* viewport, const DlssOptions* options) = nullptr;
  Result (*slDLSSGetOptimalSettings)(const DlssOptions* options, void* settings) = nullptr;
  Result (*slDLSSGSetOptions)(const ViewportHandle* viewport, const DlssgOptions* options) = nullptr;
  Result (*slDLSSGGetState)(const ViewportHandle* viewport, DlssgState* state, const DlssgOptions* options) = nullptr;
  Result (*slReflexSetOptions)(const ReflexOptions* options) = nullptr;
  Result (*slReflexSleep)(const FrameToken* token) = nullptr;
  Result (*slReflexGetState)(ReflexState* state) = nullptr;
  Result (*slPCLSetMarker)(uint32_t marker, const FrameToken* token) = nullptr;
};

}  // namespace qs::vk::sl
