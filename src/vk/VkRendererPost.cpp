// Post-processing: the fullscreen-pass machinery every such pass uses, the colour-grading strip,
// and the chain from the lit HDR picture to the display: auto-exposure, bloom, the tonemap with
// grading and, on the light path, the spatial upscaler.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <stb_image.h>

#include "app/core/Log.h"
#include "render/WhiteBalance.h"
#include "scene/Texture.h"
#include "scene/WorldSettings.h"
#include "vk/BarrierMasks.h"
#include "vk/VkRendererCore.h"

namespace qs {

namespace {
using namespace vk::barrier;
constexpr VkAccessFlags2 kSampled = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;

// Field order and offsets must match the block the tonemap shaders read. On/off choices travel as
// floats, 1 for on and 0 for off, and every scalar is filled in PostProcess.
struct TonemapPush {
  float whiteBalance[4];
  float grade[4];
  float texel[2];
  float bloom, autoExposure, sharpen, lut, hdr, peak;
};
// Two groups of four floats (32 bytes), one pair (8) and six scalars (24) make 64. This catches an
// added or dropped field, but not two swapped ones.
static_assert(sizeof(TonemapPush) == 64);

struct AdaptPush {
  float dt, bias, range;
  // Is 1 while m_history.exposureFrames is below 8 and 0 afterwards.
  int32_t reset;
};

// The downsample passes push the whole struct. The upsample passes push only two floats, which
// land where texel sits.
struct BloomPush {
  float texel[2];
  int32_t first;
};

// Both size and texel describe the picture being read, not the window: a 1280 wide source gives
// 1280 and 1/1280.
struct UpscalePush {
  float size[2], texel[2], sharpness;
};
}  // namespace

// The image must currently be in kRead and last have been sampled by a fragment shader, because
// the barrier names exactly that as its old state. A null image is skipped.
void VkRenderer::Core::ToAttachment(VkCommandBuffer cmd, VkImage image, uint32_t layer, uint32_t layers) {
  if (!image) return;
  vk::ImageBarrier(cmd, image, kRead, kAttachment, kFragment, kSampled, kColorOut, kColorWrite,
                   VK_IMAGE_ASPECT_COLOR_BIT, layer, layers);
}

// The reverse of ToAttachment: earlier colour writes finish and become visible to fragment and
// compute sampling alike, so a compute pass can read the result without a barrier of its own.
void VkRenderer::Core::ToSampled(VkCommandBuffer cmd, VkImage image, uint32_t layer, uint32_t layers) {
  if (!image) return;
  vk::ImageBarrier(cmd, image, kAttachment, kRead, kColorOut, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                   kFragment | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, kSampled, VK_IMAGE_ASPECT_COLOR_BIT, layer,
                   layers);
}

// Allocates one set from the current frame slot's pool, so a set belongs to the frame being
// recorded and must not be kept for a later one. A failed allocation returns null, which
// DrawFullscreen answers by drawing nothing.
VkDescriptorSet VkRenderer::Core::PostInputs(const std::vector<PostInput>& inputs, bool nearest) {
  vk::Context& c = *m_context;
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = m_slots[c.currentFrame].pool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &m_layouts.postInputs;
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (vkAllocateDescriptorSets(c.device, &alloc, &set) != VK_SUCCESS) return VK_NULL_HANDLE;
  if (inputs.empty()) return set;
  // without partly bound bindings every binding must hold something valid
  const bool indexing = c.groups[static_cast<int>(vk::FeatureGroup::DescriptorIndexing)];
  // With descriptor indexing only the given inputs are written, four at most. Without it all four
  // bindings are filled by repeating the last input: inputs A and B become A, B, B, B.
  const uint32_t count = indexing ? uint32_t(std::min<size_t>(inputs.size(), 4)) : 4u;
  for (uint32_t b = 0; b < count; ++b) {
    const PostInput& in = inputs[std::min<size_t>(b, inputs.size() - 1)];
    // Linear filtering is not guaranteed for depth formats, so a depth input gets the nearest
    // sampler whatever the caller asked for.
    const bool depth = in.second == VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL;
    WriteDescriptor(set, b, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, in.first,
                    depth || nearest ? m_samplers.nearestClamp : m_samplers.linearClamp, in.second);
  }
  return set;
}

// The target must already be in kAttachment, and no rendering may be active on cmd, since this
// begins and ends its own. Viewport, scissor and cull mode are dynamic state and are set on each
// call, so nothing carries over from an earlier pass.
void VkRenderer::Core::DrawFullscreen(VkCommandBuffer cmd, VkPipeline pipeline, VkImageView target, VkExtent2D extent,
                                VkDescriptorSet inputs, const void* push, uint32_t pushSize, bool load) {
  vk::Context& c = *m_context;
  VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  a.imageView = target;
  a.imageLayout = kAttachment;
  // The triangle covers the whole extent, so old contents need not be loaded unless the pass is
  // meant to build on them.
  a.loadOp = load ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{0, 0}, extent};
  info.layerCount = 1;
  info.colorAttachmentCount = 1;
  info.pColorAttachments = &a;
  vkCmdBeginRendering(cmd, &info);
  VkViewport v{0.0f, 0.0f, float(extent.width), float(extent.height), 0.0f, 1.0f};
  VkRect2D scissor{{0, 0}, extent};
  vkCmdSetViewport(cmd, 0, 1, &v);
  vkCmdSetScissor(cmd, 0, 1, &scissor);
  vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
  if (pipeline && inputs) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    // Descriptors queued by PostInputs must be in place before the set is bound, because updating
    // a set after binding it normally invalidates the command buffer.
    FlushSlotWrites(c.currentFrame);
    VkDescriptorSet sets[2] = {inputs, m_slots[c.currentFrame].setA};
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_layouts.post, 0, 2, sets, 0, nullptr);
    if (pushSize > 0) vkCmdPushConstants(cmd, m_layouts.post, vk::kPushStages, 0, pushSize, push);
    // No vertex buffer is bound: the vertex shader has to derive the three corners from the vertex
    // index.
    vkCmdDraw(cmd, 3, 1, 0, 0);
  }
  vkCmdEndRendering(cmd);
}

// The path is remembered before loading, so a file that fails is not read and logged again on
// every call with the same path. An empty path only drops the current strip. DestroyPostObjects
// clears the memory, which makes the next call load afresh.
void VkRenderer::Core::SetGradingLut(const std::string& path) {
  if (m_gradingSet && path == m_gradingPath) return;
  m_gradingSet = true;
  m_gradingPath = path;
  vk::Context& c = *m_context;
  if (m_gradingLut.image) {
    // Frames still in flight may be sampling the old strip, so the device has to go idle before it
    // is destroyed.
    vkDeviceWaitIdle(c.device);
    c.DestroyImage(m_gradingLut);
  }
  if (path.empty()) return;
  int width = 0, height = 0, channels = 0;
  stbi_uc* pixels = LoadOutsideImage(path, &width, &height, &channels, 4);
  if (pixels && width == 256 && height == 16) {
    m_gradingLut = c.CreateImage(256, 16, VK_FORMAT_R8G8B8A8_UNORM,
                                 VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
    if (m_gradingLut.image) c.UploadImage(m_gradingLut, {pixels}, {256ull * 16 * 4}, false);
  } else {
    // A file that could not be loaded also ends up here. m_gradingLut stays empty, and PostProcess
    // then turns grading by strip off.
    Log("warn ", "Colour grading LUT %s must be a 256x16 strip", path.c_str());
  }
  if (pixels) stbi_image_free(pixels);
}

// Fetches the value that RecordExposure copied out when this slot was last recorded. Call it only
// once the GPU has finished that slot's work. The pending flag makes each recorded copy count
// once.
void VkRenderer::Core::ReadExposureBack(int slot) {
  vk::Context& c = *m_context;
  vk::Buffer& b = m_exposureReadBack[slot & 1];
  if (!m_exposurePending[slot & 1] || !b.mapped) return;
  // The mapped memory may not be host coherent; without this the CPU could read stale cached
  // bytes.
  vmaInvalidateAllocation(c.allocator, b.allocation, 0, VK_WHOLE_SIZE);
  // The buffer holds one texel of 8 bytes, read as two floats, of which only the first is kept.
  float value[2];
  std::memcpy(value, b.mapped, sizeof value);
  m_exposureValue = value[0];
  m_exposurePending[slot & 1] = false;
}

// Shrinks the picture to 64x64 and then 8x8, and blends that with the previous exposure into a 1x1
// image. The result is also copied to a buffer for ReadExposureBack. Switching auto-exposure off
// zeroes the frame counter, so switching it on again starts with reset set.
void VkRenderer::Core::RecordExposure(VkCommandBuffer cmd, VkImageView input, const WorldSettings& world, float dt) {
  vk::Context& c = *m_context;
  Targets& t = m_targets;
  const int s = c.currentFrame;
  if (!world.auto_exposure) {
    m_history.exposureFrames = 0;
    m_exposureValue = 1.0f;
    return;
  }
  if (!t.logLuminance.image || !t.exposure[0].image) return;
  const float cell[2] = {1.0f / 64.0f, 1.0f / 64.0f};
  ToAttachment(cmd, t.logLuminance.image);
  DrawFullscreen(cmd, m_fixed.luminance, t.logLuminance.view, {64, 64}, PostInputs({{input, kRead}}, false), cell,
                 sizeof cell, false);
  ToSampled(cmd, t.logLuminance.image);
  ToAttachment(cmd, t.luminanceMeans.image);
  // Going from 64x64 to 8x8 leaves each output pixel standing for a block of 8x8 source texels.
  // Nearest sampling keeps those texels unblended.
  DrawFullscreen(cmd, m_fixed.reduce, t.luminanceMeans.view, {8, 8},
                 PostInputs({{t.logLuminance.view, kRead}}, true), nullptr, 0, false);
  ToSampled(cmd, t.luminanceMeans.image);
  // The two exposure images take turns, since a pass cannot sample the image it is writing. The
  // XOR turns 0 into 1 and 1 into 0.
  const int latest = m_history.exposureIndex, next = latest ^ 1;
  // Capping dt keeps a hitch from making the exposure jump: a 2 second stall counts as 0.1. A
  // negative range becomes 0.
  AdaptPush push{std::clamp(dt, 0.0f, 0.1f), world.exposure_bias, std::max(world.exposure_range, 0.0f),
                 m_history.exposureFrames < 8 ? 1 : 0};
  ToAttachment(cmd, t.exposure[next].image);
  DrawFullscreen(cmd, m_fixed.adapt, t.exposure[next].view, {1, 1},
                 PostInputs({{t.luminanceMeans.view, kRead}, {t.exposure[latest].view, kRead}}, true), &push,
                 sizeof push, false);
  ToSampled(cmd, t.exposure[next].image);
  vk::Buffer& readBack = m_exposureReadBack[s & 1];
  // Created on first use, one for each frame slot, so the CPU can read one while the GPU fills the
  // other.
  if (!readBack.buffer) readBack = c.CreateBuffer(8, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
  if (readBack.buffer) {
    // The copy needs the transfer source layout. The second barrier returns the image to kRead,
    // because the tonemap samples it later in the same command buffer.
    vk::ImageBarrier(cmd, t.exposure[next].image, kRead, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kFragment, kSampled,
                     VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {1, 1, 1};
    vkCmdCopyImageToBuffer(cmd, t.exposure[next].image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readBack.buffer, 1,
                           &copy);
    vk::ImageBarrier(cmd, t.exposure[next].image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kRead,
                     VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, kFragment, kSampled);
    m_exposurePending[s & 1] = true;
  }
  // Advanced only after the new image is written, so PostProcess finds this frame's exposure
  // through the index and the next frame uses it as history.
  m_history.exposureIndex = next;
  m_history.exposureFrames += 1;
}

// Needs at least one entry in bloomDown, which PostProcess checks. The picture is reduced level by
// level, then built back up, and the returned view is in the sampled layout.
VkImageView VkRenderer::Core::RecordBloom(VkCommandBuffer cmd, VkImageView input, VkExtent2D inputSize) {
  Targets& t = m_targets;
  const size_t levels = t.bloomDown.size();
  VkImageView source = input;
  VkExtent2D sourceSize = inputSize;
  for (size_t j = 0; j < levels; ++j) {
    vk::Image& level = t.bloomDown[j];
    // The texel size is that of the image being read, not the one being written: a 1920 wide
    // source gives 1/1920. Only the pass reading the lit picture has first set.
    BloomPush push{{1.0f / float(sourceSize.width), 1.0f / float(sourceSize.height)}, j == 0 ? 1 : 0};
    ToAttachment(cmd, level.image);
    DrawFullscreen(cmd, m_fixed.bloomDown, level.view, {level.width, level.height},
                   PostInputs({{source, kRead}}, false), &push, sizeof push, false);
    ToSampled(cmd, level.image);
    source = level.view;
    sourceSize = {level.width, level.height};
  }
  // A single level has nothing to be combined with, so bloomUp is not touched.
  if (levels == 1) return t.bloomDown[0].view;
  // With four levels, down[3] and down[2] make up[2], then up[2] and down[1] make up[1], then
  // up[1] and down[0] make up[0]. Stopping at 1 keeps i - 1 valid for the unsigned index.
  for (size_t i = levels - 1; i >= 1; --i) {
    const vk::Image& below = i == levels - 1 ? t.bloomDown[i] : t.bloomUp[i];
    vk::Image& up = t.bloomUp[i - 1];
    const float texel[2] = {1.0f / float(below.width), 1.0f / float(below.height)};
    ToAttachment(cmd, up.image);
    DrawFullscreen(cmd, m_fixed.bloomUp, up.view, {up.width, up.height},
                   PostInputs({{below.view, kRead}, {t.bloomDown[i - 1].view, kRead}}, false), texel, sizeof texel,
                   false);
    ToSampled(cmd, up.image);
  }
  return t.bloomUp[0].view;
}

// Exposure and bloom come first because the tonemap samples both results. The tonemap then writes
// one of four targets: the HDR picture, the upscaler's input, the output image or the window.
void VkRenderer::Core::PostProcess(VkCommandBuffer cmd, const vk::Image& input, const WorldSettings& world, float dt,
                             float sharpen) {
  vk::Context& c = *m_context;
  if (!input.view) return;
  const VkExtent2D outSize = m_output.image ? m_output.extent : c.swapchainExtent;
  const VkExtent2D inSize{input.width, input.height};

  // The second eye reuses the first eye's exposure, so both have the same brightness and
  // adaptation advances once for the pair.
  if (!m_postSecondEye) RecordExposure(cmd, input.view, world, dt);
  Mark("exposure");

  const bool bloom = m_settings.bloom && world.bloom > 0.0f && !m_targets.bloomDown.empty() && m_fixed.bloomDown;
  // With bloom off the picture itself fills the binding, and push.bloom is 0.
  VkImageView bloomView = bloom ? RecordBloom(cmd, input.view, inSize) : input.view;
  Mark("bloom");

  // the target
  VkPipeline pipeline = m_fixed.tonemap;
  VkImage targetImage = VK_NULL_HANDLE;
  VkImageView targetView = VK_NULL_HANDLE;
  VkExtent2D targetSize = outSize;
  uint32_t targetLayer = 0;
  bool spatial = false;
  const bool hdr = !m_output.image && c.hdrInUse != 0 && HdrComposePipeline();
  // Tells DrawOverlay that the picture waits in m_hdrPicture and the window still has to be
  // composed.
  m_hdrFrame = hdr;
  if (hdr) {
    EnsureHdrImages(outSize);
    targetImage = m_hdrPicture.image;
    targetView = m_hdrPicture.view;
    pipeline = m_fixed.tonemapFloat;
  } else if (!m_settings.taa && !m_output.image && m_fixed.spatialUpscale &&
             (inSize.width != outSize.width || inSize.height != outSize.height) && m_settings.spatial_upscale) {
    // Without temporal antialiasing, a picture that differs in size from the window is tonemapped
    // at its own size and then scaled by a second pass.
    spatial = true;
    if (!m_spatialInput.image || m_spatialInput.width != inSize.width || m_spatialInput.height != inSize.height ||
        m_spatialInput.format != c.swapchainFormat) {
      vkDeviceWaitIdle(c.device);
      c.DestroyImage(m_spatialInput);
      m_spatialInput = c.CreateImage(inSize.width, inSize.height, c.swapchainFormat,
                                     VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    }
    targetImage = m_spatialInput.image;
    targetView = m_spatialInput.view;
    targetSize = inSize;
  } else if (m_output.image) {
    targetImage = m_output.image;
    targetView = m_output.view;
    targetLayer = m_output.layer;
  } else {
    targetImage = c.swapchainImages[c.imageIndex];
    targetView = c.swapchainViews[c.imageIndex];
  }
  if (!targetImage || !targetView) return;
  // The old contents are discarded, which is fine as the tonemap overwrites the whole target. Only
  // the chosen layer changes, so the other eye in a shared array image is left alone.
  vk::ImageBarrier(cmd, targetImage, VK_IMAGE_LAYOUT_UNDEFINED, kAttachment, kAll, VK_ACCESS_2_NONE, kColorOut,
                   kColorWrite, VK_IMAGE_ASPECT_COLOR_BIT, targetLayer, 1);

  TonemapPush push{};
  const glm::vec3 gains = WhiteBalanceGains(world.temperature, world.tint);
  push.whiteBalance[0] = gains.x, push.whiteBalance[1] = gains.y, push.whiteBalance[2] = gains.z;
  push.whiteBalance[3] = world.exposure;
  push.grade[0] = world.saturation, push.grade[1] = world.contrast, push.grade[2] = world.vignette;
  push.grade[3] = world.filmic_tonemap ? 1.0f : 0.0f;
  push.texel[0] = 1.0f / float(outSize.width), push.texel[1] = 1.0f / float(outSize.height);
  push.bloom = bloom ? world.bloom * 0.06f : 0.0f;
  push.autoExposure = world.auto_exposure ? 1.0f : 0.0f;
  push.sharpen = sharpen;
  push.lut = m_gradingLut.image ? 1.0f : 0.0f;
  push.hdr = hdr ? 1.0f : 0.0f;
  // The peak is expressed as a multiple of paper white: 1000 over 200 gives 5. A peak set below
  // paper white is raised to it, and the divisor is at least 1, so a zero setting cannot divide by
  // zero.
  push.peak = std::max(m_settings.hdr_peak, m_settings.hdr_paper_white) / std::max(1.0f, m_settings.hdr_paper_white);
  const vk::Image& exposure = m_targets.exposure[m_history.exposureIndex];
  // Without a strip the picture stands in so the binding holds a real image, and push.lut is 0.
  VkImageView lut = m_gradingLut.image ? m_gradingLut.view : input.view;
  VkDescriptorSet set = PostInputs(
      {{input.view, kRead}, {bloomView, kRead}, {exposure.view ? exposure.view : input.view, kRead}, {lut, kRead}},
      false);
  DrawFullscreen(cmd, pipeline, targetView, targetSize, set, &push, sizeof push, false);

  if (spatial) {
    Mark("tonemap");
    ToSampled(cmd, m_spatialInput.image);
    // The window has not been written on this path yet, so it is brought from undefined to
    // attachment here and filled by the upscale pass.
    VkImage window = c.swapchainImages[c.imageIndex];
    vk::ImageBarrier(cmd, window, VK_IMAGE_LAYOUT_UNDEFINED, kAttachment, kAll, VK_ACCESS_2_NONE, kColorOut,
                     kColorWrite);
    UpscalePush up{{float(inSize.width), float(inSize.height)},
                   {1.0f / float(inSize.width), 1.0f / float(inSize.height)},
                   std::clamp(m_settings.spatial_sharpness, 0.0f, 1.0f)};
    DrawFullscreen(cmd, m_fixed.spatialUpscale, c.swapchainViews[c.imageIndex], outSize,
                   PostInputs({{m_spatialInput.view, kRead}}, false), &up, sizeof up, false);
    Mark("spatial upscale");
  }
}

}  // namespace qs
