// The frame machinery: two slots in flight, the swapchain and its re-creation, begin/submit/present,
// deferred clean-ups, async compute beside the frame, the screenshot read-back and shut-down.
#include <glslang/Public/ShaderLang.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "app/core/Log.h"
#include "platform/WindowSystem.h"
#include "vk/Context.h"
#include "vk/Fallback.h"
// after volk, so that GLFW declares its Vulkan surface call
#include <GLFW/glfw3.h>

#include "vk/LatencyExtensions.h"
#include "vk/Picture.h"
#include "vk/PipelineCache.h"
#include "vk/FfxApi.h"
#include "vk/Streamline.h"

namespace qs::vk {

namespace {

// Both ten-bit channel orders count as HDR10, because a surface may list either one.
// CreateSwapchain pairs them with the ST 2084 colour space before it accepts a match.
constexpr VkFormat kHdr10Formats[] = {VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_FORMAT_A2R10G10B10_UNORM_PACK32};

// One-time submit suits buffers that are recorded afresh for each submission. The buffer mustn't
// be pending on the GPU, so the callers here reset it first, after the slot's fence has passed or
// on a buffer not yet used this frame.
void BeginOneTime(VkCommandBuffer cmd) {
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cmd, &begin);
}

}  // namespace

// Gives the drawable size in pixels, or headlessSize when there is no window. A minimised window
// gives 0 by 0, which BeginFrame and CreateSwapchain both take as a reason to stop.
void Context::FramebufferSize(uint32_t& width, uint32_t& height) const {
  if (!window) {
    width = headlessSize.width;
    height = headlessSize.height;
    return;
  }
  int w = 0, h = 0;
  glfwGetFramebufferSize(window, &w, &h);
  // The clamp comes before the cast, since a negative int would turn into a huge unsigned size.
  width = static_cast<uint32_t>(std::max(w, 0));
  height = static_cast<uint32_t>(std::max(h, 0));
}

// Builds the swapchain, its views and its semaphores from what the surface offers right now. Any
// old swapchain must already be destroyed: the handle is overwritten here and oldSwapchain isn't
// passed. On false there may be partial results, which DestroySwapchain can take apart.
bool Context::CreateSwapchain() {
  VkSurfaceCapabilitiesKHR caps{};
  if (!CheckResult(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physicalDevice, surface, &caps),
                   "vkGetPhysicalDeviceSurfaceCapabilitiesKHR")) {
    return false;
  }
  uint32_t fbWidth, fbHeight;
  FramebufferSize(fbWidth, fbHeight);
  if (fbWidth == 0 || fbHeight == 0) return false;

  VkExtent2D extent = caps.currentExtent;
  bool rotated = (caps.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR) &&
                 caps.currentTransform != VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
  // A width of 0xFFFFFFFF is Vulkan's sign that the surface takes its size from the swapchain. On
  // a rotated display the current extent describes the rotated surface, while preTransform below
  // asks for identity, so the framebuffer size is used there too.
  if (extent.width == 0xFFFFFFFFu || headless || rotated) extent = {fbWidth, fbHeight};
  if (headless) {
    // The headless size comes from a setting and not from a real window, so it is brought into the
    // surface's limits. With a maximum width of 4096, a request for 5000 becomes 4096.
    extent.width = std::clamp(extent.width, caps.minImageExtent.width, caps.maxImageExtent.width);
    extent.height = std::clamp(extent.height, caps.minImageExtent.height, caps.maxImageExtent.height);
  }

  uint32_t formatCount = 0;
  vkGetPhysicalDeviceSurfaceFormatsKHR(physicalDevice, surface, &formatCount, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(formatCount);
  vkGetPhysicalDeviceSurfaceFormatsKHR(physicalDevice, surface, &formatCount, formats.data());
  if (formats.empty()) return CheckResult(VK_ERROR_FORMAT_NOT_SUPPORTED, "vkGetPhysicalDeviceSurfaceFormatsKHR");
  // UNORM, not SRGB: the renderer writes display-encoded values.
  VkSurfaceFormatKHR sdr = formats[0];
  // formats[0] stays as the fallback when neither 8-bit UNORM format is listed with the sRGB
  // colour space.
  for (const VkSurfaceFormatKHR& f : formats) {
    if ((f.format == VK_FORMAT_B8G8R8A8_UNORM || f.format == VK_FORMAT_R8G8B8A8_UNORM) &&
        f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
      sdr = f;
      break;
    }
  }
  const VkSurfaceFormatKHR* hdr10 = nullptr;
  const VkSurfaceFormatKHR* scrgb = nullptr;
  // The HDR colour space values may be used only with the colour space extension. Without it both
  // pointers stay null and the output is SDR. They point into `formats`, so that vector mustn't
  // change before `chosen` is copied.
  if (colorSpaceExt) {
    for (const VkSurfaceFormatKHR& f : formats) {
      bool tenBit = f.format == kHdr10Formats[0] || f.format == kHdr10Formats[1];
      if (tenBit && f.colorSpace == VK_COLOR_SPACE_HDR10_ST2084_EXT) hdr10 = &f;
      if (!scrgb && f.format == VK_FORMAT_R16G16B16A16_SFLOAT && f.colorSpace == VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT) {
        scrgb = &f;
      }
    }
    if (!m_hdrLogged) {
      m_hdrLogged = true;
      Log("info ", "Vulkan: HDR output here: HDR10 %s, scRGB %s", hdr10 ? "yes" : "no", scrgb ? "yes" : "no");
    }
  }
  // What the surface can do is recorded whatever was asked for; VK_FORMAT_UNDEFINED means the mode
  // isn't on offer.
  hdr10Format = hdr10 ? hdr10->format : VK_FORMAT_UNDEFINED;
  scRgbFormat = scrgb ? scrgb->format : VK_FORMAT_UNDEFINED;
  VkSurfaceFormatKHR chosen = sdr;
  // hdrInUse tells what was really obtained and hdrRequested what was wanted. They differ when HDR
  // is asked for on a surface that doesn't list it, and DeliverPicture must decode by the former.
  hdrInUse = kOutputSdr;
  if (hdrRequested == kOutputHdr10 && hdr10) {
    chosen = *hdr10;
    hdrInUse = kOutputHdr10;
  } else if (hdrRequested == kOutputScRgb && scrgb) {
    chosen = *scrgb;
    hdrInUse = kOutputScRgb;
  }
  swapchainFormat = chosen.format;

  uint32_t modeCount = 0;
  vkGetPhysicalDeviceSurfacePresentModesKHR(physicalDevice, surface, &modeCount, nullptr);
  std::vector<VkPresentModeKHR> modes(modeCount);
  vkGetPhysicalDeviceSurfacePresentModesKHR(physicalDevice, surface, &modeCount, modes.data());
  auto listed = [&](VkPresentModeKHR m) { return std::find(modes.begin(), modes.end(), m) != modes.end(); };
  // FIFO is the one mode Vulkan requires every surface to support, so it needs no lookup. With
  // vsync off, mailbox is tried first because it doesn't tear, then immediate, which may.
  VkPresentModeKHR presentMode = VK_PRESENT_MODE_FIFO_KHR;
  if (!vsync) {
    if (listed(VK_PRESENT_MODE_MAILBOX_KHR)) presentMode = VK_PRESENT_MODE_MAILBOX_KHR;
    else if (listed(VK_PRESENT_MODE_IMMEDIATE_KHR)) presentMode = VK_PRESENT_MODE_IMMEDIATE_KHR;
  }

  VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  info.surface = surface;
  // Asks for at least three images within the surface's limits; a maxImageCount of 0 means no
  // upper limit. A surface with minimum 2 and maximum 0 gets 3, one with minimum 2 and maximum 2
  // gets 2. The driver may still make more, hence the count query further down.
  info.minImageCount = std::max(caps.minImageCount, 3u);
  if (caps.maxImageCount != 0) info.minImageCount = std::min(info.minImageCount, caps.maxImageCount);
  info.imageFormat = chosen.format;
  info.imageColorSpace = chosen.colorSpace;
  info.imageExtent = extent;
  info.imageArrayLayers = 1;
  // TRANSFER_SRC is what lets CopyPictureToReadback copy straight from the swapchain image.
  info.imageUsage =
      VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.preTransform = (caps.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR)
                          ? VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR
                          : caps.currentTransform;
  info.compositeAlpha = (caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR)
                            ? VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR
                            : VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
  info.presentMode = presentMode;
  info.clipped = VK_TRUE;
  // Declared at function level because info.pNext keeps its address until the swapchain is
  // created.
  latency::SwapchainLatencyCreateInfoNV latencyInfo;
  latencyInfo.latencyModeEnable = VK_TRUE;
  if (reflexExt && !requestedProvider) info.pNext = &latencyInfo;

  OnSwapchainRecreated(latency);

  swapchain = VK_NULL_HANDLE;
  // The provider gets the first try. If it fails, both pointers are cleared, so the block below
  // makes the driver's swapchain in the same call and later re-creations don't try the provider
  // again until SetSwapchainProvider names it anew.
  if (activeProvider) {
    VkResult result = activeProvider->CreateSwapchain(*this, info, &swapchain);
    if (result != VK_SUCCESS || !swapchain) {
      Log("warn ", "Vulkan: the frame generation swapchain couldn't be made; the driver's instead");
      requestedProvider = activeProvider = nullptr;
      swapchain = VK_NULL_HANDLE;
    }
  }
  if (!activeProvider) {
    if (!CheckResult(vkCreateSwapchainKHR(device, &info, nullptr, &swapchain), "vkCreateSwapchainKHR")) {
      swapchain = VK_NULL_HANDLE;
      return false;
    }
  }
  swapchainExtent = extent;
  ++swapchainGeneration;

  uint32_t imageCount = 0;
  // Images have to come from whoever made the swapchain, so this follows activeProvider as it
  // stands after a possible fallback.
  if (activeProvider) {
    activeProvider->GetSwapchainImages(device, swapchain, &imageCount, nullptr);
    swapchainImages.resize(imageCount);
    activeProvider->GetSwapchainImages(device, swapchain, &imageCount, swapchainImages.data());
  } else {
    vkGetSwapchainImagesKHR(device, swapchain, &imageCount, nullptr);
    swapchainImages.resize(imageCount);
    vkGetSwapchainImagesKHR(device, swapchain, &imageCount, swapchainImages.data());
  }
  // The second query writes back how many images it really filled in. Trimming to that count keeps
  // null handles out of the loop below.
  swapchainImages.resize(imageCount);
  // the driver's requests for the new images reach the window system before anything can destroy them
  if (window) platform::SyncWindowSystem();

  // The render-finished semaphores go by swapchain image and not by frame slot. A present may
  // still be waiting on one after the slot's fence has passed; getting the same image back from
  // acquire is what shows it can be signalled again.
  for (VkImage image : swapchainImages) {
    VkImageView view = CreateImageView(image, swapchainFormat, VK_IMAGE_VIEW_TYPE_2D, 0, 1, 1);
    VkSemaphore semaphore = VK_NULL_HANDLE;
    VkSemaphoreCreateInfo semaphoreInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    VkResult result = vkCreateSemaphore(device, &semaphoreInfo, nullptr, &semaphore);
    // Both handles are stored before either is checked, so that after a failure DestroySwapchain
    // still finds and frees the one that was made.
    swapchainViews.push_back(view);
    renderFinished.push_back(semaphore);
    if (!view) return CheckResult(VK_ERROR_INITIALIZATION_FAILED, "vkCreateImageView");
    if (!CheckResult(result, "vkCreateSemaphore")) return false;
  }
  return true;
}

// The GPU must be idle: views and semaphores go at once, not through Defer. The callers in this
// file wait for the device first. Null entries and a null swapchain are skipped, so it can follow
// a failed CreateSwapchain or run twice.
void Context::DestroySwapchain() {
  for (VkImageView view : swapchainViews) {
    if (view) vkDestroyImageView(device, view, nullptr);
  }
  for (VkSemaphore semaphore : renderFinished) {
    if (semaphore) vkDestroySemaphore(device, semaphore, nullptr);
  }
  swapchainViews.clear();
  renderFinished.clear();
  swapchainImages.clear();
  if (swapchain) {
    // activeProvider must still be the one that made this swapchain. That is why BeginFrame,
    // DropSwapchainProvider and Shutdown change it only after this call.
    if (activeProvider) activeProvider->DestroySwapchain(*this, swapchain);
    else vkDestroySwapchainKHR(device, swapchain, nullptr);
  }
  swapchain = VK_NULL_HANDLE;
}

// Records the wish and marks the swapchain stale; the switch itself happens in the next presenting
// BeginFrame, where requestedProvider becomes activeProvider. Null asks for the driver's own
// swapchain.
void Context::SetSwapchainProvider(SwapchainProvider* provider) {
  if (provider == requestedProvider) return;
  requestedProvider = provider;
  outOfDate = true;
}

// Needs two graphics queues besides the main one, and the FFX library. The library is tried last,
// so it isn't loaded for this test on a device without the queues.
bool Context::CanGenerateFrames() const { return graphicsQueue1 && graphicsQueue2 && LoadFfxApi(); }

// Unlike SetSwapchainProvider this lets go at once: it waits for the GPU and destroys the
// provider's swapchain before returning. The next presenting BeginFrame then builds one from the
// driver.
void Context::DropSwapchainProvider() {
  requestedProvider = nullptr;
  if (activeProvider && swapchain) {
    vkDeviceWaitIdle(device);
    DestroySwapchain();
    activeProvider = nullptr;
    outOfDate = true;
  }
}

// Does nothing when the entry point wasn't loaded. presentId ties the markers of one frame
// together, so BeginFrame and EndFrame both use lastPresentId + 1 until the present is done.
void Context::LatencyMarker(uint32_t marker, uint64_t presentId) {
  if (!m_setLatencyMarker) return;
  latency::SetLatencyMarkerInfoNV info;
  info.presentID = presentId;
  info.marker = marker;
  reinterpret_cast<latency::SetLatencyMarkerFn>(m_setLatencyMarker)(device, swapchain, &info);
}

// Writes a named timestamp into the current frame's graphics commands. The ALL_COMMANDS stage
// makes it land once the work recorded before it has finished, so the gap between two marks covers
// what was recorded between them. A negative query number means no mark is written.
void Context::MarkGpuTime(const char* name) {
  if (!timestampPool) return;
  FrameSlot& slot = frames[currentFrame];
  const int query = NextMarkQuery(slot.timing, currentFrame, name);
  if (query >= 0)
    vkCmdWriteTimestamp2(slot.commands, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, timestampPool,
                         static_cast<uint32_t>(query));
}

// What the slot's last frame wrote; its fence has passed, so nothing here waits.
void Context::ReadSlotTimestamps(FrameSlot& slot) {
  const uint32_t index = static_cast<uint32_t>(&slot - frames);
  gpuTimes.periodNs = timestampPeriod;
  // Each slot owns two compute queries, begin and end: slot 0 has 0 and 1, slot 1 has 2 and 3. The
  // written flag is cleared afterwards, so a BeginFrame that gives up and is called again doesn't
  // read the same results twice.
  if (slot.timing.computeWritten && computeTimestampPool) {
    uint64_t values[2] = {};
    VkResult result = vkGetQueryPoolResults(device, computeTimestampPool, index * 2, 2, sizeof values, values,
                                            sizeof(uint64_t), VK_QUERY_RESULT_64_BIT);
    ReadComputeTimestamps(gpuTimes, static_cast<int>(result), values[0], values[1]);
  }
  slot.timing.computeWritten = false;
  if (slot.timing.timestampsWritten && timestampPool) {
    uint64_t values[kQueriesPerSlot] = {};
    // The two extra queries are the frame's begin and end, written by BeginFrame and EndFrame. A
    // frame with 3 marks reads 5 values. Asking for more would touch queries that were reset but
    // never written, and the call would report not ready.
    const uint32_t count = static_cast<uint32_t>(slot.timing.markCount) + 2;
    VkResult result = vkGetQueryPoolResults(device, timestampPool, index * kQueriesPerSlot, count,
                                            count * sizeof(uint64_t), values, sizeof(uint64_t),
                                            VK_QUERY_RESULT_64_BIT);
    if (ReadFrameTimestamps(gpuTimes, slot.timing, static_cast<int>(result), values)) gpuFrameMs = gpuTimes.frameMs;
  }
  slot.timing.timestampsWritten = false;
  gpuTimes.lastComputeMs = -1;  // belongs to this slot's frame only
}

// Holds a clean-up until the GPU is done with the current slot. It runs in the next BeginFrame
// that uses this slot, after the fence wait, or in Shutdown.
void Context::Defer(std::function<void()> cleanup) { frames[currentFrame].deferred.push_back(std::move(cleanup)); }

// Waits for the slot's earlier frame, tidies up after it, acquires an image if `present` is set,
// and opens the slot's command buffer. On false no commands are open, so the caller must skip
// recording and EndFrame. The slot isn't advanced either, and the next call tries the same one
// again.
bool Context::BeginFrame(bool present) {
  FrameSlot& slot = frames[currentFrame];
  vkWaitForFences(device, 1, &slot.fence, VK_TRUE, UINT64_MAX);
  ReadSlotTimestamps(slot);
  std::vector<std::function<void()>> cleanups;
  // The list is swapped out before it runs, because a clean-up may call Defer itself. Its new
  // entry then lands in the slot's empty list and waits for the next round, instead of growing the
  // vector being walked.
  cleanups.swap(slot.deferred);
  for (auto& cleanup : cleanups) cleanup();
  slot.presents = present;

  if (present) {
    if (!surface) {
      if (!window || glfwCreateWindowSurface(instance, window, nullptr, &surface) != VK_SUCCESS) {
        surface = VK_NULL_HANDLE;
        return false;
      }
      VkBool32 supported = VK_FALSE;
      vkGetPhysicalDeviceSurfaceSupportKHR(physicalDevice, graphicsFamily, surface, &supported);
      if (!supported) Log("error", "Vulkan: the GPU can't show the new window");
    }
    // A minimised window: no frame, and the swapchain stays as it is until the window has a size.
    uint32_t width, height;
    FramebufferSize(width, height);
    if (width == 0 || height == 0) return false;
    if (outOfDate || !swapchain) {
      // This slot's fence covers only its own frame. The other slot's frame may still be using the
      // old images and views, so the whole device has to be idle before they go.
      vkDeviceWaitIdle(device);
      DestroySwapchain();
      outOfDate = false;
      // The switch falls between destroying and creating: the old provider takes down its
      // swapchain and the new one makes the next. If creation leaves no swapchain, the null handle
      // brings the next call back into this block.
      activeProvider = requestedProvider;
      if (!CreateSwapchain()) return false;
    }
    VkResult result = activeProvider
                          ? activeProvider->AcquireNextImage(device, swapchain, UINT64_MAX, slot.imageAcquired, &imageIndex)
                          : vkAcquireNextImageKHR(device, swapchain, UINT64_MAX, slot.imageAcquired, VK_NULL_HANDLE,
                                                  &imageIndex);
    if (result == VK_ERROR_OUT_OF_DATE_KHR) {
      outOfDate = true;
      return false;  // the fence stays signalled, so the next frame doesn't wait
    }
    // Any other failure leaves the semaphore unsignalled: a submission waiting on it would never run.
    if (result != VK_SUCCESS && result != VK_SUBOPTIMAL_KHR) {
      CheckResult(result, "vkAcquireNextImageKHR");
      return false;
    }
    // The fence is reset only once this frame is certain to be recorded. Resetting it before one
    // of the early returns would leave it unsignalled with no submission to signal it, and the
    // next wait on this slot would never end.
    vkResetFences(device, 1, &slot.fence);
    Streamline& streamline = Streamline::Get();
    if (streamline.started) {
      streamline.Marker(1);  // simulation end
      streamline.Marker(2);  // render submit start
    }
    if (reflexExt && latency.mode != 0 && !activeProvider) {
      LatencyMarker(latency::kSimulationEnd, latency.lastPresentId + 1);
      LatencyMarker(latency::kRenderSubmitStart, latency.lastPresentId + 1);
    }
  } else {
    vkResetFences(device, 1, &slot.fence);
  }

  slot.timing.markCount = 0;
  slot.timing.serial = ++frameSerial;
  slot.computeSubmitted = false;
  vkResetCommandBuffer(slot.commands, 0);
  BeginOneTime(slot.commands);
  if (timestampPool) {
    // Queries must be reset before they can be written again, so the slot's whole range is cleared
    // ahead of the begin timestamp and any MarkGpuTime. Slot 1's range starts at kQueriesPerSlot.
    vkCmdResetQueryPool(slot.commands, timestampPool, static_cast<uint32_t>(currentFrame) * kQueriesPerSlot,
                        kQueriesPerSlot);
    vkCmdWriteTimestamp2(slot.commands, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, timestampPool,
                         static_cast<uint32_t>(currentFrame) * kQueriesPerSlot);
  }
  return true;
}

// Records the copy of the finished picture into the host-visible buffer and leaves the image ready
// to present. It expects the image in the colour attachment layout. DeliverPicture reads the
// buffer once the frame's fence has passed.
void Context::CopyPictureToReadback(VkCommandBuffer cmd) {
  // scRGB has four 16-bit floats per pixel, the other formats 32 bits in all. A 1920 by 1080
  // picture needs 8,294,400 bytes in SDR or HDR10 and 16,588,800 in scRGB.
  uint64_t bytesPerPixel = swapchainFormat == VK_FORMAT_R16G16B16A16_SFLOAT ? 8 : 4;
  uint64_t need = static_cast<uint64_t>(swapchainExtent.width) * swapchainExtent.height * bytesPerPixel;
  // The buffer grows and is otherwise kept. The old one can be destroyed at once, without Defer,
  // because DeliverPicture has already waited for the last frame that wrote to it.
  if (readback.size < need) {
    DestroyBuffer(readback);
    readback = CreateBuffer(need, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
  }
  VkImage image = swapchainImages[imageIndex];
  // Without a buffer there is no copy, but the image must still reach the present layout or it
  // couldn't be shown.
  if (!readback.buffer) {
    ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                 VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                 VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE);
    return;
  }
  ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
               VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
               VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
  // A zero row length and image height mean tightly packed rows, which is the layout the size
  // above was worked out for.
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {swapchainExtent.width, swapchainExtent.height, 1};
  vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1, &region);
  ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
               VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_2_NONE,
               VK_ACCESS_2_NONE);
}

// Waits for the frame just submitted, converts the copy to RGB and hands it to the requester.
// EndFrame calls it before moving to the next slot, since the fence is looked up through
// currentFrame. The wait stalls the CPU for the frames that carry a picture request.
void Context::DeliverPicture() {
  FrameSlot& slot = frames[currentFrame];
  // The request is cleared before it is called, so a callback that asks for another picture
  // doesn't have its new request wiped.
  PictureRequest request = std::move(pictureRequest);
  pictureRequest = nullptr;
  if (!readback.buffer) return;  // the buffer couldn't be made (logged): no picture to give
  vkWaitForFences(device, 1, &slot.fence, VK_TRUE, UINT64_MAX);
  // Makes the GPU's writes visible to the CPU on memory that isn't host-coherent.
  vmaInvalidateAllocation(allocator, readback.allocation, 0, VK_WHOLE_SIZE);
  std::vector<uint8_t> rgb = PictureToRgb(readback.mapped, swapchainFormat, hdrInUse, swapchainExtent.width,
                                          swapchainExtent.height, paperWhiteNits);
  // The pixels belong to the local vector, so the receiver must copy whatever it wants to keep.
  request(rgb.data(), swapchainExtent.width, swapchainExtent.height);
}

// Closes and submits the frame BeginFrame opened, presents it if it has an image, and moves to the
// other slot. A picture request is served by presenting frames; an off-screen frame leaves it
// pending.
void Context::EndFrame() {
  FrameSlot& slot = frames[currentFrame];
  VkCommandBuffer cmd = slot.commands;
  if (timestampPool) {
    vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, timestampPool,
                         static_cast<uint32_t>(currentFrame) * kQueriesPerSlot + 1);
    slot.timing.timestampsWritten = true;
  }

  // They live here because the submit structure points into them until vkQueueSubmit2 returns;
  // JoinComputeToSubmit may add entries and set those pointers again.
  std::vector<VkSemaphoreSubmitInfo> waits, signals;
  if (slot.presents) {
    bool picture = static_cast<bool>(pictureRequest);
    VkImage image = swapchainImages[imageIndex];
    if (picture) {
      CopyPictureToReadback(cmd);
    } else {
      ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                   VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE);
    }
    vkEndCommandBuffer(cmd);

    uint64_t presentId = latency.lastPresentId + 1;
    bool usePresentIds = presentWait && !activeProvider;
    bool reflexMarkers = usePresentIds && reflexExt && latency.mode != 0;

    VkSemaphoreSubmitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    wait.semaphore = slot.imageAcquired;
    // The image's first use in this submission may be as a colour target or in a transfer. Holding
    // back just those stages lets earlier work, such as vertex processing, start before the image
    // is available.
    wait.stageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    VkSemaphoreSubmitInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    signal.semaphore = renderFinished[imageIndex];
    signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    waits.push_back(wait);
    signals.push_back(signal);
    VkCommandBufferSubmitInfo commandInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    commandInfo.commandBuffer = cmd;
    VkSubmitInfo2 submit{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    submit.waitSemaphoreInfoCount = 1;
    submit.pWaitSemaphoreInfos = waits.data();
    submit.commandBufferInfoCount = 1;
    submit.pCommandBufferInfos = &commandInfo;
    submit.signalSemaphoreInfoCount = 1;
    submit.pSignalSemaphoreInfos = signals.data();
    latency::LatencySubmissionPresentIdNV latencySubmit;
    if (reflexMarkers) {
      latencySubmit.presentID = presentId;
      submit.pNext = &latencySubmit;
      LatencyMarker(latency::kRenderSubmitEnd, presentId);
    }
    JoinComputeToSubmit(submit, waits, signals);
    CheckResult(vkQueueSubmit2(graphicsQueue, 1, &submit, slot.fence), "vkQueueSubmit2");

    VkPresentInfoKHR presentInfo{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    presentInfo.waitSemaphoreCount = 1;
    presentInfo.pWaitSemaphores = &renderFinished[imageIndex];
    presentInfo.swapchainCount = 1;
    presentInfo.pSwapchains = &swapchain;
    presentInfo.pImageIndices = &imageIndex;
    VkPresentIdKHR presentIdInfo{VK_STRUCTURE_TYPE_PRESENT_ID_KHR};
    // presentIdInfo and presentId stay in scope until the present call below, since presentInfo
    // holds pointers to them.
    if (usePresentIds) {
      presentIdInfo.swapchainCount = 1;
      presentIdInfo.pPresentIds = &presentId;
      presentInfo.pNext = &presentIdInfo;
    }
    if (antiLag && latency.mode != 0 && !activeProvider && swapchain) {
      latency::AntiLagPresentationInfoAMD presentation;
      presentation.frameIndex = presentId;
      latency::AntiLagDataAMD data;
      data.maxFPS = static_cast<uint32_t>(latency.fpsLimit);
      data.pPresentationInfo = &presentation;
      reinterpret_cast<latency::AntiLagUpdateFn>(m_antiLagUpdate)(device, &data);
    }
    if (reflexMarkers) LatencyMarker(latency::kPresentStart, presentId);
    Streamline& streamline = Streamline::Get();
    if (streamline.started) {
      streamline.Marker(3);  // render submit end
      streamline.Marker(4);  // present start
    }
    VkResult result = activeProvider ? activeProvider->QueuePresent(graphicsQueue, presentInfo)
                                     : vkQueuePresentKHR(graphicsQueue, &presentInfo);
    if (streamline.started) streamline.Marker(5);  // present end
    // The image has been dealt with either way; the swapchain is rebuilt in the next presenting
    // BeginFrame.
    if (result == VK_ERROR_OUT_OF_DATE_KHR || result == VK_SUBOPTIMAL_KHR) outOfDate = true;
    if (usePresentIds) {
      if (reflexMarkers) LatencyMarker(latency::kPresentEnd, presentId);
      // Advanced after the last marker, so every marker of this frame carries the same number.
      // Present ids on one swapchain must keep rising.
      latency.lastPresentId = presentId;
    }
    if (picture) DeliverPicture();
    currentFrame = (currentFrame + 1) % 2;
    ++presentedFrames;
    if (presentedFrames == 1 && shadersCompiled > 0 && !m_shaderLineLogged) {
      m_shaderLineLogged = true;
      Log("info ", "Vulkan: %d shaders compiled in %.0f ms (GLSL to SPIR-V, at startup)", shadersCompiled,
          shaderCompileMs);
    }
    // The equality test makes this a single save part-way through the run; Shutdown saves again at
    // the end.
    if (presentedFrames == kPipelineCacheSaveFrame && pipelineCacheFile && pipelineCacheDriver) {
      pipelineCacheFile->Save(*pipelineCacheDriver, true);
    }
    return;
  }

  // An off-screen frame has no image to wait for and no present to signal. Its semaphores, if any,
  // come from the async compute join.
  vkEndCommandBuffer(cmd);
  VkCommandBufferSubmitInfo commandInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
  commandInfo.commandBuffer = cmd;
  VkSubmitInfo2 submit{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  submit.commandBufferInfoCount = 1;
  submit.pCommandBufferInfos = &commandInfo;
  JoinComputeToSubmit(submit, waits, signals);
  CheckResult(vkQueueSubmit2(graphicsQueue, 1, &submit, slot.fence), "vkQueueSubmit2");
  currentFrame = (currentFrame + 1) % 2;
}

// Sends off the graphics commands so far together with the recorded compute work, so the two can
// overlap, and returns the buffer to go on with. The caller must drop its old handle, set its
// state again, and not be inside a render pass. With no compute being recorded it returns the same
// buffer unsplit.
VkCommandBuffer Context::FlushCommands() {
  FrameSlot& slot = frames[currentFrame];
  if (!slot.computeRecording) return slot.commands;
  vkEndCommandBuffer(slot.commands);
  VkCommandBufferSubmitInfo commandInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
  commandInfo.commandBuffer = slot.commands;
  VkSubmitInfo2 submit{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  submit.commandBufferInfoCount = 1;
  submit.pCommandBufferInfos = &commandInfo;
  // No fence is given: the frame's last submission to this queue carries it, and that fence also
  // covers earlier submissions. This part doesn't wait for the acquired image either, so it
  // mustn't touch the swapchain image.
  CheckResult(vkQueueSubmit2(graphicsQueue, 1, &submit, VK_NULL_HANDLE), "vkQueueSubmit2");
  SubmitCompute();
  // The buffer just submitted is still pending and can't be reset, so recording moves to the
  // spare. One spare is enough, because ComputeCommands gives out no second compute buffer in the
  // same frame and so a second flush doesn't split.
  std::swap(slot.commands, slot.spareCommands);
  vkResetCommandBuffer(slot.commands, 0);
  BeginOneTime(slot.commands);
  return slot.commands;
}

// Opens the slot's compute buffer on the first call and returns the same one until it is
// submitted. Null means there is no async compute, or this frame's batch has already gone, and the
// caller must allow for that.
VkCommandBuffer Context::ComputeCommands() {
  FrameSlot& slot = frames[currentFrame];
  if (!asyncCompute || slot.computeSubmitted) return VK_NULL_HANDLE;
  if (slot.computeRecording) return slot.computeCommands;
  vkResetCommandBuffer(slot.computeCommands, 0);
  BeginOneTime(slot.computeCommands);
  if (computeTimestampPool) {
    uint32_t first = static_cast<uint32_t>(currentFrame) * 2;
    vkCmdResetQueryPool(slot.computeCommands, computeTimestampPool, first, 2);
    vkCmdWriteTimestamp2(slot.computeCommands, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, computeTimestampPool, first);
  }
  slot.computeRecording = true;
  return slot.computeCommands;
}

// Closes and submits the compute batch, if one is open. Both FlushCommands and JoinComputeToSubmit
// call it; the recording flag makes the second call do nothing.
void Context::SubmitCompute() {
  FrameSlot& slot = frames[currentFrame];
  if (!slot.computeRecording) return;
  slot.computeRecording = false;
  slot.computeSubmitted = true;
  if (computeTimestampPool) {
    vkCmdWriteTimestamp2(slot.computeCommands, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, computeTimestampPool,
                         static_cast<uint32_t>(currentFrame) * 2 + 1);
    slot.timing.computeWritten = true;
  }
  vkEndCommandBuffer(slot.computeCommands);
  // Timeline values must rise with each signal. If the graphics timeline stands at 7 and compute
  // at 4, this batch waits for graphics 7 and signals compute 5; the frame's closing graphics
  // submission then waits for compute 5 and signals graphics 8.
  ++computeTimelineValue;
  VkSemaphoreSubmitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
  wait.semaphore = graphicsTimeline;
  // This is the value signalled by the last completed EndFrame submission. The part sent by
  // FlushCommands signals no timeline value, so the compute work isn't ordered after it and
  // mustn't depend on its results.
  wait.value = graphicsTimelineValue;
  wait.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  VkSemaphoreSubmitInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
  signal.semaphore = computeTimeline;
  signal.value = computeTimelineValue;
  signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  VkCommandBufferSubmitInfo commandInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
  commandInfo.commandBuffer = slot.computeCommands;
  VkSubmitInfo2 submit{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  submit.waitSemaphoreInfoCount = 1;
  submit.pWaitSemaphoreInfos = &wait;
  submit.commandBufferInfoCount = 1;
  submit.pCommandBufferInfos = &commandInfo;
  submit.signalSemaphoreInfoCount = 1;
  submit.pSignalSemaphoreInfos = &signal;
  // No fence here: the frame's final graphics submission waits for this batch, so the slot's fence
  // can't pass before it is done. That is what allows the compute buffer to be reset and its
  // timestamps read in the slot's next turn.
  CheckResult(vkQueueSubmit2(computeQueue, 1, &submit, VK_NULL_HANDLE), "vkQueueSubmit2");
  slot.computeWaitValue = computeTimelineValue;
}

// Ties the frame's closing graphics submission to async compute: it sends any batch still open,
// waits for it, and signals the graphics timeline. The vectors must outlive the submit call.
// Without async compute the submission is left as it was.
void Context::JoinComputeToSubmit(VkSubmitInfo2& submit, std::vector<VkSemaphoreSubmitInfo>& waits,
                                  std::vector<VkSemaphoreSubmitInfo>& signals) {
  if (!asyncCompute) return;
  SubmitCompute();
  FrameSlot& slot = frames[currentFrame];
  waits.assign(submit.pWaitSemaphoreInfos, submit.pWaitSemaphoreInfos + submit.waitSemaphoreInfoCount);
  signals.assign(submit.pSignalSemaphoreInfos, submit.pSignalSemaphoreInfos + submit.signalSemaphoreInfoCount);
  // Zero means this frame sent no compute. It is cleared after use so that the slot's next frame
  // doesn't wait on an old value.
  if (slot.computeWaitValue) {
    VkSemaphoreSubmitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    wait.semaphore = computeTimeline;
    wait.value = slot.computeWaitValue;
    wait.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    waits.push_back(wait);
    slot.computeWaitValue = 0;
  }
  // Signalled even in a frame without compute, so a later batch can wait for the newest graphics
  // work.
  ++graphicsTimelineValue;
  VkSemaphoreSubmitInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
  signal.semaphore = graphicsTimeline;
  signal.value = graphicsTimelineValue;
  signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  signals.push_back(signal);
  // Counts and pointers are set after the last push_back, which may have moved the vectors'
  // storage.
  submit.waitSemaphoreInfoCount = static_cast<uint32_t>(waits.size());
  submit.pWaitSemaphoreInfos = waits.data();
  submit.signalSemaphoreInfoCount = static_cast<uint32_t>(signals.size());
  submit.pSignalSemaphoreInfos = signals.data();
}

// Takes everything down in reverse order of dependence: what the slots and pools hold, the
// swapchain, the allocator, the device, the surface, then the instance. Handles are nulled on the
// way, so a second call takes the short branch and finds nothing to destroy.
void Context::Shutdown() {
  if (!device) {
    // A start that failed before its device: the retry makes its own instance.
    Streamline::Get().Shutdown();
    if (surface) vkDestroySurfaceKHR(instance, surface, nullptr);
    if (messenger) vkDestroyDebugUtilsMessengerEXT(instance, messenger, nullptr);
    if (instance) vkDestroyInstance(instance, nullptr);
    surface = VK_NULL_HANDLE;
    messenger = VK_NULL_HANDLE;
    instance = VK_NULL_HANDLE;
    return;
  }
  vkDeviceWaitIdle(device);
  // The cache is saved while the device and the VkPipelineCache still exist; both are destroyed
  // further down.
  if (pipelineCacheFile && pipelineCacheDriver) pipelineCacheFile->Save(*pipelineCacheDriver, false);
  pipelineCacheFile.reset();
  pipelineCacheDriver.reset();
  if (pipelineCache) vkDestroyPipelineCache(device, pipelineCache, nullptr);
  pipelineCache = VK_NULL_HANDLE;

  for (FrameSlot& slot : frames) {
    // With the device idle both slots' clean-ups can run now. They have to come before the
    // allocator and device go, since they may free buffers and images.
    std::vector<std::function<void()>> cleanups;
    cleanups.swap(slot.deferred);
    for (auto& cleanup : cleanups) cleanup();
    // Destroying a pool also frees the command buffers allocated from it, so those aren't freed
    // one by one.
    if (slot.pool) vkDestroyCommandPool(device, slot.pool, nullptr);
    if (slot.computePool) vkDestroyCommandPool(device, slot.computePool, nullptr);
    if (slot.fence) vkDestroyFence(device, slot.fence, nullptr);
    if (slot.imageAcquired) vkDestroySemaphore(device, slot.imageAcquired, nullptr);
    slot = FrameSlot{};
  }
  DestroyBuffer(readback);
  if (timestampPool) vkDestroyQueryPool(device, timestampPool, nullptr);
  if (computeTimestampPool) vkDestroyQueryPool(device, computeTimestampPool, nullptr);
  if (reflexSemaphore) vkDestroySemaphore(device, reflexSemaphore, nullptr);
  if (graphicsTimeline) vkDestroySemaphore(device, graphicsTimeline, nullptr);
  if (computeTimeline) vkDestroySemaphore(device, computeTimeline, nullptr);
  if (immediatePool) vkDestroyCommandPool(device, immediatePool, nullptr);
  if (immediateFence) vkDestroyFence(device, immediateFence, nullptr);
  timestampPool = computeTimestampPool = VK_NULL_HANDLE;
  reflexSemaphore = graphicsTimeline = computeTimeline = VK_NULL_HANDLE;
  immediatePool = VK_NULL_HANDLE;
  immediateFence = VK_NULL_HANDLE;
  // activeProvider is cleared after this call, as the provider must destroy the swapchain it made.
  DestroySwapchain();
  activeProvider = requestedProvider = nullptr;

  // VMA needs its allocations freed before the allocator is destroyed, and the allocator destroyed
  // before the device; the read-back buffer has already gone above.
  vmaDestroyAllocator(allocator);
  allocator = nullptr;
  UninstallVulkan13Fallbacks();
  vkDestroyDevice(device, nullptr);
  device = VK_NULL_HANDLE;
  graphicsQueue = graphicsQueue1 = graphicsQueue2 = computeQueue = VK_NULL_HANDLE;
  // A surface may be destroyed only after its swapchains, and before the instance it was made
  // from.
  if (surface) vkDestroySurfaceKHR(instance, surface, nullptr);
  if (messenger) vkDestroyDebugUtilsMessengerEXT(instance, messenger, nullptr);
  vkDestroyInstance(instance, nullptr);
  surface = VK_NULL_HANDLE;
  messenger = VK_NULL_HANDLE;
  instance = VK_NULL_HANDLE;
  physicalDevice = VK_NULL_HANDLE;
  Streamline::Get().Shutdown();
  if (m_glslangInitialised) glslang::FinalizeProcess();
  m_glslangInitialised = false;
  // A later start begins again at slot 0, with no rebuild pending from the old swapchain.
  currentFrame = 0;
  outOfDate = false;
}

}  // namespace qs::vk
