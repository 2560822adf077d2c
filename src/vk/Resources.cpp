// Buffers, images and views on the memory allocator, pipeline layouts, the image barrier all
// recording code uses, the immediate submit, and the staged uploads of bytes, images and layers.
#include <algorithm>
#include <cstring>

#include "app/core/Log.h"
#include "vk/BarrierMasks.h"
#include "vk/Context.h"
#include "vk/Fallback.h"

namespace qs::vk {

namespace {

// CreateBuffer raises smaller requests to this, because Vulkan forbids a buffer of size 0. A
// request for 0 bytes gives a 16-byte buffer whose size field says 16.
constexpr uint64_t kMinBufferSize = 16;

// CreateImageView takes the aspect from this test, so a depth format absent from this list would
// get a colour view. The packed depth-stencil format counts as depth only, as a sampled view may
// name just one of the two aspects.
bool IsDepthFormat(VkFormat format) {
  return format == VK_FORMAT_D16_UNORM || format == VK_FORMAT_D32_SFLOAT || format == VK_FORMAT_D24_UNORM_S8_UINT;
}

// This stage covers copies, blits and clears alike, so one mask serves each upload path below.
constexpr VkPipelineStageFlags2 kTransfer = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
using namespace barrier;

}  // namespace

// Records a single image barrier through synchronization2. An old layout of UNDEFINED lets the
// driver drop the contents of the named range, so callers that want to keep them must pass the
// layout the image is really in.
void ImageBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout oldLayout, VkImageLayout newLayout,
                  VkPipelineStageFlags2 srcStages, VkAccessFlags2 srcAccess, VkPipelineStageFlags2 dstStages,
                  VkAccessFlags2 dstAccess, VkImageAspectFlags aspect, uint32_t baseLayer, uint32_t layerCount,
                  uint32_t baseMip, uint32_t levelCount) {
  VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
  barrier.srcStageMask = srcStages;
  barrier.srcAccessMask = srcAccess;
  barrier.dstStageMask = dstStages;
  barrier.dstAccessMask = dstAccess;
  barrier.oldLayout = oldLayout;
  barrier.newLayout = newLayout;
  // Ignoring both families means that no queue ownership transfer takes place; resources that two
  // queue families use rely on the concurrent mode from SharingFor instead.
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  barrier.subresourceRange = {aspect, baseMip, levelCount, baseLayer, layerCount};
  VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dependency.imageMemoryBarrierCount = 1;
  dependency.pImageMemoryBarriers = &barrier;
  vkCmdPipelineBarrier2(cmd, &dependency);
}

// Concurrent sharing needs both the caller's wish and an async compute queue; otherwise the
// resource is exclusive and the family list stays empty. The returned pointer refers to
// queueFamilies itself, not to a copy, so it must stay valid until the create call has read it.
void Context::SharingFor(bool concurrent, VkSharingMode& mode, uint32_t& familyCount,
                         const uint32_t*& families) const {
  if (concurrent && asyncCompute) {
    mode = VK_SHARING_MODE_CONCURRENT;
    familyCount = 2;
    families = queueFamilies;
  } else {
    mode = VK_SHARING_MODE_EXCLUSIVE;
    familyCount = 0;
    families = nullptr;
  }
}

// Failure is logged and gives an empty Buffer, so callers test the buffer handle before using the
// result. The size recorded is the raised one, not the one asked for.
Buffer Context::CreateBuffer(uint64_t size, VkBufferUsageFlags usage, bool hostVisible, uint64_t minAlignment) {
  Buffer result;
  size = std::max(size, kMinBufferSize);
  // Memory the CPU can't map is filled by a copy from a staging buffer, as Upload does, and that
  // copy needs this usage on its destination.
  if (!hostVisible) usage |= VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = size;
  info.usage = usage;
  // Buffers ask for sharing in each case, so graphics and async compute can both use them without
  // ownership transfers.
  SharingFor(true, info.sharingMode, info.queueFamilyIndexCount, info.pQueueFamilyIndices);

  VmaAllocationCreateInfo request;
  request.usage = VMA_MEMORY_USAGE_AUTO;
  if (hostVisible) {
    // The buffer stays mapped for its whole life, so Upload can write through it at once. A
    // host-visible transfer destination is taken as a readback buffer and gets random access,
    // which favours cached memory. The others get sequential write, which may be write-combined
    // memory: fill it in order and don't read from it.
    request.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | ((usage & VK_BUFFER_USAGE_TRANSFER_DST_BIT)
                                                            ? VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT
                                                            : VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT);
  }
  VmaAllocationInfo where;
  // A minAlignment of 0 leaves the alignment to the buffer's own memory requirements; another
  // value can only raise it.
  VkResult r = minAlignment ? vmaCreateBufferWithAlignment(allocator, &info, &request, minAlignment, &result.buffer,
                                                           &result.allocation, &where)
                            : vmaCreateBuffer(allocator, &info, &request, &result.buffer, &result.allocation, &where);
  if (!CheckResult(r, "creating a buffer")) return Buffer{};
  result.mapped = where.pMappedData;
  result.size = size;
  return result;
}

// Resetting the record makes a second call harmless, and an empty record is accepted. Nothing here
// waits for the GPU, so work that uses the buffer must have finished first.
void Context::DestroyBuffer(Buffer& buffer) {
  if (buffer.buffer || buffer.allocation) vmaDestroyBuffer(allocator, buffer.buffer, buffer.allocation);
  buffer = Buffer{};
}

// The buffer must have been created with the shader device address usage; CreateBuffer doesn't add
// that flag by itself.
uint64_t Context::BufferAddress(Buffer& buffer) {
  VkBufferDeviceAddressInfo info{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
  info.buffer = buffer.buffer;
  return vkGetBufferDeviceAddress(device, &info);
}

// The view type decides what layersOrDepth means. With 32, a 3D view gives a depth of 32 and one
// array layer, while a 2D array view gives a depth of 1 and 32 layers. The new image has no
// defined contents and an undefined layout, so it needs a barrier, an upload or a clear before it
// is read.
Image Context::CreateImage(uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage,
                           uint32_t mipLevels, uint32_t layersOrDepth, VkImageViewType viewType,
                           VkSampleCountFlagBits samples, VkImageCreateFlags flags, bool concurrent) {
  bool is3d = viewType == VK_IMAGE_VIEW_TYPE_3D;
  VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  info.flags = flags;
  info.imageType = is3d ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
  info.format = format;
  info.extent = {width, height, is3d ? layersOrDepth : 1};
  info.mipLevels = mipLevels;
  info.arrayLayers = is3d ? 1 : layersOrDepth;
  info.samples = samples;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = usage;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  SharingFor(concurrent, info.sharingMode, info.queueFamilyIndexCount, info.pQueueFamilyIndices);

  Image image;
  // Starting from a failure code sends images without the transient usage straight to the ordinary
  // allocation below, the same path that catches a failed lazy one.
  VkResult r = VK_ERROR_FEATURE_NOT_PRESENT;
  if (usage & VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT) {
    VmaAllocationCreateInfo lazy;
    lazy.usage = VMA_MEMORY_USAGE_GPU_LAZILY_ALLOCATED;
    r = vmaCreateImage(allocator, &info, &lazy, &image.image, &image.allocation, nullptr);
    // Only the first transient image of this context reports where its memory came from; later
    // ones would repeat the line.
    if (!m_lazyTried) {
      m_lazyTried = true;
      Log("info ", "Vulkan: MSAA's samples %s",
          r == VK_SUCCESS ? "in lazily allocated memory (transient: kept in the tile)"
                          : "in ordinary memory (this GPU has no lazily allocated memory)");
    }
  }
  if (r != VK_SUCCESS) {
    VmaAllocationCreateInfo request;
    request.usage = VMA_MEMORY_USAGE_AUTO;
    r = vmaCreateImage(allocator, &info, &request, &image.image, &image.allocation, nullptr);
  }
  if (!CheckResult(r, "creating an image")) return Image{};
  // A 3D image has one array layer whatever its depth, so its view must ask for one.
  image.view = CreateImageView(image.image, format, viewType, 0, is3d ? 1 : layersOrDepth, mipLevels);
  if (samples != VK_SAMPLE_COUNT_1_BIT) NoteImageViewSamples(image.view, samples);
  image.format = format;
  image.width = width;
  image.height = height;
  image.mipLevels = mipLevels;
  // For a 3D image this holds the depth as well, although the image has a single array layer.
  image.layers = layersOrDepth;
  image.depth = is3d ? layersOrDepth : 1;
  image.samples = samples;
  return image;
}

// The view goes before the image it refers to. Each handle is tested by itself, so an image whose
// view couldn't be made can be passed too, and the reset allows a repeated call. The GPU must be
// done with the image.
void Context::DestroyImage(Image& image) {
  if (image.view) vkDestroyImageView(device, image.view, nullptr);
  if (image.image || image.allocation) vmaDestroyImage(allocator, image.image, image.allocation);
  image = Image{};
}

// The view starts at mip 0 and covers levelCount levels. Failure returns a null handle without
// logging, so the caller has to check.
VkImageView Context::CreateImageView(VkImage image, VkFormat format, VkImageViewType type, uint32_t baseLayer,
                                     uint32_t layerCount, uint32_t levelCount) {
  VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  info.image = image;
  info.viewType = type;
  info.format = format;
  info.subresourceRange.aspectMask = IsDepthFormat(format) ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
  info.subresourceRange.baseMipLevel = 0;
  info.subresourceRange.levelCount = levelCount;
  info.subresourceRange.baseArrayLayer = baseLayer;
  info.subresourceRange.layerCount = layerCount;
  VkImageView view = VK_NULL_HANDLE;
  if (vkCreateImageView(device, &info, nullptr, &view) != VK_SUCCESS) return VK_NULL_HANDLE;
  return view;
}

VkPipelineLayout Context::CreatePipelineLayout(const std::vector<VkDescriptorSetLayout>& layouts, uint32_t pushSize) {
  // The single range starts at 0 and names all of kPushStages, so vkCmdPushConstants must be given
  // the same stage mask with these layouts.
  VkPushConstantRange range{kPushStages, 0, pushSize};
  VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  info.setLayoutCount = static_cast<uint32_t>(layouts.size());
  info.pSetLayouts = layouts.data();
  // Vulkan forbids a push constant range of size 0, so a layout without push constants declares no
  // range at all.
  info.pushConstantRangeCount = pushSize ? 1 : 0;
  info.pPushConstantRanges = pushSize ? &range : nullptr;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  if (vkCreatePipelineLayout(device, &info, nullptr, &layout) != VK_SUCCESS) return VK_NULL_HANDLE;
  return layout;
}

// Adds up the device-local heaps only. With an 8 GB device-local heap and a 16 GB system heap, the
// system heap adds nothing to either sum.
void Context::MemoryBudget(uint64_t& budget, uint64_t& usage) {
  budget = usage = 0;
  VmaBudget heaps[VK_MAX_MEMORY_HEAPS];
  vmaGetHeapBudgets(allocator, heaps);
  VkPhysicalDeviceMemoryProperties memory;
  vkGetPhysicalDeviceMemoryProperties(physicalDevice, &memory);
  for (uint32_t h = 0; h < memory.memoryHeapCount; ++h) {
    if (!(memory.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)) continue;
    budget += heaps[h].budget;
    usage += heaps[h].usage;
  }
}

// Runs the recorded commands on the graphics queue and blocks until the GPU has finished them,
// which is why callers may destroy their staging buffers right after it. The pool and the fence
// are shared by all calls and nothing here locks them, so calls must not overlap or nest. If no
// command buffer can be allocated, record is never called.
void Context::Immediate(const std::function<void(VkCommandBuffer)>& record) {
  VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  alloc.commandPool = immediatePool;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  if (!CheckResult(vkAllocateCommandBuffers(device, &alloc, &cmd), "vkAllocateCommandBuffers")) return;
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cmd, &begin);
  record(cmd);
  vkEndCommandBuffer(cmd);
  VkCommandBufferSubmitInfo commandInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
  commandInfo.commandBuffer = cmd;
  VkSubmitInfo2 submit{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  submit.commandBufferInfoCount = 1;
  submit.pCommandBufferInfos = &commandInfo;
  // The wait has no timeout, so it must follow only a successful submit: a fence that was never
  // submitted would never signal. The reset leaves the fence unsignalled, as the next submit
  // requires.
  if (CheckResult(vkQueueSubmit2(graphicsQueue, 1, &submit, immediateFence), "vkQueueSubmit2")) {
    vkWaitForFences(device, 1, &immediateFence, VK_TRUE, UINT64_MAX);
    vkResetFences(device, 1, &immediateFence);
  }
  vkFreeCommandBuffers(device, immediatePool, 1, &cmd);
}

// Copies the bytes through a temporary staging buffer and returns when the copy is complete.
// Nothing checks that offset plus size fits in the destination; the caller must see to that.
void Context::Upload(Buffer& destination, const void* bytes, uint64_t size, uint64_t offset) {
  if (size == 0 || !destination.buffer) return;
  Buffer staging = CreateBuffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
  if (!staging.buffer) return;  // logged; nothing is recorded through an empty record
  std::memcpy(staging.mapped, bytes, size);
  // Memory that isn't host-coherent needs this flush before the GPU can see the bytes; on coherent
  // memory it does nothing.
  vmaFlushAllocation(allocator, staging.allocation, 0, VK_WHOLE_SIZE);
  Immediate([&](VkCommandBuffer cmd) {
    VkBufferCopy region{0, offset, size};
    vkCmdCopyBuffer(cmd, staging.buffer, destination.buffer, 1, &region);
  });
  DestroyBuffer(staging);
}

// Only records, so the staging buffer must outlive the execution of cmd and the caller destroys it
// afterwards. On false nothing has been recorded. Levels run from the largest down and are packed
// back to back: sizes of 262144 and 65536 bytes land at offsets 0 and 262144. The image ends in
// the shader-read layout.
bool Context::RecordImageUpload(VkCommandBuffer cmd, Image& image, const std::vector<const void*>& levels,
                                const std::vector<uint64_t>& sizes, bool generateMips, Buffer& staging) {
  uint64_t total = 0;
  // When the two lists differ in length, the surplus entries of the longer one are ignored.
  size_t levelCount = std::min(levels.size(), sizes.size());
  for (size_t i = 0; i < levelCount; ++i) total += sizes[i];
  staging = CreateBuffer(total, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
  if (!staging.buffer) return false;

  std::vector<VkBufferImageCopy> regions;
  uint64_t offset = 0;
  for (size_t i = 0; i < levelCount; ++i) {
    std::memcpy(static_cast<char*>(staging.mapped) + offset, levels[i], sizes[i]);
    VkBufferImageCopy region{};
    region.bufferOffset = offset;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, static_cast<uint32_t>(i), 0, 1};
    // Each level halves the extent, rounding down but never below 1: a 300 x 5 image has 37 x 1 at
    // level 3, since 5 >> 3 is 0.
    region.imageExtent = {std::max(image.width >> i, 1u), std::max(image.height >> i, 1u), image.depth};
    regions.push_back(region);
    offset += sizes[i];
  }
  vmaFlushAllocation(allocator, staging.allocation, 0, VK_WHOLE_SIZE);

  // The earlier contents are dropped and no earlier work is waited for, so the GPU must no longer
  // be using the image.
  ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
               VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE, kTransfer, VK_ACCESS_2_TRANSFER_WRITE_BIT);
  // A copy command needs at least one region. With empty lists the copy is left out, but the
  // layout changes still happen.
  if (!regions.empty()) {
    vkCmdCopyBufferToImage(cmd, staging.buffer, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                           static_cast<uint32_t>(regions.size()), regions.data());
  }
  // Each level is blitted from the one above it, so level 0 must have been supplied, and supplied
  // smaller levels are overwritten. With 4 levels the loop finishes levels 0, 1 and 2, and the
  // barrier after it finishes level 3. The format must support linear filtering in blits.
  if (generateMips && image.mipLevels > 1) {
    for (uint32_t j = 1; j < image.mipLevels; ++j) {
      // Makes the copy or blit that wrote level j - 1 complete and visible before the next blit
      // reads it.
      ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   kTransfer, VK_ACCESS_2_TRANSFER_WRITE_BIT, kTransfer, VK_ACCESS_2_TRANSFER_READ_BIT,
                   VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, j - 1, 1);
      VkImageBlit blit{};
      blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, j - 1, 0, 1};
      blit.srcOffsets[1] = {static_cast<int32_t>(std::max(image.width >> (j - 1), 1u)),
                            static_cast<int32_t>(std::max(image.height >> (j - 1), 1u)), 1};
      blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, j, 0, 1};
      blit.dstOffsets[1] = {static_cast<int32_t>(std::max(image.width >> j, 1u)),
                            static_cast<int32_t>(std::max(image.height >> j, 1u)), 1};
      vkCmdBlitImage(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image.image,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
      ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                   kTransfer, VK_ACCESS_2_TRANSFER_READ_BIT, kFragment, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                   VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, j - 1, 1);
    }
    // The last level was written but never served as a source, so it is still in the transfer
    // destination layout and needs its own barrier.
    ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                 kTransfer, VK_ACCESS_2_TRANSFER_WRITE_BIT, kFragment, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                 VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, image.mipLevels - 1, 1);
  } else {
    // Without blits the levels still share one layout, so one transition is enough.
    ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                 kTransfer, VK_ACCESS_2_TRANSFER_WRITE_BIT, kFragment, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
  }
  return true;
}

void Context::UploadImage(Image& image, const std::vector<const void*>& levels, const std::vector<uint64_t>& sizes,
                          bool generateMips) {
  Buffer staging;
  bool recorded = false;
  // The staging buffer is made before recording starts, so a failure submits nothing.
  Immediate([&](VkCommandBuffer cmd) { recorded = RecordImageUpload(cmd, image, levels, sizes, generateMips, staging); });
  // The flag stays false when the staging buffer couldn't be made or the recording never ran; in
  // both cases there is nothing to destroy.
  if (recorded) DestroyBuffer(staging);
}

// Replaces mip 0 of one layer and leaves the other layers alone. The layer must already be in the
// shader-read layout, which ClearLayers or an earlier upload provides.
void Context::UploadLayer(Image& image, uint32_t layer, const void* bytes, uint64_t size) {
  Buffer staging = CreateBuffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
  if (!staging.buffer) return;
  std::memcpy(staging.mapped, bytes, size);
  vmaFlushAllocation(allocator, staging.allocation, 0, VK_WHOLE_SIZE);
  Immediate([&](VkCommandBuffer cmd) {
    // Naming the real old layout, not UNDEFINED, keeps the layer's smaller mips, which change
    // layout here without being rewritten. The source mask makes the copy wait for sampling
    // already under way.
    ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 kFragment, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, kTransfer, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                 VK_IMAGE_ASPECT_COLOR_BIT, layer, 1, 0, VK_REMAINING_MIP_LEVELS);
    // The row length and image height stay 0, which tells Vulkan that the bytes are tightly
    // packed.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, layer, 1};
    region.imageExtent = {image.width, image.height, 1};
    vkCmdCopyBufferToImage(cmd, staging.buffer, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                 kTransfer, VK_ACCESS_2_TRANSFER_WRITE_BIT, kFragment, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                 VK_IMAGE_ASPECT_COLOR_BIT, layer, 1, 0, VK_REMAINING_MIP_LEVELS);
  });
  DestroyBuffer(staging);
}

// Zeroes each mip of each layer of a colour image and leaves it in the layout UploadLayer expects,
// so layers can be filled one at a time while the rest read as zero. The image needs the transfer
// destination usage.
void Context::ClearLayers(Image& image) {
  Immediate([&](VkCommandBuffer cmd) {
    ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE, kTransfer, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    VkClearColorValue zero{};
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    vkCmdClearColorImage(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
    ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                 kTransfer, VK_ACCESS_2_TRANSFER_WRITE_BIT, kFragment, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
  });
}

}  // namespace qs::vk
