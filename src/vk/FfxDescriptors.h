// The AMD FidelityFX API's descriptors as this program passes them: each begins with a header
// (type number, next descriptor in the chain), then the fields in the library's order. Only the
// descriptors the frame generator and the FSR upscaler use are here.
#pragma once

#include <volk.h>

#include <cstdint>

namespace qs::vk::ffx {

using Context = void*;
using ReturnCode = uint32_t;
constexpr ReturnCode kOk = 0;

// The library's functions take a Header pointer and learn from its type which descriptor they were
// given, so the header must be the first member of every descriptor. These structures cross a
// binary boundary: changing a field's order or width makes the library read the wrong bytes.
struct Header {
  uint64_t type = 0;
  Header* next = nullptr;
};

// Descriptor type numbers.
constexpr uint64_t kBackendVulkan = 3;
constexpr uint64_t kQueryProviderVersion = 6;
// The upper 16 bits group the numbers: 1 for upscaling, 2 for frame generation, 4 for the
// swapchain. kConfigureFrameGeneration is thus 0x20000 + 2.
constexpr uint64_t kCreateUpscale = 0x10000;
constexpr uint64_t kDispatchUpscale = 0x10001;
constexpr uint64_t kCreateFrameGeneration = 0x20001;
constexpr uint64_t kConfigureFrameGeneration = 0x20002;
constexpr uint64_t kDispatchFrameGeneration = 0x20003;
constexpr uint64_t kDispatchFrameGenerationPrepare = 0x20004;
constexpr uint64_t kFrameGenerationCamera = 0x2000a;
constexpr uint64_t kCreateSwapchainVulkan = 0x40001;
constexpr uint64_t kQuerySwapchainFunctions = 0x40005;
constexpr uint64_t kDispatchWaitForPresents = 0x40007;

struct ResourceDescription {
  uint32_t type = 0;  // 2: a 2D texture
  uint32_t format = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  // FfxResource puts the image's array layer count here.
  uint32_t depth = 0;
  uint32_t mipCount = 0;
  uint32_t flags = 0;
  uint32_t usage = 0;
};

// A default-constructed record, with its null handle, stands for no resource. The state is one of
// the library's own numbers and not a VkImageLayout; FfxResource translates to it.
struct Resource {
  void* resource = nullptr;  // the VkImage
  ResourceDescription description;
  uint32_t state = 0;
};

// A corner and a size, not four edges: width and height are not the right and bottom coordinates.
struct Rect {
  int32_t left = 0, top = 0, width = 0, height = 0;
};

// Initialising the header with one value sets the type and leaves next null. This descriptor is
// linked behind a create descriptor to tell the library which device to use. FfxDeviceProcAddr has
// the signature getDeviceProcAddr needs.
struct BackendVulkan {
  Header header{kBackendVulkan};
  VkDevice device = VK_NULL_HANDLE;
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  PFN_vkGetDeviceProcAddr getDeviceProcAddr = nullptr;
};

// The reserved bytes hold the size at 24 on a 64-bit build. CreateSwapchainVulkan embeds four of
// these in a row, so another size would shift every queue after the first.
struct QueueInfo {
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t familyIndex = 0;
  uint32_t submitFlags = 0;
  uint8_t reserved[8] = {};
};

struct CreateSwapchainVulkan {
  Header header{kCreateSwapchainVulkan};
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  // Passed by address so that the library can put its own swapchain's handle in the caller's
  // variable.
  VkSwapchainKHR* swapchain = nullptr;
  const VkAllocationCallbacks* allocator = nullptr;
  VkSwapchainCreateInfoKHR createInfo{};
  QueueInfo gameQueue, asyncComputeQueue, presentQueue, imageAcquireQueue;
};

using LastPresentCountFn = uint64_t (*)(VkSwapchainKHR swapchain);

// An output record: the pointers start null and ffxQuery fills them in, which is why QueryFn takes
// a descriptor that isn't const.
struct QuerySwapchainFunctions {
  Header header{kQuerySwapchainFunctions};
  PFN_vkGetSwapchainImagesKHR getSwapchainImages = nullptr;
  PFN_vkAcquireNextImageKHR acquireNextImage = nullptr;
  PFN_vkQueuePresentKHR queuePresent = nullptr;
  LastPresentCountFn lastPresentCount = nullptr;
};

// Has no fields of its own; the type number is the whole request.
struct WaitForPresents {
  Header header{kDispatchWaitForPresents};
};

struct CreateFrameGeneration {
  Header header{kCreateFrameGeneration};
  uint32_t flags = 0;
  VkExtent2D displaySize{};
  VkExtent2D maxRenderSize{};
  // A number from FfxFormat, not a VkFormat.
  uint32_t backBufferFormat = 0;
};

// What the library hands the dispatch callback when it generates a frame.
struct DispatchFrameGeneration {
  Header header{kDispatchFrameGeneration};
  VkCommandBuffer commandList = VK_NULL_HANDLE;
  Resource presentColor;
  Resource outputs[4];
  // Tells how many of the four output slots are in use, counted from the first.
  uint32_t generatedFrameCount = 0;
  bool reset = false;
  uint32_t backBufferTransferFunction = 0;
  float minMaxLuminance[2] = {};
  Rect generationRect;
  uint64_t frameId = 0;
};

using FrameGenerationCallback = ReturnCode (*)(DispatchFrameGeneration* desc, void* context);

// A default-constructed record has frame generation off and no callbacks. The library hands
// frameGenerationCallbackContext back as the callback's second argument, so whatever it points at
// must live as long as the callback can run.
struct ConfigureFrameGeneration {
  Header header{kConfigureFrameGeneration};
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  void* presentCallback = nullptr;
  void* presentCallbackContext = nullptr;
  FrameGenerationCallback frameGenerationCallback = nullptr;
  void* frameGenerationCallbackContext = nullptr;
  bool frameGenerationEnabled = false;
  bool allowAsyncWorkloads = false;
  Resource hudLessColor;
  uint32_t flags = 0;
  bool onlyPresentGenerated = false;
  Rect generationRect;
  uint64_t frameId = 0;
};

struct DispatchFrameGenerationPrepare {
  Header header{kDispatchFrameGenerationPrepare};
  uint64_t frameId = 0;
  uint32_t flags = 0;
  VkCommandBuffer commandList = VK_NULL_HANDLE;
  VkExtent2D renderSize{};
  float jitterOffset[2] = {};
  float motionVectorScale[2] = {};
  float frameTimeDelta = 0.0f;
  // Must stay although nothing is stored in it: with its padding it fills the four bytes before
  // cameraNear. Without it, on a 64-bit build, cameraNear would move from offset 72 to 68 and the
  // three floats after it would shift as well.
  uint8_t unused = 0;
  float cameraNear = 0.0f;
  float cameraFar = 0.0f;
  float cameraFovAngleVertical = 0.0f;
  float viewSpaceToMetersFactor = 1.0f;
  Resource depth;
  Resource motionVectors;
};

// Linked behind a prepare dispatch through next. The vectors are three packed floats each, so a
// four-component vector can't be copied in whole.
struct FrameGenerationCamera {
  Header header{kFrameGenerationCamera};
  float cameraPosition[3] = {};
  float cameraUp[3] = {};
  float cameraRight[3] = {};
  float cameraForward[3] = {};
};

using MessageFn = void (*)(uint32_t type, const wchar_t* message);

struct CreateUpscale {
  Header header{kCreateUpscale};
  uint32_t flags = 0;
  // Upper limits for the context's lifetime; each DispatchUpscale gives the sizes of its own
  // frame, which may be smaller.
  VkExtent2D maxRenderSize{};
  VkExtent2D maxUpscaleSize{};
  MessageFn message = nullptr;
};

struct DispatchUpscale {
  Header header{kDispatchUpscale};
  VkCommandBuffer commandList = VK_NULL_HANDLE;
  // Exposure, reactive and transparencyAndComposition are optional inputs: left at their defaults,
  // their null handles mean they aren't supplied.
  Resource color, depth, motionVectors, exposure, reactive, transparencyAndComposition, output;
  float jitterOffset[2] = {};
  float motionVectorScale[2] = {};
  VkExtent2D renderSize{};
  VkExtent2D upscaleSize{};
  bool enableSharpening = false;
  float sharpness = 0.0f;
  float frameTimeDelta = 0.0f;
  // One is the neutral value for this factor, as it is for viewSpaceToMetersFactor below; the
  // other numbers start at zero and need real values from the caller.
  float preExposure = 1.0f;
  bool reset = false;
  float cameraNear = 0.0f;
  float cameraFar = 0.0f;
  float cameraFovAngleVertical = 0.0f;
  float viewSpaceToMetersFactor = 1.0f;
  uint32_t flags = 0;
};

// Both fields point at the caller's variables, which ffxQuery writes to, so they must stay alive
// until it returns.
struct QueryProviderVersion {
  Header header{kQueryProviderVersion};
  uint64_t* versionId = nullptr;
  const char** versionName = nullptr;
};

// The library's five entry points.
using CreateContextFn = ReturnCode (*)(Context* context, Header* desc, const void* allocator);
using DestroyContextFn = ReturnCode (*)(Context* context, const void* allocator);
using ConfigureFn = ReturnCode (*)(Context* context, const Header* desc);
using QueryFn = ReturnCode (*)(Context* context, Header* desc);
using DispatchFn = ReturnCode (*)(Context* context, const Header* desc);

}  // namespace qs::vk::ffx
