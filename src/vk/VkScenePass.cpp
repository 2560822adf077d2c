// The scene pass and its neighbours: the depth pre-pass with ambient occlusion, the passes between
// it and the scene pass (SpaceWarp, the mirror, shading rates), the lit scene with the sky, glass
// and sprites, the particles over it, and the depth read-back and copies the later passes read.
#include <algorithm>
#include <vector>

#include "app/core/Camera.h"
#include "scene/Scene.h"
#include "vk/BarrierMasks.h"
#include "vk/MemoryBarrier.h"
#include "vk/VkRendererCore.h"

namespace qs {

namespace {
using namespace vk::barrier;

// Records the middle of a frame: the depth pre-pass, the passes before the lit scene, the scene
// itself, the particles, then the fluid, read-back and subsurface steps. The steps share a
// FramePlan, whose cmd is replaced when FlushCommands hands back another buffer and whose
// depthFilled decides whether the scene pass loads or clears depth. Colour targets rest in the
// shader-read layout between passes. Scene depth leaves the pre-pass as an attachment and returns
// to its read layout in RecordScene with MSAA, otherwise in RecordParticlesOverScene. Barriers
// name the old layout by hand, so the steps must keep their order.
void ColorBarrier(VkCommandBuffer cmd, VkImage image, bool toAttachment, uint32_t layers = VK_REMAINING_ARRAY_LAYERS) {
  if (!image) return;
  if (toAttachment)
    vk::ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                     kFragment, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, kColorOut, kColorWrite,
                     VK_IMAGE_ASPECT_COLOR_BIT, 0, layers);
  else
    vk::ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     kColorOut, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, kFragment,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, layers);
}

// One barrier serves both directions: depth writes and sampled reads stand on both sides, so a
// caller gives only the two layouts. The from layout must be the one the image is really in, since
// Vulkan doesn't check or look it up. A missing image is skipped.
void DepthBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to) {
  if (!image) return;
  // the depth pyramid's compute pass reads it too
  vk::ImageBarrier(cmd, image, from, to, kDepthStages | kFragment | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                   kDepthWrite | VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                   kDepthStages | kFragment, kDepthWrite | VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                   VK_IMAGE_ASPECT_DEPTH_BIT);
}

// With flip the viewport starts at the bottom edge and has a negative height, which turns Vulkan's
// downward y into an upward one. For 1080 rows y is 1080 and height -1080, so clip y = +1 lands on
// row 0 and -1 on row 1080. The scissor stays unflipped, as it is in framebuffer pixels.
void SetViewport(VkCommandBuffer cmd, VkExtent2D extent, bool flip) {
  VkViewport v{0.0f, 0.0f, float(extent.width), float(extent.height), 0.0f, 1.0f};
  if (flip) {
    v.y = float(extent.height);
    v.height = -float(extent.height);
  }
  VkRect2D scissor{{0, 0}, extent};
  vkCmdSetViewport(cmd, 0, 1, &v);
  vkCmdSetScissor(cmd, 0, 1, &scissor);
}

}  // namespace

// Fills the scene depth before the lit pass when ambient occlusion or the pre-pass setting asks
// for it, then runs the steps that read that depth. Whichever branches run, scene depth ends in
// the attachment layout, which the scene pass relies on.
void VkRenderer::Core::RecordDepthPrepass(Scene& scene, FramePlan& f) {
  VkCommandBuffer cmd = f.cmd;
  const Camera& camera = f.cameras[0];
  const VkExtent2D render = f.render;
  vk::Image& depth = m_targets.sceneDepth;
  // This runs even if nothing is drawn below, because the later steps name the attachment layout
  // as the old one.
  DepthBarrier(cmd, depth.image, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL);
  f.depthFilled = false;
  // With MSAA the scene pass tests against the samples' own depth, so filling the single-sample
  // image would not help it. RecordScenePass lays down depth inside its own pass instead.
  if (!f.msaa && (m_settings.ssao || m_settings.prepass) && depth.view) {
    VkRenderingAttachmentInfo d{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    d.imageView = f.stereo ? m_targets.sceneDepthArray : depth.view;
    d.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    d.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    d.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    d.clearValue.depthStencil = {1.0f, 0};
    VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
    info.renderArea = {{0, 0}, render};
    info.layerCount = 1;
    // Mask 0b11 draws layers 0 and 1 in one go for the two eyes. With a non-zero mask Vulkan
    // ignores layerCount.
    info.viewMask = f.stereo ? 0b11u : 0u;
    info.pDepthAttachment = &d;
    vkCmdBeginRendering(cmd, &info);
    // The pass begins and ends even with nothing to draw, because its clear sets the depth to 1.0.
    // That is why depthFilled is true below in either case and the scene pass may load the image.
    if (f.drawn) DrawCameraDepth(cmd, render);
    vkCmdEndRendering(cmd);
    f.depthFilled = true;
    OccludeVirtual(cmd, render);
  }
  const glm::mat4& invViewProjJ = m_frameBlock.invViewProjJ;
  // These readers need depth in its read layout, so it is switched for them and switched back at
  // the end of the block. A step that samples this depth belongs between the two barriers.
  if (m_settings.ssao && f.depthFilled) {
    DepthBarrier(cmd, depth.image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL);
    if (f.vsmOn) MarkVsmPages(cmd, render, invViewProjJ, camera, !m_settings.fast_shadows && f.sunSize > 0.0001f);
    if (!f.stereo) RecordAmbientOcclusion(cmd, f.projection, camera.ortho, render);
    if (f.contactShadows) CopyDepthForContactShadows(cmd, render);
    DepthBarrier(cmd, depth.image, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL);
  }
  if (f.depthFilled && !f.stereo) RecordRtShadows(cmd, scene, render, invViewProjJ, camera);
  Mark("depth pre-pass + AO");
  // Recording has to go on in the returned buffer. The local cmd is stale after this line, so
  // anything added below must use f.cmd.
  if (f.giOnCompute) f.cmd = m_context->FlushCommands();
}

void VkRenderer::Core::RecordBeforeScene(FramePlan& f) {
  VkCommandBuffer cmd = f.cmd;
  // The motion and depth targets must both exist and neither side of the extent may be zero,
  // otherwise the pass is left out.
  if (m_warpTarget.motion && m_warpTarget.depth && m_warpTarget.extent.width && m_warpTarget.extent.height) {
    RenderSpaceWarp(cmd, f.stereo, m_visible, [&](VkPipeline p) { BindPipeline(cmd, p); });
    Mark("SpaceWarp");
  }
  // The mirror draws with the slot's setB, while the scene and particle passes take setA.
  RecordMirrorPass(cmd, m_slots[f.slot].setB);
  Mark("mirror");
  // This has to come before RecordScene: it decides whether a rate image is attached there and
  // sets m_perDrawRate for the opaque draws. Variable rates are refused while f.vendor or
  // f.upscaling is set.
  ShadingRatesStep(cmd, f.render, *f.world, !f.vendor && !f.upscaling);
  Mark("shading rates");
  if (f.msaa) f.cmd = m_context->FlushCommands();
}

void VkRenderer::Core::RecordScene(FramePlan& f) {
  const WorldSettings& world = *f.world;
  // Collects the later readers of scene depth. Without one of them the single-target tier may drop
  // depth at the end of the pass, so a new pass that samples it needs its condition added here.
  // With MSAA the value has no effect on what is stored.
  const bool depthReadLater = !m_particleDraws.empty() || (m_settings.ssr && m_settings.taa) || f.volumetric ||
                              m_settings.taa || (m_settings.dof && world.dof && !f.cameras[0].ortho) || f.vendor ||
                              f.fsrFrameGen;
  // with MSAA the samples' depth is the attachment: the scene depth is only sampled (binding 16) by
  // the sprites drawn inside the pass, so it must be in its read layout there
  if (f.msaa)
    DepthBarrier(f.cmd, m_targets.sceneDepth.image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                 VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL);
  PerFrame& slot = m_slots[f.slot];
  // depthFilled becomes loadDepth: a filled pre-pass is loaded, otherwise the scene pass clears
  // depth itself.
  RecordScenePass(f.cmd, f.render, f.views, slot.setA, f.depthFilled, depthReadLater);
  Mark("sky + opaque");
  // The flush follows the recording of the scene, so it covers ids written up to here. On memory
  // that isn't host-coherent the GPU could otherwise read old values.
  if (m_instanceIds) vmaFlushAllocation(m_context->allocator, slot.instanceIds.allocation, 0, VK_WHOLE_SIZE);
}

// Hands on the recorded commands, makes depth readable and draws the particles in a pass of their
// own.
void VkRenderer::Core::RecordParticlesOverScene(FramePlan& f) {
  f.cmd = m_context->FlushCommands();
  // With MSAA RecordScene has already made this change, and a second one would name a wrong old
  // layout.
  if (!f.msaa)
    DepthBarrier(f.cmd, m_targets.sceneDepth.image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                 VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL);
  const VkImageView gradedEye = f.graded ? (f.stereo ? m_output.arrayView : m_output.srgbView) : VK_NULL_HANDLE;
  // With MSAA or two eyes RecordScenePass has already drawn the particles, so drawing them here
  // would double them.
  if (!f.msaa && !f.stereo) RecordParticlePass(f.cmd, f.render, m_slots[f.slot].setA, gradedEye);
}

// Runs once scene depth is back in its read layout, since the fluid draw is given its view and the
// read-back names that layout as the old one.
void VkRenderer::Core::RecordAfterTransparency(FramePlan& f) {
  VkCommandBuffer cmd = f.cmd;
  const Camera& camera = f.cameras[0];
  if (!f.stereo && !f.graded && HasFluidSurfaces())
    DrawFluidSurfaces(cmd, m_slots[f.slot].setA, m_targets.sceneDepth.view, f.render, camera,
                      glm::vec3(m_frameBlock.sh[0]) * 0.282095f, f.iblStrength, f.haveSun, f.sunDir, f.sunLight);
  if (m_readbackRequested && !f.stereo) RecordDepthReadBack(cmd, f.render, f.slot);
  // Cleared only now because RecordScenePass looks at the request to decide whether to store
  // depth. It is dropped in stereo too, where no read-back is recorded, so the request doesn't
  // linger into a later frame.
  m_readbackRequested = false;
  Mark("transparent + particles");
  // RecordSubsurface comes last in the condition, so it records only when the other two hold, and
  // the pass is counted only if it reports success.
  if (f.screenSubsurface && DrawnSubsurface() && RecordSubsurface(cmd, camera, f.projection, f.render)) {
    m_stats.sss += 1;
    Mark("subsurface");
  }
}

// Copies the normal-motion and depth images into one host-visible buffer, colour first and depth
// straight after. Both images must come in shader-readable layouts and go back to them. The CPU
// may read the result only after the GPU has finished this frame.
void VkRenderer::Core::RecordDepthReadBack(VkCommandBuffer cmd, VkExtent2D render, int slot) {
  vk::Context& c = *m_context;
  Targets& t = m_targets;
  if (!t.normalMotion.image || !t.sceneDepth.image) return;
  const bool depth16 = m_config.depthFormat == VK_FORMAT_D16_UNORM;
  const uint64_t texels = uint64_t(render.width) * render.height;
  // A normal-motion texel takes 8 bytes and a depth texel 2 or 4. At 1920x1080 that is 2,073,600
  // texels: 16,588,800 bytes of colour plus 8,294,400 of 4-byte depth, 24,883,200 in all.
  const uint64_t need = texels * (8 + (depth16 ? 2 : 4));
  vk::Buffer& buffer = m_readBack[slot & 1];
  // The buffer only grows, so a smaller render size reuses it. An earlier frame may still be
  // writing the old one, hence the wait before it is destroyed. If creation fails the function
  // returns before any barrier, leaving the image layouts and m_lastReadBack as they were.
  if (buffer.size < need) {
    vkDeviceWaitIdle(c.device);
    c.DestroyBuffer(buffer);
    buffer = c.CreateBuffer(need, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    if (!buffer.buffer) return;
  }
  vk::ImageBarrier(cmd, t.normalMotion.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                   VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kColorOut | kFragment,
                   VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                   VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
  vk::ImageBarrier(cmd, t.sceneDepth.image, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL,
                   VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kDepthStages | kFragment,
                   kDepthWrite | VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                   VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
  // The row length and image height stay zero, which tells Vulkan that the rows are tightly
  // packed. The size above and the depth offset below count on that.
  VkBufferImageCopy copy{};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {render.width, render.height, 1};
  vkCmdCopyImageToBuffer(cmd, t.normalMotion.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer.buffer, 1, &copy);
  // Depth starts where the colour ends. A multiple of 8 also meets Vulkan's rule that a depth copy
  // starts at a multiple of 4.
  copy.bufferOffset = texels * 8;
  copy.imageSubresource.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
  vkCmdCopyImageToBuffer(cmd, t.sceneDepth.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer.buffer, 1, &copy);
  vk::ImageBarrier(cmd, t.normalMotion.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                   VK_ACCESS_2_TRANSFER_READ_BIT, kFragment, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
  vk::ImageBarrier(cmd, t.sceneDepth.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                   VK_ACCESS_2_TRANSFER_READ_BIT, kDepthStages | kFragment, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                   VK_IMAGE_ASPECT_DEPTH_BIT);
  // Size, depth format and buffer index are kept with the copy, because the render size may have
  // changed by the time it is read.
  m_lastReadBack = ReadBackCopy{true, render.width, render.height, depth16, slot & 1};
}

// Takes a second copy of the pre-pass depth, which stays readable while the scene depth is bound
// as an attachment. Both images must come in the depth-read layout and return to it, so the call
// belongs between the two barriers of RecordDepthPrepass.
void VkRenderer::Core::CopyDepthForContactShadows(VkCommandBuffer cmd, VkExtent2D render) {
  Targets& t = m_targets;
  if (!t.depthCopy.image || !t.sceneDepth.image) return;
  const VkPipelineStageFlags2 copy = VK_PIPELINE_STAGE_2_COPY_BIT;
  vk::ImageBarrier(cmd, t.sceneDepth.image, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL,
                   VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kDepthStages | kFragment,
                   kDepthWrite | VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, copy, VK_ACCESS_2_TRANSFER_READ_BIT,
                   VK_IMAGE_ASPECT_DEPTH_BIT);
  vk::ImageBarrier(cmd, t.depthCopy.image, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kFragment, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, copy,
                   VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
  VkImageCopy region{};
  // Only layer 0 is copied, at mip 0.
  region.srcSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
  region.dstSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
  region.extent = {render.width, render.height, 1};
  vkCmdCopyImage(cmd, t.sceneDepth.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t.depthCopy.image,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  vk::ImageBarrier(cmd, t.depthCopy.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                   VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, copy, VK_ACCESS_2_TRANSFER_WRITE_BIT, kFragment,
                   VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
  vk::ImageBarrier(cmd, t.sceneDepth.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, copy, VK_ACCESS_2_TRANSFER_READ_BIT,
                   kDepthStages | kFragment, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
}

// Records the lit scene in one rendering pass, or in two when glass must sample what is behind it.
// The order inside is depth for MSAA, sky, opaque, blended, sprites, and the particles when they
// can't have their own pass. views of 2 draws both eyes at once.
void VkRenderer::Core::RecordScenePass(VkCommandBuffer cmd, VkExtent2D render, uint32_t views, VkDescriptorSet set,
                                 bool loadDepth, bool depthReadLater) {
  vk::Context& c = *m_context;
  Targets& t = m_targets;
  const bool stereo = views == 2;
  const bool single = m_config.tiers.singleTarget;
  const bool msaa = c.msaaSamples > 1 && t.msaaColor.image;
  // The place in this array is the attachment index, so it has to match the shaders' output
  // locations. The single-target tier attaches just the first.
  vk::Image* colors[4] = {&t.sceneColor, &t.normalMotion, &t.specular, &t.reflectionWeight};
  const uint32_t colorCount = single ? 1 : 4;
  // This leaves before the first barrier, so no image is stranded in an attachment layout.
  if (!t.sceneColor.image || !t.sceneDepth.image) return;
  const bool drawn = !stereo || (m_setMode & 1) != 0;
  // graded, the eye image (its layer, or both layers) is the colour attachment and sceneColor rests
  const bool graded = m_setMode >= 2;
  const VkImageView eyeView = stereo ? m_output.arrayView : m_output.srgbView;
  // Glass splits the pass in two, which costs a store and a load of the attachments, so it is set
  // only when a transmissive surface is visible and the copy image exists. It is never set when
  // graded.
  const bool glass = drawn && !graded && t.transmissionCopy.image &&
                     std::any_of(m_visibleBlended.begin(), m_visibleBlended.end(),
                                 [](const DrawRecord& d) { return d.transmissive; });
  // Graded output skips index 0, as sceneColor isn't attached and keeps its read layout. The loop
  // at the end of the function must start at the same index.
  for (uint32_t i = graded ? 1 : 0; i < colorCount; ++i) ColorBarrier(cmd, colors[i]->image, true);
  if (graded)
    vk::ImageBarrier(cmd, m_output.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, kAll,
                     VK_ACCESS_2_NONE, kColorOut, kColorWrite, VK_IMAGE_ASPECT_COLOR_BIT, stereo ? 0 : m_output.layer,
                     stereo ? 2 : 1);
  vk::Image& samples = graded ? t.gradedMsaa : t.msaaColor;
  // UNDEFINED drops the old samples, which is fine since neither image carries anything over from
  // the last frame.
  if (msaa) {
    vk::ImageBarrier(cmd, samples.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                     kColorOut, VK_ACCESS_2_NONE, kColorOut, kColorWrite);
    vk::ImageBarrier(cmd, t.msaaDepth.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                     kDepthStages, VK_ACCESS_2_NONE, kDepthStages, kDepthWrite, VK_IMAGE_ASPECT_DEPTH_BIT);
  }
  VkRenderingAttachmentInfo a[4] = {};
  for (uint32_t i = 0; i < colorCount; ++i) {
    a[i].sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    a[i].imageView = (i == 0 && graded) ? eyeView : (i == 0 && stereo) ? t.sceneColorArray : colors[i]->view;
    a[i].imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // The colours are not cleared, so a pixel is undefined until the sky or a surface covers it.
    a[i].loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  }
  if (msaa) {
    // The single-sample view moves to the resolve slot before imageView is overwritten with the
    // samples; swapping these lines would lose it.
    a[0].resolveImageView = a[0].imageView;
    a[0].resolveImageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    a[0].resolveMode = VK_RESOLVE_MODE_AVERAGE_BIT;
    a[0].imageView = samples.view;
    // the glass pass goes on from the samples after the copy
    a[0].storeOp = glass ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
  }
  VkRenderingAttachmentInfo d{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  d.imageView = msaa ? t.msaaDepth.view : (stereo ? t.sceneDepthArray : t.sceneDepth.view);
  d.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
  // The samples' depth was discarded above, so with MSAA it is cleared even if the pre-pass filled
  // the scene depth.
  d.loadOp = loadDepth && !msaa ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_CLEAR;
  d.clearValue.depthStencil = {1.0f, 0};
  // the single-target tier keeps depth in the tile unless a later pass reads it; with MSAA only
  // the glass pass's second half reads the samples' depth
  const bool storeDepth = msaa ? glass : (glass || depthReadLater || !single || m_readbackRequested);
  d.storeOp = storeDepth ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
  m_stats.depth_stored = storeDepth;
  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{0, 0}, render};
  info.layerCount = 1;
  info.viewMask = stereo ? 0b11u : 0u;
  info.colorAttachmentCount = colorCount;
  info.pColorAttachments = a;
  info.pDepthAttachment = &d;
  // The chained struct lives in m_rates, not on this stack, and info is used again when glass
  // reopens the pass.
  info.pNext = SceneRateAttachment(stereo);
  vkCmdBeginRendering(cmd, &info);
  SetViewport(cmd, render, true);
  vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
  m_drawSet = set;
  if (drawn && msaa && (m_settings.ssao || m_settings.prepass) && m_scene.inPassPrepass) {
    // the samples' depth first, so the lit pass shades each pixel once
    std::vector<DrawRecord> solid, cutouts;
    // Solid surfaces and alpha-tested ones need different pipelines. A record that is both
    // alpha-tested and transmissive goes into neither list, so it lays down no depth here.
    for (const DrawRecord& r : m_visible) {
      if (!r.alphaTested) solid.push_back(r);
      else if (!r.transmissive) cutouts.push_back(r);
    }
    BindPipeline(cmd, m_scene.inPassPrepass);
    DrawOpaque(cmd, solid, 0, false);
    DrawVirtual(cmd, 0, 0, false, 3);
    if (!cutouts.empty() && m_scene.inPassPrepassCutout) {
      BindPipeline(cmd, m_scene.inPassPrepassCutout);
      RecordDraws(cmd, cutouts, 0, false);
    }
    m_cutoutsDrawn = true;
  }
  VkPipeline sky = m_scene.sky;
  if (sky && drawn && !SkipPass("sky")) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, sky);
    // A 1x1 rate with both combiners on KEEP overrides the rate image, so the sky is shaded at
    // full rate.
    if (c.variableRateShading) {
      VkExtent2D rate{1, 1};
      VkFragmentShadingRateCombinerOpKHR ops[2] = {VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR,
                                                   VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR};
      vkCmdSetFragmentShadingRateKHR(cmd, &rate, ops);
    }
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_layouts.scene, 0, 1, &set, 0, nullptr);
    // Three vertices without a vertex buffer: one triangle that covers the screen.
    vkCmdDraw(cmd, 3, 1, 0, 0);
  }
  if (drawn) {
    // opaque, then the blended surfaces back to front in runs of one kind, then the sprites
    BindPipeline(cmd, m_scene.lit);
    DrawOpaque(cmd, m_visible, 0, false);
    DrawVirtual(cmd, 0, 0, false, 3);
    // Both flags hold for the opaque draws only, so blended surfaces and sprites are drawn without
    // them.
    m_cutoutsDrawn = m_perDrawRate = false;
    if (glass) {
      // glass refracts what the opaque pass drew: a copy with its mip chain, then the pass goes on
      vkCmdEndRendering(cmd);
      CopyForGlass(cmd, render, views);
      // info points at a and d, so editing them in place is enough for the second begin. The first
      // half's contents must be loaded, or the opaque scene would vanish behind the glass. With
      // MSAA the samples are resolved again at the end and then no longer needed.
      for (uint32_t i = 0; i < colorCount; ++i) a[i].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
      d.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
      if (msaa) a[0].storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
      vkCmdBeginRendering(cmd, &info);
      SetViewport(cmd, render, true);
      vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
    }
    if (!SkipPass("blend")) {
      const std::vector<DrawRecord>& blended = m_visibleBlended;
      // Cuts the sorted list into runs that share a pipeline without changing its order. Glass,
      // glass, blended, glass gives the runs 0-2, 2-3 and 3-4 (end excluded); joining the last run
      // to the first would break the back-to-front order.
      for (size_t i = 0; i < blended.size();) {
        size_t end = i + 1;
        while (end < blended.size() && blended[end].transmissive == blended[i].transmissive) ++end;
        BindPipeline(cmd, blended[i].transmissive ? m_scene.glass : m_scene.blended);
        DrawOpaque(cmd, std::vector<DrawRecord>(blended.begin() + long(i), blended.begin() + long(end)), 0, false);
        i = end;
      }
    }
    DrawSprites(cmd);
    // with MSAA (and for both eyes at once) the sprites go in this pass, without the depth fade
    if ((msaa || stereo) && !SkipPass("particles")) DrawParticles(cmd, false);
  }
  vkCmdEndRendering(cmd);
  for (uint32_t i = graded ? 1 : 0; i < colorCount; ++i) ColorBarrier(cmd, colors[i]->image, false);
}

// Makes the multisampled target for graded output match the given size, format, layers and sample
// count, and returns false if it can't be created. A rebuild waits for the device and destroys the
// old image, so call it before recording anything that uses the image.
bool VkRenderer::Core::EnsureGradedMsaa(VkExtent2D render, uint32_t views, VkFormat format) {
  vk::Context& c = *m_context;
  vk::Image& image = m_targets.gradedMsaa;
  if (image.image && image.format == format && image.width == render.width && image.height == render.height &&
      image.samples == c.msaaSamples && image.layers == views)
    return true;
  vkDeviceWaitIdle(c.device);
  c.DestroyImage(image);
  // A transient image may live in tile memory alone. That works because graded passes never split
  // for glass, so the samples are resolved and never stored.
  image = MakeTarget(render.width, render.height, format,
                     VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT, views, 1,
                     static_cast<VkSampleCountFlagBits>(c.msaaSamples));
  return image.image != VK_NULL_HANDLE;
}

// Copies the opaque picture into transmissionCopy and builds its mips. It must be called between
// two rendering passes, as Vulkan forbids copies inside one. With MSAA sceneColor already holds
// the resolve of the first half.
void VkRenderer::Core::CopyForGlass(VkCommandBuffer cmd, VkExtent2D render, uint32_t views) {
  Targets& t = m_targets;
  const VkPipelineStageFlags2 copy = VK_PIPELINE_STAGE_2_COPY_BIT;
  vk::ImageBarrier(cmd, t.sceneColor.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                   VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kColorOut, kColorWrite, copy, VK_ACCESS_2_TRANSFER_READ_BIT);
  vk::ImageBarrier(cmd, t.transmissionCopy.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kFragment, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                   VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);  // the copy and the blits
  // each view's layer side by side
  for (uint32_t v = 0; v < views; ++v) {
    VkImageCopy region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, v, 1};
    region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // At a render width of 1000 the first eye starts at x = 0 and the second at x = 1000, so the
    // copy image must be at least views times the render width across.
    region.dstOffset = {int32_t(v * render.width), 0, 0};
    region.extent = {render.width, render.height, 1};
    vkCmdCopyImage(cmd, t.sceneColor.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t.transmissionCopy.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  }
  // No barrier below changes this image's layout, while the next call expects it in the
  // shader-read one, so GenerateMips has to leave it there.
  GenerateMips(cmd, t.transmissionCopy.image, t.transmissionCopy.width, t.transmissionCopy.height,
               t.transmissionCopy.mipLevels, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, copy,
               VK_ACCESS_2_TRANSFER_WRITE_BIT);
  vk::ImageBarrier(cmd, t.sceneColor.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, copy, VK_ACCESS_2_TRANSFER_READ_BIT, kColorOut,
                   kColorWrite);
  // The second half loads depth and the other colours, which get no barrier of their own here.
  // This wide one makes the first half's writes visible to it.
  vk::MemoryBarrier(cmd, kAll, VK_ACCESS_2_MEMORY_WRITE_BIT, kAll, kAnyAccess);
}

}  // namespace qs
