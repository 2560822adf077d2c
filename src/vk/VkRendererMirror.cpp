// The planar mirror: its reflected camera's frame block (set B) and its half-size pass, whose
// picture the mirror's own surface shows through bindless slot 3.
#include <cstring>

#include <glm/geometric.hpp>

#include "vk/BarrierMasks.h"
#include "vk/FrameBlock.h"
#include "vk/VkRendererCore.h"

namespace qs {

namespace {
using namespace vk::barrier;
// Draws the scene a second time from a camera reflected in a plane, into targets of its own that
// are left ready for sampling. WriteMirrorBlock has to run first in a frame: it derives
// m_mirrorBlock from the main frame block and copies it into the frame's buffer at set B's offset.
// RecordMirrorPass then culls against that same block through MirrorList and records the sky and
// the surviving draws with the descriptor set it is given.
constexpr VkAccessFlags2 kColorAccess = VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
}  // namespace

bool VkRenderer::Core::WriteMirrorBlock(PerFrame& slot, const glm::mat4& view, const glm::mat4& projection,
                                  VkExtent2D render) {
  // The buffer must reach a whole block past set B's offset, or the copy would run over its end.
  // On false m_mirrorBlock keeps its earlier contents, so the mirror's view is not this frame's.
  if (!m_lists.mirror || !slot.frame.mapped || slot.frame.size < vk::kFrameBlockSetBOffset + sizeof(vk::GpuFrameBlock))
    return false;
  m_mirrorBlock = vk::MirrorFrameBlock(m_frameBlock, view, projection, m_lists.mirrorPlane, render.width, render.height);
  std::memcpy(static_cast<char*>(slot.frame.mapped) + vk::kFrameBlockSetBOffset, &m_mirrorBlock, sizeof m_mirrorBlock);
  // Mapped memory may not be host-coherent, so the write has to be flushed before the GPU reads
  // it.
  vmaFlushAllocation(m_context->allocator, slot.frame.allocation, 0, VK_WHOLE_SIZE);
  return true;
}

std::vector<VkRenderer::Core::DrawRecord> VkRenderer::Core::MirrorList() const {
  std::vector<DrawRecord> list;
  if (!m_lists.mirror) return list;
  const vk::Planes planes = vk::FrustumPlanes(m_mirrorBlock.viewProj);
  const glm::vec3 n(m_lists.mirrorPlane);
  const float d = m_lists.mirrorPlane.w;
  for (const std::vector<DrawRecord>* draws : {&m_lists.opaque, &m_lists.virtualWhole})
    for (const DrawRecord& draw : *draws) {
      // The mirror can't be drawn into its own picture: its surface would sample the colour image
      // while that image is an attachment.
      if (draw.entity == m_lists.mirrorEntity || draw.hiddenFromCamera) continue;
      // The distance is true for a unit normal. With n = (0,0,1) and d = -2, a sphere of radius 1
      // at z = 0.5 gives -1.5 < -1 and is dropped, while one at z = 1.5 gives -0.5 and stays, as
      // it straddles the plane.
      if (glm::dot(n, draw.centre) + d < -draw.radius) continue;  // wholly behind the glass
      if (vk::SphereInPlanes(planes, 6, draw.centre, draw.radius)) list.push_back(draw);
    }
  return list;
}

void VkRenderer::Core::RecordMirrorPass(VkCommandBuffer cmd, VkDescriptorSet set) {
  Targets& t = m_targets;
  if (!m_lists.mirror || !t.mirrorColor.image || !t.mirrorDepth.image || !set) return;
  const std::vector<DrawRecord> list = MirrorList();
  const bool single = m_config.tiers.singleTarget;
  // the scene set's pipelines are multisampled with MSAA; the mirror's targets are not
  const bool msaa = m_context->msaaSamples > 1;
  const VkPipeline sky = msaa ? m_fixed.skySingle : m_scene.sky;
  const VkPipeline lit = msaa ? m_fixed.litSingle : m_scene.lit;
  vk::Image* colors[4] = {&t.mirrorColor, &t.mirrorNormalMotion, &t.mirrorSpecular, &t.mirrorWeight};
  // Must agree with the colour formats BaseSceneRecord gives the pipelines: one in single-target
  // mode, otherwise four.
  const uint32_t colorCount = single ? 1 : 4;
  // Expects the images in the sampled layout that the closing barriers put back, so one frame's
  // pass chains to the next. Waiting on fragment reads keeps this pass from overwriting a picture
  // still being sampled.
  for (uint32_t i = 0; i < colorCount; ++i)
    vk::ImageBarrier(cmd, colors[i]->image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, kFragment, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                     kColorOut, kColorAccess);
  vk::ImageBarrier(cmd, t.mirrorDepth.image, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL,
                   VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, kDepthStages | kFragment,
                   VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, kDepthStages, kDepthAccess, VK_IMAGE_ASPECT_DEPTH_BIT);

  const VkExtent2D extent{t.mirrorColor.width, t.mirrorColor.height};
  VkRenderingAttachmentInfo a[4] = {};
  for (uint32_t i = 0; i < colorCount; ++i) {
    a[i].sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    a[i].imageView = colors[i]->view;
    a[i].imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    a[i].loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;  // the sky covers every pixel
    a[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  }
  VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  depth.imageView = t.mirrorDepth.view;
  depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
  depth.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  depth.clearValue.depthStencil = {1.0f, 0};
  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{0, 0}, extent};
  info.layerCount = 1;
  info.colorAttachmentCount = colorCount;
  info.pColorAttachments = a;
  info.pDepthAttachment = &depth;
  vkCmdBeginRendering(cmd, &info);
  // The negative height turns y upward: at a height of 540, clip y = 1 lands on row 0 and y = -1
  // on row 540.
  VkViewport viewport{0.0f, float(extent.height), float(extent.width), -float(extent.height), 0.0f, 1.0f};
  const VkRect2D scissor{{0, 0}, extent};
  vkCmdSetViewport(cmd, 0, 1, &viewport);
  vkCmdSetScissor(cmd, 0, 1, &scissor);
  vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
  if (sky) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, sky);
    // The sky pipeline declares the rate as dynamic state when the device has it, so it must be
    // set before the draw; both KEEP ops hold it at 1x1.
    if (m_context->variableRateShading) {
      const VkExtent2D rate{1, 1};
      const VkFragmentShadingRateCombinerOpKHR ops[2] = {VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR,
                                                         VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR};
      vkCmdSetFragmentShadingRateKHR(cmd, &rate, ops);
    }
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_layouts.scene, 0, 1, &set, 0, nullptr);
    vkCmdDraw(cmd, 3, 1, 0, 0);
  }
  if (lit && !list.empty()) {
    // The set and the cull flag are members, so both are put back after the draws; otherwise later
    // draws would inherit the reflected view.
    const VkDescriptorSet before = m_drawSet;
    m_drawSet = set;
    m_frontFaceCull = true;  // a reflected view turns faces around
    BindPipeline(cmd, lit);
    DrawOpaque(cmd, list, 0, false);
    m_frontFaceCull = false;
    m_drawSet = before;
  }
  vkCmdEndRendering(cmd);
  for (uint32_t i = 0; i < colorCount; ++i)
    vk::ImageBarrier(cmd, colors[i]->image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, kColorOut, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                     kFragment, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
  vk::ImageBarrier(cmd, t.mirrorDepth.image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                   VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, kDepthStages, kDepthAccess, kDepthStages | kFragment,
                   VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
}

}  // namespace qs
