// Swapchains: the formats offered for the session's API, images allocated on the app's Vulkan
// device (left in the colour-attachment or depth layout, as OpenXR hands them out) or as textures
// in its GL context, the acquire/wait/release cycle, and reading an image back for the picture.
#include "Runtime.h"

#include <cstring>

namespace xrt {
namespace {

// Gives the app its swapchain images, in Vulkan or OpenGL according to the session, and reads them
// back as RGBA bytes. CreateSwapchain checks the format against OfferedFormats and has MakeImages
// fill a chain, whose address is the app's handle while the Runtime owns the object. Acquire and
// release move the chain's two indices, and ReadImage takes the image last released. Vulkan work
// that needs the GPU goes through Submit, which returns when the queue is idle. FreeImages must
// run before a chain is dropped, and while its device or GL context is still there.
constexpr uint32_t kImages = 3;
constexpr int64_t kGlSrgb8Alpha8 = 0x8C43, kGlRgba8 = 0x8058;

// Looks up Vulkan functions by name through the app's own gipa. The template type must be the one
// that belongs to the name, since nothing checks the cast. Each user makes its own short-lived Vk,
// so a cached pointer doesn't outlive the session's device.
struct Vk {
  PFN_vkGetDeviceProcAddr gdpa = nullptr;
  template <typename F>
  F Device(const char* name) {
    // Fetched on first use and kept for this object; device functions then come straight from the
    // session's device.
    if (!gdpa) gdpa = reinterpret_cast<PFN_vkGetDeviceProcAddr>(R().gipa(R().vkInstance, "vkGetDeviceProcAddr"));
    return reinterpret_cast<F>(gdpa(R().vkDevice, name));
  }
  template <typename F>
  F Instance(const char* name) {
    return reinterpret_cast<F>(R().gipa(R().vkInstance, name));
  }
};

// These are Vulkan's numbers. The two GL formats above lie far outside them, so a GL session may
// pass its formats through here and be told they are not depth.
bool IsDepth(int64_t format) {
  return format == VK_FORMAT_D16_UNORM || format == VK_FORMAT_D32_SFLOAT || format == VK_FORMAT_D24_UNORM_S8_UINT ||
         format == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

uint32_t MemoryType(Vk& vk, uint32_t bits, VkMemoryPropertyFlags wanted) {
  VkPhysicalDeviceMemoryProperties props;
  vk.Instance<PFN_vkGetPhysicalDeviceMemoryProperties>("vkGetPhysicalDeviceMemoryProperties")(R().vkPhysical, &props);
  for (uint32_t i = 0; i < props.memoryTypeCount; ++i)
    if ((bits & (1u << i)) && (props.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
  return 0;
}

// Records and runs one command buffer on the app's queue, waiting for it.
template <typename F>
bool Submit(Vk& vk, F record) {
  Runtime& r = R();
  VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  poolInfo.queueFamilyIndex = r.vkQueueFamily;
  VkCommandPool pool;
  if (vk.Device<PFN_vkCreateCommandPool>("vkCreateCommandPool")(r.vkDevice, &poolInfo, nullptr, &pool) != VK_SUCCESS)
    return false;
  VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  alloc.commandPool = pool;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  VkCommandBuffer cmd;
  vk.Device<PFN_vkAllocateCommandBuffers>("vkAllocateCommandBuffers")(r.vkDevice, &alloc, &cmd);
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  // The buffer is run once and then goes with its pool.
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vk.Device<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer")(cmd, &begin);
  record(cmd);
  vk.Device<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(cmd);
  VkQueue queue;
  vk.Device<PFN_vkGetDeviceQueue>("vkGetDeviceQueue")(r.vkDevice, r.vkQueueFamily, r.vkQueueIndex, &queue);
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd;
  // Waiting for the whole queue also waits for whatever the app submitted to it earlier, so its
  // drawing is finished before the caller looks at the result. A failed submit skips the wait.
  bool ok = vk.Device<PFN_vkQueueSubmit>("vkQueueSubmit")(queue, 1, &submit, VK_NULL_HANDLE) == VK_SUCCESS &&
            vk.Device<PFN_vkQueueWaitIdle>("vkQueueWaitIdle")(queue) == VK_SUCCESS;
  // Destroying the pool frees its command buffer too, which is allowed only once the GPU is done
  // with it; hence after the wait.
  vk.Device<PFN_vkDestroyCommandPool>("vkDestroyCommandPool")(r.vkDevice, pool, nullptr);
  return ok;
}

// The layout in which the app receives an image and has to give it back. ReadVulkan counts on the
// colour one when it starts its copy.
VkImageLayout HandedLayout(int64_t format) {
  return IsDepth(format) ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
}

VkImageAspectFlags Aspect(int64_t format) {
  // A barrier on a combined format has to name both aspects, unless the device has separate depth
  // and stencil layouts turned on.
  if (format == VK_FORMAT_D24_UNORM_S8_UINT || format == VK_FORMAT_D32_SFLOAT_S8_UINT)
    return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
  return IsDepth(format) ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
}

// Creates the images, backs each with memory of its own and moves them all to the layout the app
// expects. Handles go into the chain as soon as they exist, so when this returns false halfway,
// the caller can pass the partly filled chain to FreeImages.
bool MakeVulkanImages(SwapchainImages& chain, const XrSwapchainCreateInfo& info) {
  Vk vk;
  Runtime& r = R();
  VkImageCreateInfo image{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  // Lets the app make views in a related format, such as a UNORM view of an sRGB image.
  image.flags = (info.usageFlags & XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT) ? VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT : 0;
  image.imageType = VK_IMAGE_TYPE_2D;
  image.format = static_cast<VkFormat>(info.format);
  image.extent = {info.width, info.height, 1};
  image.mipLevels = 1;
  image.arrayLayers = info.arraySize;
  image.samples = VK_SAMPLE_COUNT_1_BIT;
  image.tiling = VK_IMAGE_TILING_OPTIMAL;
  // Only the uses the app asked for are turned on, apart from the copy source added below for
  // colour images.
  VkImageUsageFlags usage = 0;
  if (info.usageFlags & XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT) usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  if (info.usageFlags & XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT)
    usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
  if (info.usageFlags & XR_SWAPCHAIN_USAGE_SAMPLED_BIT) usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
  if (info.usageFlags & XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT) usage |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if (!IsDepth(info.format)) usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;  // the compositor reads the eyes back
  image.usage = usage;
  image.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  for (uint32_t i = 0; i < kImages; ++i) {
    VkImage handle;
    if (vk.Device<PFN_vkCreateImage>("vkCreateImage")(r.vkDevice, &image, nullptr, &handle) != VK_SUCCESS) return false;
    chain.images.push_back(handle);
    VkMemoryRequirements req;
    vk.Device<PFN_vkGetImageMemoryRequirements>("vkGetImageMemoryRequirements")(r.vkDevice, handle, &req);
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = MemoryType(vk, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    VkDeviceMemory memory;
    if (vk.Device<PFN_vkAllocateMemory>("vkAllocateMemory")(r.vkDevice, &alloc, nullptr, &memory) != VK_SUCCESS)
      return false;
    chain.memory.push_back(memory);
    // Each image starts at offset 0 of its own allocation, so no alignment has to be worked out.
    vk.Device<PFN_vkBindImageMemory>("vkBindImageMemory")(r.vkDevice, handle, memory, 0);
  }
  return Submit(vk, [&](VkCommandBuffer cmd) {
    for (VkImage handle : chain.images) {
      VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
      // Coming from UNDEFINED throws the contents away, which costs nothing here because nothing
      // has been drawn yet.
      barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
      barrier.newLayout = HandedLayout(info.format);
      barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.image = handle;
      // The range covers every array layer; one left out would still be in the undefined layout
      // when the app drew to it.
      barrier.subresourceRange = {Aspect(info.format), 0, 1, 0, info.arraySize};
      // No access needs naming, as Submit waits for the queue and the app can't touch the images
      // before then.
      barrier.dstAccessMask = 0;
      vk.Device<PFN_vkCmdPipelineBarrier>("vkCmdPipelineBarrier")(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                                                  VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr,
                                                                  0, nullptr, 1, &barrier);
    }
  });
}

// Copies one array layer of the last released image into a host-visible buffer and from there into
// rgba. The caller must have checked that an image was released and that the layer exists, because
// the index is used as it is.
bool ReadVulkan(const SwapchainImages& chain, uint32_t layer, std::vector<uint8_t>& rgba) {
  Vk vk;
  Runtime& r = R();
  VkImage image = chain.images[chain.lastReleased];
  // Four bytes for each pixel: 256 by 256 comes to 262,144. The width is widened first so that the
  // multiplication runs in 64 bits.
  const VkDeviceSize size = static_cast<VkDeviceSize>(chain.width) * chain.height * 4;
  VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bufferInfo.size = size;
  bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  VkBuffer buffer;
  if (vk.Device<PFN_vkCreateBuffer>("vkCreateBuffer")(r.vkDevice, &bufferInfo, nullptr, &buffer) != VK_SUCCESS)
    return false;
  VkMemoryRequirements req;
  vk.Device<PFN_vkGetBufferMemoryRequirements>("vkGetBufferMemoryRequirements")(r.vkDevice, buffer, &req);
  VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  alloc.allocationSize = req.size;
  // Host-visible memory can be mapped, and coherent memory shows the GPU's writes without an
  // explicit invalidate before reading.
  alloc.memoryTypeIndex = MemoryType(vk, req.memoryTypeBits,
                                     VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  VkDeviceMemory memory;
  vk.Device<PFN_vkAllocateMemory>("vkAllocateMemory")(r.vkDevice, &alloc, nullptr, &memory);
  vk.Device<PFN_vkBindBufferMemory>("vkBindBufferMemory")(r.vkDevice, buffer, memory, 0);
  auto barrier = [&](VkCommandBuffer cmd, VkImageLayout from, VkImageLayout to, VkAccessFlags src, VkAccessFlags dst) {
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.oldLayout = from;
    b.newLayout = to;
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    // All layers change layout although only one is copied, so the image is never left with its
    // layers in different layouts.
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, chain.arraySize};
    vk.Device<PFN_vkCmdPipelineBarrier>("vkCmdPipelineBarrier")(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                                                VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                                                                nullptr, 1, &b);
  };
  bool ok = Submit(vk, [&](VkCommandBuffer cmd) {
    // Makes the app's colour writes available to the copy before it reads them.
    barrier(cmd, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    // The zeroed row length and image height mean tightly packed rows, which is what the buffer's
    // size was worked out for.
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, layer, 1};
    copy.imageExtent = {static_cast<uint32_t>(chain.width), static_cast<uint32_t>(chain.height), 1};
    vk.Device<PFN_vkCmdCopyImageToBuffer>("vkCmdCopyImageToBuffer")(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                                                    buffer, 1, &copy);
    // The image goes back to the layout it was handed out in, since the app will acquire it again
    // and expects to find it so.
    barrier(cmd, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
            VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
  });
  if (ok) {
    void* mapped = nullptr;
    vk.Device<PFN_vkMapMemory>("vkMapMemory")(r.vkDevice, memory, 0, size, 0, &mapped);
    // The bytes must be copied out before the unmap, after which the mapped pointer is no longer
    // valid.
    rgba.assign(static_cast<uint8_t*>(mapped), static_cast<uint8_t*>(mapped) + size);
    vk.Device<PFN_vkUnmapMemory>("vkUnmapMemory")(r.vkDevice, memory);
    // The copy keeps the image's own byte order, while callers want red first. A BGRA pixel stored
    // as (10, 20, 30, 255) becomes (30, 20, 10, 255); sRGB values stay encoded as they are.
    if (chain.format == VK_FORMAT_B8G8R8A8_SRGB || chain.format == VK_FORMAT_B8G8R8A8_UNORM)
      for (size_t i = 0; i < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
  }
  // Submit has already waited for the copy, so nothing on the GPU still uses the buffer.
  vk.Device<PFN_vkDestroyBuffer>("vkDestroyBuffer")(r.vkDevice, buffer, nullptr);
  vk.Device<PFN_vkFreeMemory>("vkFreeMemory")(r.vkDevice, memory, nullptr);
  return ok;
}

XRAPI_ATTR XrResult XRAPI_CALL EnumerateSwapchainFormats(XrSession, uint32_t capacity, uint32_t* count,
                                                         int64_t* formats) {
  if (Fails("xrEnumerateSwapchainFormats")) return XR_ERROR_RUNTIME_FAILURE;
  std::vector<int64_t> offered = OfferedFormats();
  *count = static_cast<uint32_t>(offered.size());
  // A capacity of 0 asks only how many formats there are; one that is too small writes none of
  // them.
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < offered.size()) return XR_ERROR_SIZE_INSUFFICIENT;
  std::copy(offered.begin(), offered.end(), formats);
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL CreateSwapchain(XrSession, const XrSwapchainCreateInfo* info, XrSwapchain* out) {
  // Recorded before any check, so a swapchain that is refused still shows up as asked for.
  Record("xrCreateSwapchain", {{"width", info->width}, {"height", info->height}, {"array", info->arraySize},
                               {"format", info->format}});
  if (Fails("xrCreateSwapchain")) return XR_ERROR_RUNTIME_FAILURE;
  // These two failures let a script refuse one kind of swapchain and allow the rest. The size or
  // format is tested first, so Fails hears the name only for a swapchain of that kind; the panel
  // is known by being exactly 1280 by 720.
  if (IsDepth(info->format) && Fails("depth_swapchain")) return XR_ERROR_RUNTIME_FAILURE;
  if (info->width == 1280 && info->height == 720 && Fails("panel_swapchain")) return XR_ERROR_RUNTIME_FAILURE;
  std::vector<int64_t> offered = OfferedFormats();
  if (std::find(offered.begin(), offered.end(), info->format) == offered.end())
    return XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED;
  auto chain = std::make_unique<SwapchainImages>();
  if (!MakeImages(*chain, *info)) {
    // The chain isn't in the Runtime's list yet, so ResetSession wouldn't find it and whatever was
    // made has to be freed here.
    FreeImages(*chain);
    return XR_ERROR_RUNTIME_FAILURE;
  }
  *out = reinterpret_cast<XrSwapchain>(chain.get());
  R().swapchains.push_back(std::move(chain));
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL DestroySwapchain(XrSwapchain swapchain) {
  auto& chains = R().swapchains;
  for (auto it = chains.begin(); it != chains.end(); ++it) {
    if (reinterpret_cast<XrSwapchain>(it->get()) == swapchain) {
      // Comes before the erase, which deletes the object that holds the image handles.
      FreeImages(**it);
      chains.erase(it);
      return XR_SUCCESS;
    }
  }
  return XR_ERROR_HANDLE_INVALID;
}

XRAPI_ATTR XrResult XRAPI_CALL EnumerateSwapchainImages(XrSwapchain swapchain, uint32_t capacity, uint32_t* count,
                                                        XrSwapchainImageBaseHeader* images) {
  auto* chain = reinterpret_cast<SwapchainImages*>(swapchain);
  *count = kImages;
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < kImages) return XR_ERROR_SIZE_INSUFFICIENT;
  for (uint32_t i = 0; i < kImages; ++i) {
    // The app's array has elements of its API's struct, so the base pointer is cast before
    // indexing; stepping by the base header's size would land inside the first element.
    if (chain->vulkan) reinterpret_cast<XrSwapchainImageVulkan2KHR*>(images)[i].image = chain->images[i];
    else reinterpret_cast<XrSwapchainImageOpenGLKHR*>(images)[i].image = chain->textures[i];
  }
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL AcquireSwapchainImage(XrSwapchain swapchain, const XrSwapchainImageAcquireInfo*,
                                                     uint32_t* index) {
  auto* chain = reinterpret_cast<SwapchainImages*>(swapchain);
  *index = chain->next;
  // Images go out in a fixed round: 0, 1, 2, then 0 again.
  chain->next = (chain->next + 1) % kImages;
  return XR_SUCCESS;
}

// There is nothing to wait for: the runtime reads an image only inside a call, and that call
// doesn't return until the read is done.
XRAPI_ATTR XrResult XRAPI_CALL WaitSwapchainImage(XrSwapchain, const XrSwapchainImageWaitInfo*) { return XR_SUCCESS; }

XRAPI_ATTR XrResult XRAPI_CALL ReleaseSwapchainImage(XrSwapchain swapchain, const XrSwapchainImageReleaseInfo*) {
  auto* chain = reinterpret_cast<SwapchainImages*>(swapchain);
  // The image released is the one acquired last, just behind next, so the app is to hold one image
  // at a time. After image 2 is acquired next is 0, and (0 + 3 - 1) % 3 gives 2. Adding kImages
  // first keeps the unsigned value from wrapping below zero, which would give 0 instead.
  chain->lastReleased = static_cast<int32_t>((chain->next + kImages - 1) % kImages);
  return XR_SUCCESS;
}

}  // namespace

// Lists formats with sRGB first, as OpenXR has runtimes put the preferred ones at the front. Both
// enumeration and creation ask here, so the app can't be offered one list and checked against
// another.
std::vector<int64_t> OfferedFormats() {
  const json& config = R().config;
  std::vector<int64_t> formats;
  // A configured list is taken as it stands, for either API and without asking the device; an
  // empty one means that no swapchain can be created.
  if (config.contains("formats")) {
    for (auto& f : config["formats"]) formats.push_back(f.get<int64_t>());
    return formats;
  }
  if (!R().sessionVulkan) return {kGlSrgb8Alpha8, kGlRgba8};
  Vk vk;
  auto props = vk.Instance<PFN_vkGetPhysicalDeviceFormatProperties>("vkGetPhysicalDeviceFormatProperties");
  for (VkFormat f : {VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_R8G8B8A8_UNORM,
                     VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_D24_UNORM_S8_UINT,
                     VK_FORMAT_D32_SFLOAT, VK_FORMAT_D16_UNORM}) {
    VkFormatProperties p{};
    props(R().vkPhysical, f, &p);
    const VkFormatFeatureFlags need =
        IsDepth(f) ? VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;
    // Optimal tiling is what MakeVulkanImages uses, so those are the features to test. A format
    // stays if the device can render to it as colour or depth, whichever it is.
    if (p.optimalTilingFeatures & need) formats.push_back(f);
  }
  return formats;
}

bool MakeImages(SwapchainImages& chain, const XrSwapchainCreateInfo& info) {
  chain.width = static_cast<int32_t>(info.width);
  chain.height = static_cast<int32_t>(info.height);
  chain.arraySize = info.arraySize;
  chain.format = info.format;
  // Set before anything is allocated, because FreeImages and ReadImage go by the chain's own flag
  // to tell the two APIs apart.
  chain.vulkan = R().sessionVulkan;
  if (chain.vulkan) return MakeVulkanImages(chain, info);
  chain.textures.resize(kImages);
  glGenTextures(kImages, chain.textures.data());
  for (GLuint texture : chain.textures) {
    glBindTexture(GL_TEXTURE_2D, texture);
    // The null pointer reserves storage without uploading pixels, so the contents are undefined
    // until the app draws.
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(info.format), chain.width, chain.height, 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, nullptr);
    // GL's default minifying filter expects mipmaps. With a single level the texture would be
    // incomplete and couldn't be sampled properly.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  return glGetError() == GL_NO_ERROR;
}

// Releases whatever the chain holds, be it complete, half made or empty. The lists are cleared at
// the end, so a second call finds nothing to free.
void FreeImages(SwapchainImages& chain) {
  if (chain.vulkan && R().vkDevice) {
    Vk vk;
    // The app may have submitted commands that still use these images, and they mustn't be
    // destroyed until the device has finished.
    if (auto wait = vk.Device<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")) wait(R().vkDevice);
    // Images go before the memory they are bound to.
    for (VkImage image : chain.images) vk.Device<PFN_vkDestroyImage>("vkDestroyImage")(R().vkDevice, image, nullptr);
    for (VkDeviceMemory memory : chain.memory)
      vk.Device<PFN_vkFreeMemory>("vkFreeMemory")(R().vkDevice, memory, nullptr);
  }
  // A Vulkan chain has no textures, so a session without a GL context doesn't reach this call.
  if (!chain.textures.empty()) glDeleteTextures(static_cast<GLsizei>(chain.textures.size()), chain.textures.data());
  chain.images.clear();
  chain.memory.clear();
  chain.textures.clear();
}

// Gives the last released image as tightly packed RGBA bytes, top row first. A negative
// lastReleased or a layer past the end returns false and leaves rgba untouched, and both picture
// writers then skip their file.
bool ReadImage(const SwapchainImages& chain, uint32_t layer, std::vector<uint8_t>& rgba) {
  if (chain.lastReleased < 0 || layer >= chain.arraySize) return false;
  // Vulkan's rows already come top first, so this path returns before the flip below.
  if (chain.vulkan) return ReadVulkan(chain, layer, rgba);
  rgba.resize(static_cast<size_t>(chain.width) * chain.height * 4);
  glBindTexture(GL_TEXTURE_2D, chain.textures[chain.lastReleased]);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  // GL's rows run bottom-up; the picture is top row first.
  const size_t row = static_cast<size_t>(chain.width) * 4;
  // Stopping at half the height swaps each pair once; going on to the end would swap them all
  // back. With 5 rows, 0 trades with 4 and 1 with 3, and the middle row stays.
  for (int32_t y = 0; y < chain.height / 2; ++y)
    std::swap_ranges(rgba.begin() + y * row, rgba.begin() + (y + 1) * row, rgba.begin() + (chain.height - 1 - y) * row);
  return true;
}

// Works as LookupSession does, for the swapchain calls: an exact match gives a pointer to be cast
// back to its real signature, anything else nullptr.
PFN_xrVoidFunction LookupSwapchain(const char* name) {
  struct Entry {
    const char* name;
    PFN_xrVoidFunction fn;
  };
#define XRT_ENTRY(n, f) {n, reinterpret_cast<PFN_xrVoidFunction>(f)}
  static const Entry kEntries[] = {
      XRT_ENTRY("xrEnumerateSwapchainFormats", EnumerateSwapchainFormats),
      XRT_ENTRY("xrCreateSwapchain", CreateSwapchain),
      XRT_ENTRY("xrDestroySwapchain", DestroySwapchain),
      XRT_ENTRY("xrEnumerateSwapchainImages", EnumerateSwapchainImages),
      XRT_ENTRY("xrAcquireSwapchainImage", AcquireSwapchainImage),
      XRT_ENTRY("xrWaitSwapchainImage", WaitSwapchainImage),
      XRT_ENTRY("xrReleaseSwapchainImage", ReleaseSwapchainImage),
  };
#undef XRT_ENTRY
  for (const Entry& e : kEntries)
    if (std::strcmp(e.name, name) == 0) return e.fn;
  return nullptr;
}

}  // namespace xrt
