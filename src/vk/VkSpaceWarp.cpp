// SpaceWarp: the opaque surfaces' own motion and depth drawn into the headset runtime's images (or
// the desktop test's), so the runtime can make in-between frames; and the test targets with their
// read-back.
#include <cstring>

#include "vk/BarrierMasks.h"
#include "vk/VkRendererCore.h"

namespace qs {

namespace {
using namespace vk::barrier;
constexpr VkPipelineStageFlags2 kTransfer = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
// The copy at the end of RenderSpaceWarp counts on these sizes: 8 bytes a texel for motion and 4
// for depth. Another format here means a new read-back size and new offsets too.
constexpr VkFormat kMotionFormat = VK_FORMAT_R16G16B16A16_SFLOAT;
constexpr VkFormat kDepthFormat = VK_FORMAT_D32_SFLOAT;

bool HasStencil(VkFormat f) {
  return f == VK_FORMAT_D16_UNORM_S8_UINT || f == VK_FORMAT_D24_UNORM_S8_UINT || f == VK_FORMAT_D32_SFLOAT_S8_UINT;
}
// A barrier on a combined format has to name both aspects unless separate depth and stencil
// layouts are enabled, so the stencil bit goes along wherever the format has one. DepthLayout
// picks the matching combined layout by the same test.
VkImageAspectFlags DepthAspect(VkFormat f) {
  return VK_IMAGE_ASPECT_DEPTH_BIT | (HasStencil(f) ? VK_IMAGE_ASPECT_STENCIL_BIT : 0);
}
VkImageLayout DepthLayout(VkFormat f) {
  return HasStencil(f) ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
}
}  // namespace

// Destroys at once instead of deferring, so the GPU must have finished with these images; TestWarp
// waits for idle before it calls this. Handles are nulled as they go, which lets a second call
// pass over the views. The views go before the images they look into.
void VkRenderer::Core::DestroyTestWarp() {
  vk::Context& c = *m_context;
  WarpState& w = m_warp;
  for (auto& pair : w.layerViews)
    for (VkImageView& v : pair) {
      if (v) vkDestroyImageView(c.device, v, nullptr);
      v = VK_NULL_HANDLE;
    }
  c.DestroyImage(w.motion);
  c.DestroyImage(w.depth);
  c.DestroyBuffer(w.readBack);
  // A copy noted as pending would point into the buffer just destroyed.
  w.pending = false;
}

// Returns three targets over one pair of two-layer images: the first covers both layers for
// multiview, the second and third one layer each. The same size gives back the existing set; a new
// size rebuilds it. The pointer leads into m_warp, so its contents change with the next rebuild.
// Null comes back without a context, for a zero side, or when an image can't be made.
const VkRenderer::WarpTarget* VkRenderer::Core::TestWarp(VkExtent2D size) {
  if (!m_context || !size.width || !size.height) return nullptr;
  vk::Context& c = *m_context;
  WarpState& w = m_warp;
  if (w.motion.image && w.motion.width == size.width && w.motion.height == size.height) return w.targets;
  // Frames in flight may still draw into or copy from the old images, which are destroyed without
  // delay below.
  vkDeviceWaitIdle(c.device);
  DestroyTestWarp();
  w.motion = c.CreateImage(size.width, size.height, kMotionFormat,
                           VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, 1, 2,
                           VK_IMAGE_VIEW_TYPE_2D_ARRAY);
  w.depth = c.CreateImage(size.width, size.height, kDepthFormat,
                          VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, 1, 2,
                          VK_IMAGE_VIEW_TYPE_2D_ARRAY);
  // 24 bytes a texel is two layers of 8 bytes of motion plus 4 of depth. At 100 x 50 that is 5000
  // texels and 120,000 bytes. A failure here isn't fatal: RenderSpaceWarp leaves out the copy when
  // the buffer is missing.
  w.readBack = c.CreateBuffer(uint64_t(size.width) * size.height * 24, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
  if (!w.motion.image || !w.depth.image) return nullptr;
  for (uint32_t layer = 0; layer < 2; ++layer) {
    w.layerViews[0][layer] = c.CreateImageView(w.motion.image, kMotionFormat, VK_IMAGE_VIEW_TYPE_2D_ARRAY, layer, 1, 1);
    w.layerViews[1][layer] = c.CreateImageView(w.depth.image, kDepthFormat, VK_IMAGE_VIEW_TYPE_2D_ARRAY, layer, 1, 1);
  }
  for (int i = 0; i < 3; ++i) {
    WarpTarget& t = w.targets[i];
    t = WarpTarget{};
    t.motion = w.motion.image;
    t.depth = w.depth.image;
    t.motionFormat = kMotionFormat;
    t.depthFormat = kDepthFormat;
    t.extent = size;
    // Target 1 gets layer 0 and target 2 layer 1, one layer each; target 0 starts at layer 0 and
    // spans two.
    t.baseLayer = i == 0 ? 0 : uint32_t(i - 1);
    t.layerCount = i == 0 ? 2 : 1;
    t.motionView = i == 0 ? w.motion.view : w.layerViews[0][i - 1];
    t.depthView = i == 0 ? w.depth.view : w.layerViews[1][i - 1];
  }
  // These are the layouts RenderSpaceWarp returns the images to after its copy, so they are the
  // same before the first frame as after any later one.
  c.Immediate([&](VkCommandBuffer cmd) {
    vk::ImageBarrier(cmd, w.motion.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, kAll,
                     VK_ACCESS_2_NONE, kColorOut, kColorWrite);
    vk::ImageBarrier(cmd, w.depth.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, kAll,
                     VK_ACCESS_2_NONE, kDepthStages, kDepthWrite, VK_IMAGE_ASPECT_DEPTH_BIT);
  });
  return w.targets;
}

void VkRenderer::Core::RenderSpaceWarp(VkCommandBuffer cmd, bool multiview, const std::vector<DrawRecord>& draws,
                                 const std::function<void(VkPipeline)>& bind) {
  vk::Context& c = *m_context;
  WarpState& w = m_warp;
  // Pipelines for dynamic rendering have the attachment formats fixed in them, so a target with
  // other formats makes both unusable. The wait is needed as a frame in flight may still use one,
  // and is skipped when there is none to destroy.
  if (m_warpTarget.motionFormat != w.motionFormat || m_warpTarget.depthFormat != w.depthFormat) {
    if (w.pipelines[0] || w.pipelines[1]) vkDeviceWaitIdle(c.device);
    for (VkPipeline& p : w.pipelines) {
      if (p) vkDestroyPipeline(c.device, p, nullptr);
      p = VK_NULL_HANDLE;
    }
    w.motionFormat = m_warpTarget.motionFormat;
    w.depthFormat = m_warpTarget.depthFormat;
  }
  // Kept apart because a pipeline's view mask must match that of the rendering it is used in: slot
  // 1 draws both eyes at once, slot 0 a single layer.
  VkPipeline& pipeline = w.pipelines[multiview ? 1 : 0];
  if (!pipeline) {
    PipelineDesc desc;
    desc.colorFormats = {m_warpTarget.motionFormat};
    desc.depthFormat = m_warpTarget.depthFormat;
    desc.depthTest = desc.depthWrite = desc.vertexInput = true;
    desc.multiview = multiview;
    desc.defines = "#define QS_SPACEWARP 1\n";
    pipeline = CreateGraphicsPipeline("vk_mesh.vert", "vk_spacewarp.frag", desc, m_layouts.scene);
    if (!pipeline) return;  // tried again next frame
  }

  const VkImageLayout depthLayout = DepthLayout(m_warpTarget.depthFormat);
  const VkImageAspectFlags depthAspect = DepthAspect(m_warpTarget.depthFormat);
  // Starting from the undefined layout drops the old contents, which does no harm as both
  // attachments are cleared. The range is held to the target's own layers, so drawing one eye
  // leaves the other eye's layer alone.
  vk::ImageBarrier(cmd, m_warpTarget.motion, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, kAll,
                   VK_ACCESS_2_NONE, kColorOut, kColorWrite, VK_IMAGE_ASPECT_COLOR_BIT, m_warpTarget.baseLayer, m_warpTarget.layerCount);
  vk::ImageBarrier(cmd, m_warpTarget.depth, VK_IMAGE_LAYOUT_UNDEFINED, depthLayout, kAll, VK_ACCESS_2_NONE, kDepthStages,
                   kDepthWrite, depthAspect, m_warpTarget.baseLayer, m_warpTarget.layerCount);
  VkRenderingAttachmentInfo colour{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  colour.imageView = m_warpTarget.motionView;
  colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  // The clear colour isn't set, so it keeps the zeros of the initialiser: texels no draw covers
  // hold zero motion.
  colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  depth.imageView = m_warpTarget.depthView;
  depth.imageLayout = depthLayout;
  depth.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  depth.clearValue.depthStencil = {1.0f, 0};
  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{0, 0}, m_warpTarget.extent};
  info.layerCount = 1;
  // Bits 0 and 1 send the draws to the view's layers 0 and 1. With a mask that isn't zero Vulkan
  // ignores layerCount, so the 1 above serves both cases.
  info.viewMask = multiview ? 0b11u : 0u;
  info.colorAttachmentCount = 1;
  info.pColorAttachments = &colour;
  info.pDepthAttachment = &depth;
  vkCmdBeginRendering(cmd, &info);
  // flipped like the scene's
  const VkViewport viewport{0.0f, float(m_warpTarget.extent.height), float(m_warpTarget.extent.width), -float(m_warpTarget.extent.height),
                            0.0f, 1.0f};
  const VkRect2D scissor{{0, 0}, m_warpTarget.extent};
  vkCmdSetViewport(cmd, 0, 1, &viewport);
  vkCmdSetScissor(cmd, 0, 1, &scissor);
  vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
  bind(pipeline);
  RecordDraws(cmd, draws, 0, false);
  vkCmdEndRendering(cmd);
  m_stats.spacewarp = true;

  // The runtime's images end here, left in their attachment layouts. The test's are known by their
  // handle and go on to be copied.
  if (m_warpTarget.motion != w.motion.image || !w.readBack.buffer) return;
  const VkExtent2D e = m_warpTarget.extent;
  vk::ImageBarrier(cmd, w.motion.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   kColorOut, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, kTransfer, VK_ACCESS_2_TRANSFER_READ_BIT,
                   VK_IMAGE_ASPECT_COLOR_BIT, m_warpTarget.baseLayer, m_warpTarget.layerCount);
  vk::ImageBarrier(cmd, w.depth.image, depthLayout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kDepthStages,
                   VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, kTransfer, VK_ACCESS_2_TRANSFER_READ_BIT,
                   VK_IMAGE_ASPECT_DEPTH_BIT, m_warpTarget.baseLayer, m_warpTarget.layerCount);
  const uint64_t texels = uint64_t(e.width) * e.height;
  // Counts in the image's absolute layers, so a one-eye target with baseLayer 1 lands in the
  // second eye's place, and two one-eye passes fill the buffer just as one multiview pass does.
  for (uint32_t i = m_warpTarget.baseLayer; i < m_warpTarget.baseLayer + m_warpTarget.layerCount; ++i) {
    VkBufferImageCopy region{};
    region.imageExtent = {e.width, e.height, 1};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, i, 1};
    region.bufferOffset = texels * 8 * i;
    vkCmdCopyImageToBuffer(cmd, w.motion.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, w.readBack.buffer, 1, &region);
    region.imageSubresource.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
    // Both motion layers come first and take as much room as four depth layers, hence the 4. With
    // 5000 texels, motion starts at 0 and 40,000, depth at 80,000 and 100,000, and the last copy
    // ends at 120,000, the buffer's size.
    region.bufferOffset = texels * 4 * (i + 4);
    vkCmdCopyImageToBuffer(cmd, w.depth.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, w.readBack.buffer, 1, &region);
  }
  vk::ImageBarrier(cmd, w.motion.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                   kTransfer, VK_ACCESS_2_TRANSFER_READ_BIT, kColorOut, kColorWrite, VK_IMAGE_ASPECT_COLOR_BIT,
                   m_warpTarget.baseLayer, m_warpTarget.layerCount);
  vk::ImageBarrier(cmd, w.depth.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, depthLayout, kTransfer,
                   VK_ACCESS_2_TRANSFER_READ_BIT, kDepthStages, kDepthWrite, VK_IMAGE_ASPECT_DEPTH_BIT, m_warpTarget.baseLayer,
                   m_warpTarget.layerCount);
  w.pending = true;
}

// Also tears down the density map and the shading-rate state. Does nothing without a context, so
// it can be called before one exists.
void VkRenderer::Core::DestroyWarpAndRates() {
  if (!m_context) return;
  vk::Context& c = *m_context;
  WarpState& w = m_warp;
  for (VkPipeline& p : w.pipelines) {
    if (p) vkDestroyPipeline(c.device, p, nullptr);
    p = VK_NULL_HANDLE;
  }
  DestroyTestWarp();
  // Has to follow the destruction above: resetting first would lose the handles and leak what they
  // name.
  w = WarpState{};
  for (VkImageView& v : m_density.layers) {
    if (v) vkDestroyImageView(c.device, v, nullptr);
    v = VK_NULL_HANDLE;
  }
  c.DestroyImage(m_density.map);
  m_density = DensityState{};
  c.DestroyImage(m_rates.image);
  for (vk::Buffer& b : m_rates.counters) c.DestroyBuffer(b);
  m_rates = RateState{};
}

}  // namespace qs
