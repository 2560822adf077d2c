// The one Vulkan context of the program: instance, chosen GPU, device and queues, memory
// allocator, the two frames in flight with their swapchain, and the buffers, images and uploads
// everything else records Vulkan work with. It also says which optional paths the device allows
// (the four feature groups and the optional features); renderers read those flags once.
//
// Use: Init (window or headless) -> per frame BeginFrame, record into FlushCommands(), EndFrame
// -> Shutdown. Everything here runs on the main thread unless a function says otherwise.
// All Vulkan entry points are volk's; include this header rather than <vulkan/vulkan.h>.
#pragma once

#include <volk.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vk/FramePacing.h"
#include "vk/MemoryAllocator.h"
#include "vk/ShaderModule.h"

struct GLFWwindow;

namespace qs::vk {

class Context;
class PipelineCacheFile;
class VulkanPipelineCacheDriver;

// How a VR runtime takes part in start-up: it makes the instance and the device (adding what it
// needs) and names the GPU that drives the headset. The application wires it from its VR layer;
// empty members mean no VR.
struct HeadsetVulkan {
  std::function<VkResult(const VkInstanceCreateInfo& info, VkInstance& instance)> createInstance;
  std::function<VkPhysicalDevice(VkInstance instance)> physicalDevice;
  std::function<VkResult(VkPhysicalDevice physicalDevice, const VkDeviceCreateInfo& info, VkDevice& device)>
      createDevice;
};

// The four optional groups whose absence makes the renderer take its older paths.
enum class FeatureGroup : uint32_t { DescriptorIndexing = 0, DynamicRendering, Synchronization2, DynamicCullMode };
constexpr int kFeatureGroupCount = 4;
using GroupFlags = std::array<bool, kFeatureGroupCount>;

// The group's name as logged ("descriptor indexing", ...).
const char* FeatureGroupName(int group);

// Without descriptor indexing the renderer binds a fixed texture array indexed per draw; it is at
// most this long, and leaves this many per-stage sampler slots to the renderer's other samplers
// (set 0's fifteen and the post-processing inputs' four).
constexpr uint32_t kMaxFixedTextures = 4096;
constexpr uint32_t kFixedTextureReserve = 19;

// A buffer with its memory; an empty record is all zeros.
struct Buffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VmaAllocation allocation = nullptr;
  void* mapped = nullptr;  // persistently mapped memory of a host-visible buffer, else null
  uint64_t size = 0;       // the requested size raised to at least 16 bytes
};

// An image with its memory and its default view.
struct Image {
  VkImage image = VK_NULL_HANDLE;
  VmaAllocation allocation = nullptr;
  VkImageView view = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_UNDEFINED;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t mipLevels = 1;
  uint32_t layers = 1;   // array layers as given (a 3D image's depth as given)
  uint32_t depth = 1;    // depth of a 3D image, 1 for any other
  uint32_t samples = 1;  // a VkSampleCountFlagBits value
};

// Swaps in a different swapchain (frame generation); the context calls it in place of the driver's.
class SwapchainProvider {
 public:
  virtual ~SwapchainProvider() = default;
  virtual VkResult CreateSwapchain(Context& context, const VkSwapchainCreateInfoKHR& info, VkSwapchainKHR* out) = 0;
  virtual void DestroySwapchain(Context& context, VkSwapchainKHR swapchain) = 0;
  virtual VkResult GetSwapchainImages(VkDevice device, VkSwapchainKHR swapchain, uint32_t* count, VkImage* images) = 0;
  virtual VkResult AcquireNextImage(VkDevice device, VkSwapchainKHR swapchain, uint64_t timeout, VkSemaphore semaphore,
                                    uint32_t* index) = 0;
  virtual VkResult QueuePresent(VkQueue queue, const VkPresentInfoKHR& info) = 0;
  virtual void WaitForPresents() = 0;
};

// The required device extensions at a version (VK_API_VERSION_1_x), in the order they are enabled.
std::vector<const char*> RequiredDeviceExtensions(uint32_t version);
// The extensions a group needs at a version (none when the core has it).
std::vector<const char*> GroupExtensions(uint32_t version, int group);
// True when the device lists the extension (enumerates them on each call).
bool HasDeviceExtension(VkPhysicalDevice device, const char* name);

// Every feature structure the context may query or enable, chained for one version and one set of
// groups. Not copyable: the chain points into the record itself.
struct FeatureChain {
  using Feature = std::pair<const char*, VkBool32*>;

  FeatureChain(uint32_t version, const GroupFlags& groups);
  FeatureChain(const FeatureChain&) = delete;
  FeatureChain& operator=(const FeatureChain&) = delete;

  // The required features: (name, flag in the chain), in order.
  std::vector<Feature> RequiredFeatures();
  // The features of a group, all of which must be true.
  std::vector<Feature> GroupFeatures(int group);
  // Links a further structure (its sType and pNext set by the caller) at the tail.
  void Append(void* structure);

  VkPhysicalDeviceFeatures2 features2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  VkPhysicalDeviceVulkan11Features vulkan11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
  VkPhysicalDeviceVulkan12Features vulkan12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  VkPhysicalDeviceVulkan13Features vulkan13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  VkPhysicalDeviceShaderDrawParametersFeatures drawParameters{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_DRAW_PARAMETERS_FEATURES};
  VkPhysicalDeviceDescriptorIndexingFeatures descriptorIndexing{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_FEATURES};
  VkPhysicalDeviceScalarBlockLayoutFeatures scalarBlockLayout{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SCALAR_BLOCK_LAYOUT_FEATURES};
  VkPhysicalDeviceDynamicRenderingFeatures dynamicRendering{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES};
  VkPhysicalDeviceSynchronization2Features synchronization2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES};
  VkPhysicalDeviceShaderDemoteToHelperInvocationFeatures demote{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_DEMOTE_TO_HELPER_INVOCATION_FEATURES};
  VkPhysicalDeviceSeparateDepthStencilLayoutsFeatures separateDepthStencil{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SEPARATE_DEPTH_STENCIL_LAYOUTS_FEATURES};
  VkPhysicalDeviceExtendedDynamicStateFeaturesEXT extendedDynamicState{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_FEATURES_EXT};
  uint32_t version = VK_API_VERSION_1_3;
  void** tail = nullptr;  // the pNext field at the end of the chain
};

// Logs "Vulkan: %s failed (%d)" at "error" for a non-success result and returns false; true on success.
bool CheckResult(VkResult result, const char* what);

// The debug-utils callback: logs a message id's 1st, 100th, 200th ... occurrence as
// "Vulkan validation: %s" ("error" for errors, else "warn "). Any thread; returns VK_FALSE.
VKAPI_ATTR VkBool32 VKAPI_CALL ValidationMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                 VkDebugUtilsMessageTypeFlagsEXT types,
                                                 const VkDebugUtilsMessengerCallbackDataEXT* data, void* user);
// How many validation messages were reported in this process (every occurrence counts).
uint64_t ValidationMessageCount();

// Records one image memory barrier (synchronization2) over the given subresource range.
void ImageBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout oldLayout, VkImageLayout newLayout,
                  VkPipelineStageFlags2 srcStages, VkAccessFlags2 srcAccess, VkPipelineStageFlags2 dstStages,
                  VkAccessFlags2 dstAccess, VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT,
                  uint32_t baseLayer = 0, uint32_t layerCount = VK_REMAINING_ARRAY_LAYERS, uint32_t baseMip = 0,
                  uint32_t levelCount = VK_REMAINING_MIP_LEVELS);

// The device-level vkDeviceWaitIdle once three graphics queues exist: waits for the active
// provider's presents first, then for the device.
VKAPI_ATTR VkResult VKAPI_CALL WaitIdleWithPresents(VkDevice device);

// The stages of the one push-constant range every pipeline layout of ours has.
inline constexpr VkShaderStageFlags kPushStages = VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT;

class Context {
 public:
  // One frame in flight.
  struct FrameSlot {
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;  // made signalled; signalled by the frame's last graphics submission
    VkSemaphore imageAcquired = VK_NULL_HANDLE;
    std::vector<std::function<void()>> deferred;
    TimestampSlot timing;  // the marks and which of its queries the frame wrote
    bool presents = false;
    VkCommandBuffer spareCommands = VK_NULL_HANDLE;
    VkCommandPool computePool = VK_NULL_HANDLE;
    VkCommandBuffer computeCommands = VK_NULL_HANDLE;
    bool computeRecording = false;
    bool computeSubmitted = false;  // this frame's compute work went out; no more until the frame ends
    uint64_t computeWaitValue = 0;
  };

  // Receives a screenshot: tightly packed RGB rows, top to bottom.
  using PictureRequest = std::function<void(const uint8_t* rgb, uint32_t width, uint32_t height)>;

  Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Brings Vulkan up on the window (headless with QS_VK_HEADLESS; the window may then be null);
  // true when ready to draw, false after a failure that has been logged. Call Shutdown before a retry.
  // With a headset's calls the runtime makes the instance and the device and the VR rules apply.
  bool Init(GLFWwindow* window, bool vsync, const HeadsetVulkan& headset = {});
  // Releases everything Init made; nothing happens while no device exists.
  void Shutdown();
  // The GPU maker from the PCI vendor id ("AMD", "NVIDIA Corporation", "Intel", else "Unknown").
  const char* VendorName() const;

  // ---- frames ----
  // Waits for the slot, runs its deferred clean-ups and begins its command buffer; when presenting,
  // acquires an image. False when no frame can be drawn now (no window size, out of date, failure).
  bool BeginFrame(bool present);
  // Ends, submits and (when the slot presents) presents the frame, then moves to the other slot.
  void EndFrame();
  // Runs the clean-up when this slot is next waited for (two frames later) or at Shutdown.
  void Defer(std::function<void()> cleanup);
  // The command buffer to record into; submits the frame so far first when async compute was recorded.
  VkCommandBuffer FlushCommands();
  // The frame's compute command buffer, begun on first use; null without async compute or once submitted.
  VkCommandBuffer ComputeCommands();
  // Makes the swapchain for the window's current size; false (logged) on failure or a zero size.
  bool CreateSwapchain();
  // Destroys the swapchain, its views and semaphores.
  void DestroySwapchain();
  // Requests a swapchain provider (null: the driver's); the swapchain is made again at the next frame.
  void SetSwapchainProvider(SwapchainProvider* provider);
  // True when the present and image-acquire queues exist and the FidelityFX library loaded.
  bool CanGenerateFrames() const;
  // Goes back to the driver's swapchain at the next frame.
  void DropSwapchainProvider();
  // A timestamp closing the GPU time of the section so named (a literal: it is read two frames
  // later); nothing without the query pool or past 32 marks in a frame.
  void MarkGpuTime(const char* name);
  // Submits the frame's compute work (internal step of FlushCommands and EndFrame).
  void SubmitCompute();
  // Adds the timeline waits and signals that order async compute around a graphics submission.
  // The lists must outlive the submission.
  void JoinComputeToSubmit(VkSubmitInfo2& submit, std::vector<VkSemaphoreSubmitInfo>& waits,
                           std::vector<VkSemaphoreSubmitInfo>& signals);

  // ---- pacing and latency ----
  // Stores the low-latency mode (0 off, 1 on, 2 with boost) and frame-rate limit; gives the limit in effect.
  float SetLatencyMode(int32_t mode, float fps);
  // Whether pacing lowers latency now (the frame loop then leaves the frame-rate cap to it).
  bool LowLatencyActive() const;
  // "reflex", "anti_lag", "present_wait" or "off".
  const char* LatencyBackend() const;
  // Once before each frame's BeginFrame: Reflex, Streamline, Anti-Lag or present-wait pacing. May block.
  void PaceFrame();

  // ---- resources ----
  // A buffer of at least 16 bytes; host-visible ones stay mapped. The empty record (logged) on failure.
  Buffer CreateBuffer(uint64_t size, VkBufferUsageFlags usage, bool hostVisible, uint64_t minAlignment = 0);
  // Frees at once and empties the record (use Defer for buffers a frame in flight may read).
  void DestroyBuffer(Buffer& buffer);
  // The buffer's GPU address.
  uint64_t BufferAddress(Buffer& buffer);
  // An image with its view; the empty image (logged) on failure.
  Image CreateImage(uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage, uint32_t mipLevels = 1,
                    uint32_t layersOrDepth = 1, VkImageViewType viewType = VK_IMAGE_VIEW_TYPE_2D,
                    VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT, VkImageCreateFlags flags = 0,
                    bool concurrent = false);
  // Destroys the view, the image and its memory; the record becomes the empty image.
  void DestroyImage(Image& image);
  // A view with identity swizzles; null on failure (no message).
  VkImageView CreateImageView(VkImage image, VkFormat format, VkImageViewType type, uint32_t baseLayer,
                              uint32_t layerCount, uint32_t levelCount);
  // A pipeline layout with one push-constant range for all stages when pushSize > 0; null on failure.
  VkPipelineLayout CreatePipelineLayout(const std::vector<VkDescriptorSetLayout>& layouts, uint32_t pushSize);
  // The sums of budget and usage over the device-local heaps.
  void MemoryBudget(uint64_t& budget, uint64_t& usage);
  // Records through the function and runs the commands to completion before returning.
  void Immediate(const std::function<void(VkCommandBuffer)>& record);
  // Copies bytes into a buffer at an offset through a staging buffer; nothing for size 0.
  void Upload(Buffer& destination, const void* bytes, uint64_t size, uint64_t offset = 0);
  // Uploads an image's levels (optionally generating mips from level 0) and leaves it ready for sampling.
  void UploadImage(Image& image, const std::vector<const void*>& levels, const std::vector<uint64_t>& sizes,
                   bool generateMips);
  // Records the same upload into cmd; the caller frees staging once the commands have run.
  // False (nothing recorded) when the staging buffer couldn't be made.
  bool RecordImageUpload(VkCommandBuffer cmd, Image& image, const std::vector<const void*>& levels,
                         const std::vector<uint64_t>& sizes, bool generateMips, Buffer& staging);
  // Replaces level 0 of one array layer of an image that is ready for sampling.
  void UploadLayer(Image& image, uint32_t layer, const void* bytes, uint64_t size);
  // Clears every level and layer of a colour image to zero and leaves it ready for sampling.
  void ClearLayers(Image& image);

  // ---- shaders ----
  // What the shaders are told of this device and of the tiers below.
  ShaderDeviceTraits ShaderTraits() const;
  // The named shader as a module with the caller's define lines and the context's own; null with
  // the failure logged and the name added to failedShaders. Counts into the compile totals.
  VkShaderModule CreateShaderModule(std::string_view name, bool openGlStyle, std::string_view defines);

  // ---- tiers: set by the application after Init and before the renderer's Init ----
  bool leanShading = false;
  bool singleTarget = false;
  uint32_t msaaSamples = 1;  // of the scene pass; above 1 only on the single-target tier

  // ---- capability flags ----
  bool colorSpaceExt = false;
  bool hdrMetadataExt = false;
  bool presentWait = false;
  bool reflexExt = false;
  bool antiLag = false;

  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;

  VkQueue graphicsQueue = VK_NULL_HANDLE;
  uint32_t graphicsFamily = 0;
  VkQueue graphicsQueue1 = VK_NULL_HANDLE;  // frame generation's queues, when the family has three
  VkQueue graphicsQueue2 = VK_NULL_HANDLE;

  bool asyncCompute = false;
  int32_t computeFamily = -1;
  VkQueue computeQueue = VK_NULL_HANDLE;

  VmaAllocator allocator = nullptr;
  VkPhysicalDeviceProperties properties{};
  uint32_t apiVersion = VK_API_VERSION_1_3;  // major and minor in use

  bool bc = true;
  bool astc = false;
  bool clipDistance = true;
  bool countedDraws = true;  // multi-draw indirect with a GPU-side draw count
  uint32_t msaaSampleCounts = 1;

  VkPipelineCache pipelineCache = VK_NULL_HANDLE;

  GroupFlags groups{true, false, false, false};
  // Length of the fixed texture array of the older path (0 with descriptor indexing); textures past
  // it go to the white texture.
  uint32_t fixedTextures = 0;
  float maxAnisotropy = 1.0f;

  bool variableRateShading = false;
  bool densityMap = false;
  bool multiview = false;
  bool shaderHalf = false;
  bool memoryBudget = false;
  VkExtent2D densityTexelSize{32, 32};
  bool rayQuery = false;
  bool meshShader = false;
  uint64_t scratchAlignment = 256;

  // ---- window and swapchain ----
  GLFWwindow* window = nullptr;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  bool headless = false;
  VkExtent2D headlessSize{1280, 720};  // the headless extent when there is no window
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  // Raised each time a swapchain is made: a new one may come back with the old one's handle, so
  // what was built for a swapchain is matched by this, never by the handle.
  uint64_t swapchainGeneration = 0;
  VkFormat swapchainFormat = VK_FORMAT_B8G8R8A8_UNORM;
  VkExtent2D swapchainExtent{0, 0};
  std::vector<VkImage> swapchainImages;
  std::vector<VkImageView> swapchainViews;
  std::vector<VkSemaphore> renderFinished;
  FrameSlot frames[2];
  int32_t currentFrame = 0;
  uint32_t imageIndex = 0;
  bool vsync = true;
  bool outOfDate = false;

  // ---- HDR and latency state (frame pacing reads and writes these) ----
  int32_t hdrRequested = 0;  // 0 SDR, 1 HDR10, 2 scRGB
  int32_t hdrInUse = 0;
  VkFormat hdr10Format = VK_FORMAT_UNDEFINED;  // the surface's HDR10 and scRGB formats, when offered
  VkFormat scRgbFormat = VK_FORMAT_UNDEFINED;
  float paperWhiteNits = 200.0f;
  float peakNits = 1000.0f;
  LatencyState latency;  // mode, limit, last present id, sleep counter, history, measured latency
  VkSemaphore reflexSemaphore = VK_NULL_HANDLE;
  SwapchainProvider* activeProvider = nullptr;
  SwapchainProvider* requestedProvider = nullptr;

  std::string deviceName;
  uint32_t vendorId = 0;

  // ---- GPU timing and async compute ----
  VkQueryPool timestampPool = VK_NULL_HANDLE;         // 34 queries per slot
  VkQueryPool computeTimestampPool = VK_NULL_HANDLE;  // 2 queries per slot
  VkSemaphore graphicsTimeline = VK_NULL_HANDLE;
  VkSemaphore computeTimeline = VK_NULL_HANDLE;
  uint64_t graphicsTimelineValue = 0;
  uint64_t computeTimelineValue = 0;
  uint32_t queueFamilies[2] = {0, 0};  // (graphics, compute) for concurrent sharing
  float timestampPeriod = 0.0f;
  double gpuFrameMs = 0.0;
  GpuTimes gpuTimes;  // the frame time, async compute and the named times, read two frames late
  uint64_t frameSerial = 0;  // counts the frames begun; the timestamps carry the one they belong to

  VkCommandPool immediatePool = VK_NULL_HANDLE;
  VkFence immediateFence = VK_NULL_HANDLE;

  PictureRequest pictureRequest;
  Buffer readback;

  // ---- pipeline cache file (its path, key, last saved size and save thread) ----
  std::unique_ptr<PipelineCacheFile> pipelineCacheFile;
  std::unique_ptr<VulkanPipelineCacheDriver> pipelineCacheDriver;

  uint64_t presentedFrames = 0;
  double shaderCompileMs = 0.0;
  int32_t shadersCompiled = 0;
  std::vector<std::string> failedShaders;  // in the order they failed, each once

 private:
  bool CreateInstance(bool vr, bool& validation);
  bool ChooseDevice();
  // Device creation in its steps, in order (DeviceCreation.cpp).
  struct DeviceRequest;
  bool CreateDevice(bool vr);
  void RequestCoreFeatures(DeviceRequest& r);
  void RequestBaseExtensions(DeviceRequest& r);
  void RequestRayQueries(DeviceRequest& r);
  void RequestShadingRates(DeviceRequest& r);
  void RequestDensityMap(DeviceRequest& r, bool vr);
  void RequestMeshShaders(DeviceRequest& r, bool vr);
  void RequestLowLatency(DeviceRequest& r, bool vr);
  void RequestLateExtensions(DeviceRequest& r, bool vr);
  void ChooseComputeQueue(DeviceRequest& r);
  bool MakeDevice(DeviceRequest& r, bool vr);
  void LoadDeviceEntryPoints(const DeviceRequest& r);
  bool CreateDeviceObjects(const DeviceRequest& r);
  // vkCreateDevice, or the headset runtime's in its place.
  VkResult CreateVkDevice(const VkDeviceCreateInfo& info);
  bool CreateFrameObjects();
  void FramebufferSize(uint32_t& width, uint32_t& height) const;
  void ReadSlotTimestamps(FrameSlot& slot);
  void CopyPictureToReadback(VkCommandBuffer cmd);
  void DeliverPicture();
  void SharingFor(bool concurrent, VkSharingMode& mode, uint32_t& familyCount, const uint32_t*& families) const;

  HeadsetVulkan m_headset;  // the VR runtime's calls of the last Init; empty without VR
  bool m_glslangInitialised = false;
  PFN_vkVoidFunction m_setLatencyMarker = nullptr;  // vkSetLatencyMarkerNV
  PFN_vkVoidFunction m_antiLagUpdate = nullptr;     // vkAntiLagUpdateAMD
  PFN_vkVoidFunction m_setLatencySleepMode = nullptr;  // vkSetLatencySleepModeNV
  PFN_vkVoidFunction m_latencySleep = nullptr;         // vkLatencySleepNV
  friend class VulkanLatencyDevice;
  LatencyCaps PacingCaps() const;
  FrameSurroundings PacingSurroundings() const;
  void LatencyMarker(uint32_t marker, uint64_t presentId);
  bool m_lazyTried = false;
  bool m_hdrLogged = false;
  bool m_shaderLineLogged = false;
};

}  // namespace qs::vk
