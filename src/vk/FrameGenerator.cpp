// FSR 3 frame generation through the FidelityFX library's swapchain.
#include "vk/FrameGenerator.h"

#include <cstring>

#include "app/core/Log.h"
#include "platform/Process.h"
#include "vk/FfxApi.h"
#include "vk/RepeatedFailure.h"

namespace qs::vk {

namespace {

constexpr VkResult kInitFailed = VK_ERROR_INITIALIZATION_FAILED;  // -3

// Configure and Prepare can fail on every frame, so each asks a counter of its own whether to log.
// The counters sit at file scope and are shared by all generators.
RepeatedFailure g_configureFailures, g_prepareFailures;

// Only the exact text 1 counts here, while EnvSet accepts whatever value is present. With
// QS_FSR_DEBUG=0 the teardown messages therefore still appear, but the creation flag stays off.
bool EnvIsOne(const char* name) { return platform::GetEnv(name).value_or("") == "1"; }
bool EnvSet(const char* name) { return platform::GetEnv(name).has_value(); }

ffx::QueueInfo Queue(VkQueue queue, uint32_t family) {
  ffx::QueueInfo q;
  q.queue = queue;
  q.familyIndex = family;
  return q;
}

// The parameters are references to arrays, so sizeof(to) is the size of three floats; with plain
// pointers it would be the size of a pointer.
void CopyVector(float (&to)[3], const float (&from)[3]) { std::memcpy(to, from, sizeof(to)); }

}  // namespace

// Builds in two stages, the swapchain context first and the frame generation context second, and
// writes out only when both exist. The members are overwritten without being released, so an
// earlier swapchain has to go through DestroySwapchain first.
VkResult FrameGenerator::CreateSwapchain(Context& context, const VkSwapchainCreateInfoKHR& info, VkSwapchainKHR* out) {
  const FfxApi* api = LoadFfxApi();
  // The library presents and acquires on queues of its own, so a device that gave the context only
  // one graphics queue can't use this path.
  if (!api || !context.graphicsQueue1 || !context.graphicsQueue2) return kInitFailed;

  ffx::CreateSwapchainVulkan create;
  VkSwapchainKHR made = VK_NULL_HANDLE;
  create.physicalDevice = context.physicalDevice;
  create.device = context.device;
  create.swapchain = &made;
  create.createInfo = info;
  // The caller's old swapchain handle is dropped from the copy, so the library starts from nothing
  // instead of taking over a swapchain it may not have made.
  create.createInfo.oldSwapchain = VK_NULL_HANDLE;
  create.gameQueue = Queue(context.graphicsQueue, context.graphicsFamily);
  // No async compute queue is handed over, which goes with Configure turning async workloads off.
  create.asyncComputeQueue = Queue(VK_NULL_HANDLE, context.graphicsFamily);
  create.presentQueue = Queue(context.graphicsQueue1, context.graphicsFamily);
  create.imageAcquireQueue = Queue(context.graphicsQueue2, context.graphicsFamily);
  ffx::Context swapchainContext = nullptr;
  ffx::ReturnCode code = api->ffxCreateContext(&swapchainContext, &create.header, nullptr);
  // A context can exist even though the code or the swapchain handle says failure, so it is
  // destroyed here before giving up.
  if (code != ffx::kOk || !swapchainContext || !made) {
    Log("warn ", "FSR: creating the frame generation swapchain failed (%u)", code);
    if (swapchainContext) api->ffxDestroyContext(&swapchainContext, nullptr);
    return kInitFailed;
  }

  ffx::QuerySwapchainFunctions functions;
  code = api->ffxQuery(&swapchainContext, &functions.header);
  if (code != ffx::kOk || !functions.getSwapchainImages || !functions.acquireNextImage || !functions.queuePresent) {
    Log("warn ", "FSR: the frame generation swapchain has no functions (%u)", code);
    api->ffxDestroyContext(&swapchainContext, nullptr);
    return kInitFailed;
  }
  // Nothing is stored until the function table has been checked, so the failures above leave the
  // members untouched. From here on a failure has to be undone through DestroySwapchain.
  m_swapchainContext = swapchainContext;
  m_swapchain = made;
  m_getImages = functions.getSwapchainImages;
  m_acquire = functions.acquireNextImage;
  m_present = functions.queuePresent;
  m_lastPresentCount = functions.lastPresentCount;
  m_width = info.imageExtent.width;
  m_height = info.imageExtent.height;

  ffx::CreateFrameGeneration generation;
  generation.flags = EnvIsOne("QS_FSR_DEBUG") ? 0x40u : 0u;
  generation.displaySize = {m_width, m_height};
  // The render size limit equals the display size, so every render scale up to 1 fits without
  // making the context again.
  generation.maxRenderSize = {m_width, m_height};
  generation.backBufferFormat = FfxFormat(info.imageFormat);
  ffx::BackendVulkan backend;
  backend.device = context.device;
  backend.physicalDevice = context.physicalDevice;
  backend.getDeviceProcAddr = &FfxDeviceProcAddr;
  // The backend description is chained to the creation header by pointer, so it must stay alive
  // until ffxCreateContext returns.
  generation.header.next = &backend.header;
  ffx::Context frameGenContext = nullptr;
  code = api->ffxCreateContext(&frameGenContext, &generation.header, nullptr);
  if (code != ffx::kOk || !frameGenContext) {
    Log("warn ", "FSR: creating frame generation failed (%u)", code);
    // This also clears the function pointers just stored, so later acquire and present calls
    // return kInitFailed.
    DestroySwapchain(context, m_swapchain);
    return kInitFailed;
  }
  m_frameGenContext = frameGenContext;
  m_enabled = true;
  // Generation starts switched off: Configure leaves m_enabled false, and the first Prepare
  // switches it on.
  Configure(false, nullptr);
  m_prepared = false;
  Log("info ", "FSR: frame generation ready for %ux%u (%s)", m_width, m_height,
      info.presentMode == VK_PRESENT_MODE_FIFO_KHR ? "vsync" : "no vsync");
  *out = m_swapchain;
  return VK_SUCCESS;
}

// Sends a complete description on each call, so nothing carries over from the previous one.
// Without a context there is nothing to configure and the result is kOk. m_enabled records the
// state last asked for, so the outcome has to be read from the return value.
ffx::ReturnCode FrameGenerator::Configure(bool enable, const Image* hudless) {
  const FfxApi* api = LoadFfxApi();
  if (!api || !m_frameGenContext) return ffx::kOk;
  ffx::ConfigureFrameGeneration desc;
  desc.swapchain = m_swapchain;
  if (enable) {
    desc.frameGenerationCallback = &FrameGenerator::DispatchCallback;
    // The library keeps this pointer and passes it back to DispatchCallback, so the generator must
    // not move or die while generation is on.
    desc.frameGenerationCallbackContext = this;
  }
  desc.frameGenerationEnabled = enable;
  desc.allowAsyncWorkloads = false;
  if (enable && hudless) desc.hudLessColor = FfxResource(hudless, 5, 0);
  desc.flags = EnvIsOne("QS_FSR_FG_DEBUG") ? 17u : 0u;
  desc.onlyPresentGenerated = false;
  desc.generationRect = {0, 0, static_cast<int32_t>(m_width), static_cast<int32_t>(m_height)};
  desc.frameId = m_frameCounter;
  ffx::ReturnCode code = api->ffxConfigure(&m_frameGenContext, &desc.header);
  if (code != ffx::kOk && g_configureFailures.ShouldLog()) {
    Log("warn ", "FSR: configuring frame generation failed (%u)", code);
  }
  m_enabled = enable;
  return code;
}

// Switches generation on for this frame, then dispatches the inputs it needs. Call it once per
// frame before QueuePresent, which uses up m_prepared.
bool FrameGenerator::Prepare(VkCommandBuffer cmd, uint32_t renderWidth, uint32_t renderHeight, const Inputs& in) {
  const FfxApi* api = LoadFfxApi();
  if (!api || !m_frameGenContext) return false;
  // Counted up before Configure, so that the configuration and the preparation below carry the
  // same frame id.
  m_frameCounter += 1;
  // The request is only ever raised here and is cleared in DispatchCallback, so a reset isn't lost
  // when no frame is generated right away.
  if (in.reset) m_resetRequested.store(true);
  Configure(true, in.hudless);

  ffx::DispatchFrameGenerationPrepare prepare;
  prepare.frameId = m_frameCounter;
  prepare.flags = 0;
  prepare.commandList = cmd;
  prepare.renderSize = {renderWidth, renderHeight};
  prepare.jitterOffset[0] = in.jitterX;
  prepare.jitterOffset[1] = in.jitterY;
  prepare.motionVectorScale[0] = in.motionScaleX;
  prepare.motionVectorScale[1] = in.motionScaleY;
  prepare.frameTimeDelta = in.frameTimeDelta;
  prepare.cameraNear = in.cameraNear;
  prepare.cameraFar = in.cameraFar;
  prepare.cameraFovAngleVertical = in.fovY;
  prepare.viewSpaceToMetersFactor = 1.0f;
  prepare.depth = FfxResource(in.depth, 5, 0);
  prepare.motionVectors = FfxResource(in.motionVectors, 5, 0);
  ffx::FrameGenerationCamera camera;
  CopyVector(camera.cameraPosition, in.position);
  CopyVector(camera.cameraUp, in.up);
  CopyVector(camera.cameraRight, in.right);
  CopyVector(camera.cameraForward, in.forward);
  // The camera travels as a chained extension of the prepare description and must outlive the
  // dispatch below.
  prepare.header.next = &camera.header;
  ffx::ReturnCode code = api->ffxDispatch(&m_frameGenContext, &prepare.header);
  if (code == ffx::kOk) {
    m_prepared = true;
    return true;
  }
  if (g_prepareFailures.ShouldLog()) Log("warn ", "FSR: preparing frame generation failed (%u)", code);
  // Without valid inputs the coming present must show only the game's own frame, so generation
  // goes off until a later Prepare turns it on again.
  Configure(false, nullptr);
  return false;
}

ffx::ReturnCode FrameGenerator::DispatchCallback(ffx::DispatchFrameGeneration* desc, void* generator) {
  FrameGenerator& self = *static_cast<FrameGenerator*>(generator);
  // The exchange reads and clears in one step, so a request raised by Prepare on another thread is
  // neither lost nor used twice. The flag is only set, which leaves a reset the library already
  // asked for in place.
  if (self.m_resetRequested.exchange(false)) desc->reset = true;
  const FfxApi* api = LoadFfxApi();
  if (!api) return static_cast<ffx::ReturnCode>(kInitFailed);
  return api->ffxDispatch(&self.m_frameGenContext, &desc->header);
}

VkResult FrameGenerator::QueuePresent(VkQueue queue, const VkPresentInfoKHR& info) {
  if (!m_present) return kInitFailed;
  // a frame the renderer didn't prepare must not be interpolated against stale inputs
  if (!m_prepared && m_enabled) Configure(false, nullptr);
  // Each frame has to earn generation anew. If one frame is prepared and the next two are not, the
  // first present leaves generation on, the second switches it off, and the third finds m_enabled
  // false and skips the call.
  m_prepared = false;
  return m_present(queue, &info);
}

VkResult FrameGenerator::AcquireNextImage(VkDevice device, VkSwapchainKHR swapchain, uint64_t timeout,
                                          VkSemaphore semaphore, uint32_t* index) {
  if (!m_acquire) return kInitFailed;
  // No fence is passed on, so the semaphore is the caller's only signal that the image is ready.
  return m_acquire(device, swapchain, timeout, semaphore, VK_NULL_HANDLE, index);
}

VkResult FrameGenerator::GetSwapchainImages(VkDevice device, VkSwapchainKHR swapchain, uint32_t* count,
                                            VkImage* images) {
  if (!m_getImages) return kInitFailed;
  return m_getImages(device, swapchain, count, images);
}

void FrameGenerator::WaitForPresents() {
  const FfxApi* api = LoadFfxApi();
  if (!api || !m_swapchainContext) return;
  ffx::WaitForPresents wait;
  // The wait goes to the swapchain context, which owns the presents, and not to the frame
  // generation context.
  api->ffxDispatch(&m_swapchainContext, &wait.header);
}

uint64_t FrameGenerator::PresentedFrames() const {
  if (!m_swapchain || !m_lastPresentCount) return 0;
  return m_lastPresentCount(m_swapchain);
}

// Tears down in reverse order of creation and works from the members, not from the handle passed
// in. Each context is checked on its own, so this also serves a half-built generator from
// CreateSwapchain and does no harm when repeated.
void FrameGenerator::DestroySwapchain(Context& context, VkSwapchainKHR) {
  const FfxApi* api = LoadFfxApi();
  if (!api) return;
  const bool debug = EnvSet("QS_FSR_DEBUG");
  if (debug) Log("info ", "FSR debug: frame generation teardown: waiting for the GPU");
  if (context.device) vkDeviceWaitIdle(context.device);
  if (m_frameGenContext) {
    if (debug) Log("info ", "FSR debug: frame generation teardown: destroying its context");
    // Has to come before the context is destroyed and while m_swapchain is still set, because
    // Configure passes both to the library.
    Configure(false, nullptr);
    api->ffxDestroyContext(&m_frameGenContext, nullptr);
    m_frameGenContext = nullptr;
  }
  if (m_swapchainContext) {
    if (debug) Log("info ", "FSR debug: frame generation teardown: destroying its swapchain");
    // Queued presents must finish before their swapchain goes, and the wait does nothing once
    // m_swapchainContext is null.
    WaitForPresents();
    api->ffxDestroyContext(&m_swapchainContext, nullptr);
    m_swapchainContext = nullptr;
  }
  m_swapchain = VK_NULL_HANDLE;
  m_getImages = nullptr;
  m_acquire = nullptr;
  m_present = nullptr;
  m_lastPresentCount = nullptr;
  if (debug) Log("info ", "FSR debug: frame generation teardown: done");
}

}  // namespace qs::vk
