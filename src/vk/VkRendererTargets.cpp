// The frame's render targets and the two depth pyramids of occlusion culling.
#include <cmath>

#include "app/core/Log.h"
#include "vk/BarrierMasks.h"
#include "vk/FrameMath.h"
#include "vk/VkRendererCore.h"

namespace qs {

namespace {
constexpr VkFormat kHalf4 = VK_FORMAT_R16G16B16A16_SFLOAT;
constexpr VkImageUsageFlags S = VK_IMAGE_USAGE_SAMPLED_BIT, C = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                            D = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, T = VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                            R = VK_IMAGE_USAGE_TRANSFER_DST_BIT, W = VK_IMAGE_USAGE_STORAGE_BIT,
                            X = VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT;
using namespace vk::barrier;

// Rounds down but never reaches zero, since Vulkan refuses an empty image: 1921 wide gives 960,
// and 1 stays 1.
VkExtent2D Half(VkExtent2D e) { return {std::max(e.width / 2, 1u), std::max(e.height / 2, 1u)}; }
// Levels down to 1x1, set by the longer side: for 1920x1080, log2(1920) is about 10.9, floored to
// 10, plus one gives 11. The 1u keeps log2 away from zero.
uint32_t FullMips(uint32_t w, uint32_t h) {
  return static_cast<uint32_t>(std::floor(std::log2(static_cast<double>(std::max({w, h, 1u}))))) + 1;
}
}  // namespace

// More than one layer gives an array view, which a shader expecting a plain 2D texture can't take.
// EnsureTargets therefore swaps in single-layer views for the two-view case.
vk::Image VkRenderer::Core::MakeTarget(uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage,
                                 uint32_t layers, uint32_t mips, VkSampleCountFlagBits samples) {
  VkImageViewType type = layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
  return m_context->CreateImage(width, height, format, usage, mips, layers, type, samples);
}

// Frees at once, so the GPU must be done with the targets. The exposure images are left out on
// purpose of the list: EnsureTargets keeps them across a resize, and DestroyFrameObjects frees
// them.
void VkRenderer::Core::DestroyTargets() {
  vk::Context& c = *m_context;
  Targets& t = m_targets;
  // These views exist beside the one inside each vk::Image, so they need their own destroy call,
  // made before their images go. Nulling them matters because a later one-view setup doesn't
  // assign them again.
  for (VkImageView* v : {&t.sceneColorArray, &t.sceneColorLayer1, &t.sceneDepthArray}) {
    if (*v) vkDestroyImageView(c.device, *v, nullptr);
    *v = VK_NULL_HANDLE;
  }
  for (vk::Image* image :
       {&t.sceneColor, &t.normalMotion, &t.specular, &t.reflectionWeight, &t.sceneDepth, &t.depthCopy, &t.scratchColor,
        &t.rtSunShadow, &t.msaaColor, &t.msaaDepth, &t.transmissionCopy, &t.mirrorColor, &t.mirrorNormalMotion,
        &t.mirrorSpecular, &t.mirrorWeight, &t.mirrorDepth, &t.aoRaw, &t.ao, &t.reflections, &t.reflectionsBlurred,
        &t.fog, &t.taaHistory[0], &t.taaHistory[1], &t.otherEyeHistory[0], &t.otherEyeHistory[1], &t.motionBlurColor,
        &t.dofColor, &t.dofBlur, &t.focus[0], &t.focus[1], &t.logLuminance, &t.luminanceMeans, &t.motionVectors,
        &t.upscaledColor, &t.hudlessCopy, &t.gradedMsaa})
    c.DestroyImage(*image);
  for (vk::Image& image : t.bloomDown) c.DestroyImage(image);
  for (vk::Image& image : t.bloomUp) c.DestroyImage(image);
  t.bloomDown.clear();
  t.bloomUp.clear();
}

// The full teardown: what DestroyTargets frees, plus what outlives a resize, namely exposure, the
// depth pyramids and the sky read-back buffers. Nothing is deferred here, so the GPU must be idle.
void VkRenderer::Core::DestroyFrameObjects() {
  vk::Context& c = *m_context;
  DestroyTargets();
  DestroyPostObjects();
  for (vk::Image& e : m_targets.exposure) c.DestroyImage(e);
  for (int p = 0; p < 2; ++p) {
    for (VkImageView v : m_hzb.levels[p]) vkDestroyImageView(c.device, v, nullptr);
    m_hzb.levels[p].clear();
    c.DestroyImage(m_hzb.image[p]);
  }
  for (vk::Buffer& b : m_skyReadBack) c.DestroyBuffer(b);
}

// Rebuilds the size-dependent targets when the output size, render size or view count changes, or
// when per-eye history is wanted and missing. Otherwise it returns early, so it is cheap to call
// repeatedly. A rebuild stalls the GPU, clears the histories and rewrites the descriptors that
// point at the old views.
void VkRenderer::Core::EnsureTargets(VkExtent2D out, VkExtent2D render, uint32_t views) {
  Targets& t = m_targets;
  bool perEye = m_history.perEye;
  bool same = t.sceneColor.image && t.sceneColor.width == render.width && t.sceneColor.height == render.height &&
              t.taaHistory[0].width == out.width && t.taaHistory[0].height == out.height &&
              (!perEye || t.otherEyeHistory[0].image) && t.views == views;
  if (same) return;
  vk::Context& c = *m_context;
  // The old images are destroyed directly and both slots' descriptors are rewritten below, and
  // neither is allowed while a submitted frame still uses them.
  vkDeviceWaitIdle(c.device);
  DestroyTargets();
  // DestroyTargets also dropped upscaledColor, so the vendor upscaler has to start again with a
  // reset.
  m_history.vendorValid = false;

  const VkFormat color = m_config.sceneColorFormat, depth = m_config.depthFormat;
  const VkExtent2D half = Half(render), halfOut = Half(out);
  t.views = views;
  t.sceneColor = MakeTarget(render.width, render.height, color, T | S | C, views);
  // With two views MakeTarget returns an array view. It moves to sceneColorArray, and `view`
  // becomes layer 0 alone so the single-image passes go on working unchanged. Layer 1 gets a view
  // of its own. DestroyTargets frees the array view and the layer 1 view separately.
  if (views == 2 && t.sceneColor.image) {
    t.sceneColorArray = t.sceneColor.view;
    t.sceneColor.view = c.CreateImageView(t.sceneColor.image, color, VK_IMAGE_VIEW_TYPE_2D, 0, 1, 1);
    t.sceneColorLayer1 = c.CreateImageView(t.sceneColor.image, color, VK_IMAGE_VIEW_TYPE_2D, 1, 1, 1);
  }
  // The views share one single-layer image side by side: two views of 1500x1600 make it 3000x1600,
  // with FullMips giving 12 levels. It is both a copy source and a copy destination, which filling
  // a mip chain by blits within the image requires.
  t.transmissionCopy = MakeTarget(render.width * views, render.height, color, T | R | S, 1,
                                  FullMips(render.width * views, render.height));
  t.mirrorColor = MakeTarget(half.width, half.height, color, S | C);
  t.mirrorNormalMotion = MakeTarget(half.width, half.height, kHalf4, S | C);
  t.mirrorSpecular = MakeTarget(half.width, half.height, kHalf4, S | C);
  t.mirrorWeight = MakeTarget(half.width, half.height, VK_FORMAT_R8G8B8A8_UNORM, S | C);
  t.mirrorDepth = MakeTarget(half.width, half.height, depth, S | D);

  // T: the depth and normal read-back copies it
  t.normalMotion = MakeTarget(render.width, render.height, kHalf4, T | S | C);
  t.specular = MakeTarget(render.width, render.height, kHalf4, S | C);
  t.reflectionWeight = MakeTarget(render.width, render.height, VK_FORMAT_R8G8B8A8_UNORM, S | C);
  t.scratchColor = MakeTarget(render.width, render.height, kHalf4, S | C);
  t.motionBlurColor = MakeTarget(out.width, out.height, kHalf4, S | C);
  t.dofColor = MakeTarget(out.width, out.height, kHalf4, S | C);
  t.sceneDepth = MakeTarget(render.width, render.height, depth, T | S | D, views);
  // The same swap as for sceneColor, but no separate view of layer 1 is kept for depth.
  if (views == 2 && t.sceneDepth.image) {
    t.sceneDepthArray = t.sceneDepth.view;
    t.sceneDepth.view = c.CreateImageView(t.sceneDepth.image, depth, VK_IMAGE_VIEW_TYPE_2D, 0, 1, 1);
  }
  t.depthCopy = MakeTarget(render.width, render.height, depth, R | S);
  // Transient images may live in tile memory alone, so their contents can't be counted on after
  // the pass. They have neither sampled nor transfer usage, so anything needed later has to be
  // resolved into sceneColor or sceneDepth.
  if (c.msaaSamples > 1) {
    auto samples = static_cast<VkSampleCountFlagBits>(c.msaaSamples);
    t.msaaColor = MakeTarget(render.width, render.height, color, C | X, views, 1, samples);
    t.msaaDepth = MakeTarget(render.width, render.height, depth, D | X, views, 1, samples);
  }

  t.aoRaw = MakeTarget(half.width, half.height, VK_FORMAT_R8_UNORM, S | C);
  t.ao = MakeTarget(half.width, half.height, VK_FORMAT_R8_UNORM, S | C);
  t.reflections = MakeTarget(half.width, half.height, kHalf4, S | W | C | T);
  t.rtSunShadow = MakeTarget(render.width, render.height, VK_FORMAT_R32_SFLOAT, S | W | T);
  t.reflectionsBlurred = MakeTarget(half.width, half.height, kHalf4, S | C);
  t.fog = MakeTarget(half.width, half.height, kHalf4, S | C);
  t.dofBlur = MakeTarget(halfOut.width, halfOut.height, kHalf4, S | C);
  for (vk::Image& f : t.focus) f = MakeTarget(1, 1, VK_FORMAT_R32_SFLOAT, S | C);
  t.logLuminance = MakeTarget(64, 64, VK_FORMAT_R32_SFLOAT, S | C);
  t.luminanceMeans = MakeTarget(8, 8, VK_FORMAT_R32_SFLOAT, S | C);
  bool exposureMade = false;
  // Made once and then kept, so the exposure reached so far carries over a resize instead of
  // adapting from nothing.
  if (!t.exposure[0].image) {
    for (vk::Image& e : t.exposure) e = MakeTarget(1, 1, VK_FORMAT_R32G32_SFLOAT, T | S | C);
    exposureMade = true;
  }
  for (vk::Image& h : t.taaHistory) h = MakeTarget(out.width, out.height, kHalf4, T | S | C);
  if (perEye)
    for (vk::Image& h : t.otherEyeHistory) h = MakeTarget(out.width, out.height, kHalf4, S | C);
  std::vector<vk::Extent> chain = vk::BloomChain({out.width, out.height}, m_config.tier.bloomLevels);
  // The smallest level gets no bloomUp image, as there is nothing below it to add: a chain of 5
  // gives 5 down and 4 up. Entry i of both lists has the same size. Writing `i + 1 < size` also
  // avoids the unsigned wrap of `size - 1` on an empty chain.
  for (size_t i = 0; i < chain.size(); ++i) {
    t.bloomDown.push_back(MakeTarget(chain[i].width, chain[i].height, kHalf4, S | C));
    if (i + 1 < chain.size()) t.bloomUp.push_back(MakeTarget(chain[i].width, chain[i].height, kHalf4, S | C));
  }

  // Color images that passes expect to find in the shader-read layout at the start of a frame. The
  // multisampled pair is absent because it is never sampled, and the depth images follow
  // separately since they need the depth aspect and another layout.
  std::vector<vk::Image*> toRead = {&t.sceneColor, &t.normalMotion, &t.specular, &t.reflectionWeight, &t.scratchColor,
                                    &t.rtSunShadow, &t.transmissionCopy, &t.mirrorColor, &t.mirrorNormalMotion,
                                    &t.mirrorSpecular, &t.mirrorWeight, &t.aoRaw, &t.ao, &t.reflections,
                                    &t.reflectionsBlurred, &t.fog, &t.taaHistory[0], &t.taaHistory[1],
                                    &t.motionBlurColor, &t.dofColor, &t.dofBlur, &t.focus[0], &t.focus[1],
                                    &t.logLuminance, &t.luminanceMeans};
  // Only when just made: a transition from UNDEFINED lets the driver discard the contents, which
  // would lose a kept exposure.
  if (exposureMade) toRead.insert(toRead.end(), {&t.exposure[0], &t.exposure[1]});
  if (perEye) toRead.insert(toRead.end(), {&t.otherEyeHistory[0], &t.otherEyeHistory[1]});
  for (vk::Image& b : t.bloomDown) toRead.push_back(&b);
  for (vk::Image& b : t.bloomUp) toRead.push_back(&b);
  c.Immediate([&](VkCommandBuffer cmd) {
    for (vk::Image* image : toRead) {
      // An image that couldn't be created has a null handle, which a barrier must not name.
      if (!image->image) continue;
      vk::ImageBarrier(cmd, image->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, kAll,
                       VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    }
    for (vk::Image* image : {&t.sceneDepth, &t.mirrorDepth, &t.depthCopy}) {  // sampled as depth before any copy
      if (!image->image) continue;
      vk::ImageBarrier(cmd, image->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, kAll,
                       VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                       VK_IMAGE_ASPECT_DEPTH_BIT);
    }
  });

  const VkImageLayout read = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  const VkImageLayout depthRead = VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL;
  constexpr VkDescriptorType kSampled = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  // Both frame slots hold descriptors to the destroyed views, so both are rewritten, not just the
  // current one. The device was idled above, which makes touching the other slot legal.
  for (int s = 0; s < 2; ++s) {
    // Writes one element of the texture array. A target with no view, or a position past the end
    // of m_textures, is skipped and that element stays as it was.
    auto element = [&](int32_t position, const vk::Image& image, VkSampler sampler, VkImageLayout layout) {
      if (!image.view || static_cast<size_t>(position) >= m_textures.size()) return;
      WriteFrameDescriptor(s, vk::kBindTextures, kSampled, VK_NULL_HANDLE, image.view, sampler, layout,
                           static_cast<uint32_t>(position));
    };
    element(vk::kTexTransmission, t.transmissionCopy, m_samplers.texture, read);
    element(vk::kTexMirror, t.mirrorColor, m_samplers.linearClamp, read);
    element(vk::kTexDepthCopy, t.depthCopy, m_samplers.nearestClamp, depthRead);
    element(vk::kTexRtSunShadow, t.rtSunShadow, m_samplers.nearestClamp, read);
    if (t.ao.view)
      WriteFrameDescriptor(s, vk::kBindAo, kSampled, VK_NULL_HANDLE, t.ao.view, m_samplers.linearClamp, read);
    if (t.sceneDepth.view)
      WriteFrameDescriptor(s, vk::kBindSceneDepth, kSampled, VK_NULL_HANDLE, t.sceneDepth.view,
                           m_samplers.nearestClamp, depthRead);
  }
  // The new history images hold undefined data, so the next frame must not blend with them or read
  // the old focus.
  m_history.taaValid = m_history.otherEyeTaaValid = m_history.focusValid = false;
}

// Makes the extra vendor targets on first need. It tests whether they exist and not their size,
// relying on DestroyTargets to drop them on a resize, so call it after EnsureTargets with the same
// sizes.
void VkRenderer::Core::EnsureFsrTargets(VkExtent2D out, VkExtent2D render, bool upscaled, bool hudless) {
  Targets& t = m_targets;
  vk::Context& c = *m_context;
  std::vector<vk::Image*> made;
  if (!t.motionVectors.image) {
    t.motionVectors = MakeTarget(render.width, render.height, VK_FORMAT_R16G16_SFLOAT, S | C);
    made.push_back(&t.motionVectors);
  }
  if (upscaled && !t.upscaledColor.image) {
    t.upscaledColor = MakeTarget(out.width, out.height, kHalf4, S | W | C);
    m_history.vendorValid = false;
    made.push_back(&t.upscaledColor);
  }
  // The copy from the swapchain needs a compatible format, so a change of swapchain format, such
  // as a switch to HDR, makes this image again even at the same size.
  if (hudless && (!t.hudlessCopy.image || t.hudlessCopy.format != c.swapchainFormat)) {
    c.DestroyImage(t.hudlessCopy);
    t.hudlessCopy = MakeTarget(out.width, out.height, c.swapchainFormat, R | S);
    made.push_back(&t.hudlessCopy);
  }
  // The usual case once the targets exist, and it avoids an extra queue submission.
  if (made.empty()) return;
  c.Immediate([&](VkCommandBuffer cmd) {
    for (vk::Image* image : made)
      if (image->image)
        vk::ImageBarrier(cmd, image->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, kAll,
                         VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
  });
}

// Makes the two depth pyramids again when the render size changes. Unlike EnsureTargets it doesn't
// idle the GPU: the old ones are handed to Defer, since frames in flight may still be reading
// them.
void VkRenderer::Core::EnsureHzb(VkExtent2D render) {
  vk::Context& c = *m_context;
  if (m_hzb.image[0].image && m_hzb.size.width == render.width && m_hzb.size.height == render.height) return;
  for (int p = 0; p < 2; ++p) {
    vk::Image old = m_hzb.image[p];
    std::vector<VkImageView> views = m_hzb.levels[p];
    // Captured by value because the members are emptied straight afterwards. `mutable` is needed
    // as DestroyImage takes a non-const image.
    c.Defer([&c, old, views]() mutable {
      for (VkImageView v : views) vkDestroyImageView(c.device, v, nullptr);
      c.DestroyImage(old);
    });
    m_hzb.levels[p].clear();
    m_hzb.image[p] = vk::Image{};
  }
  vk::Extent size = vk::PyramidExtent({render.width, render.height});
  uint32_t mips = vk::PyramidLevels({render.width, render.height});
  for (int p = 0; p < 2; ++p) {
    m_hzb.image[p] = MakeTarget(size.width, size.height, VK_FORMAT_R32_SFLOAT, S | W, 1, mips);
    if (!m_hzb.image[p].image) continue;
    // A storage image descriptor reaches a single mip level, so BuildHzb needs one view per level
    // to write through. Reads go through the image's own view.
    for (uint32_t i = 0; i < mips; ++i) {
      VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
      info.image = m_hzb.image[p].image;
      info.viewType = VK_IMAGE_VIEW_TYPE_2D;
      info.format = VK_FORMAT_R32_SFLOAT;
      info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, i, 1, 0, 1};
      VkImageView view = VK_NULL_HANDLE;
      vkCreateImageView(c.device, &info, nullptr, &view);
      m_hzb.levels[p].push_back(view);
    }
  }
  // GENERAL and not a read layout, because BuildHzb samples one level of the image while writing
  // the next.
  c.Immediate([&](VkCommandBuffer cmd) {
    for (int p = 0; p < 2; ++p)
      if (m_hzb.image[p].image)
        vk::ImageBarrier(cmd, m_hzb.image[p].image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, kAll,
                         VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
  });
  // Holds the render size, not the pyramid's own extent, because the early return above compares
  // against the render size.
  m_hzb.size = render;
  // The fresh pyramids hold no depth yet, so culling must not trust them.
  m_hzb.complete = false;
}

// Fills the pyramid that `m_hzb.index` does not point at (index 0 builds 1), so the one last built
// stays readable. Level 0 comes from sceneDepth, and each later level from the one above it. It
// returns true only once every level has been recorded, and sceneDepth must be in the depth-read
// layout.
bool VkRenderer::Core::BuildHzb(VkCommandBuffer cmd, VkExtent2D depthSize) {
  vk::Context& c = *m_context;
  const int p = m_hzb.index ^ 1;
  vk::Image& pyramid = m_hzb.image[p];
  if (!pyramid.image || !m_fixed.hzb || !m_targets.sceneDepth.view) return false;
  // Makes earlier compute reads, such as culling against this image, finish before its levels are
  // overwritten.
  VkMemoryBarrier2 before{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  before.srcStageMask = before.dstStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
  before.srcAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
  before.dstAccessMask = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
  VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.memoryBarrierCount = 1;
  dep.pMemoryBarriers = &before;
  vkCmdPipelineBarrier2(cmd, &dep);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, m_fixed.hzb);
  int32_t srcW = static_cast<int32_t>(depthSize.width), srcH = static_cast<int32_t>(depthSize.height);
  for (uint32_t i = 0; i < pyramid.mipLevels; ++i) {
    // A new set per level: a bound set can't be rewritten while the command buffer still needs it,
    // and the levels differ in source and target. The current frame's pool must have room for
    // `mipLevels` of them.
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = m_slots[c.currentFrame].pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &m_layouts.depthPyramid;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (vkAllocateDescriptorSets(c.device, &alloc, &set) != VK_SUCCESS) {
      Log("warn ", "Vulkan: no descriptor set for occlusion's depth pyramid");
      return false;  // not complete: occlusion must not read a half-stale pyramid as this frame's
    }
    if (i == 0)
      WriteDescriptor(set, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, m_targets.sceneDepth.view,
                      m_samplers.nearestClamp, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL);
    else
      WriteDescriptor(set, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, pyramid.view,
                      m_samplers.nearestClamp, VK_IMAGE_LAYOUT_GENERAL);
    WriteDescriptor(set, 1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_NULL_HANDLE, m_hzb.levels[p][i], VK_NULL_HANDLE,
                    VK_IMAGE_LAYOUT_GENERAL);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, m_layouts.depthPyramidPipe, 0, 1, &set, 0, nullptr);
    // Each level halves and stops at 1: a 1024x512 pyramid at level 10 gives 1 and 0, and the
    // second is raised to 1.
    int32_t dstW = std::max<int32_t>(pyramid.width >> i, 1), dstH = std::max<int32_t>(pyramid.height >> i, 1);
    // The last value is the source mip. Levels 0 and 1 both pass 0, the first meaning sceneDepth's
    // single mip and the second the pyramid's own mip 0. Level 5 reads mip 4.
    int32_t push[5] = {srcW, srcH, dstW, dstH, i == 0 ? 0 : static_cast<int32_t>(i) - 1};
    vkCmdPushConstants(cmd, m_layouts.depthPyramidPipe, vk::kPushStages, 0, sizeof push, push);
    // Rounds up so the edge texels are covered: 100 wide gives 13 groups, where plain division
    // would give 12 and reach just 96.
    vkCmdDispatch(cmd, (dstW + 7) / 8, (dstH + 7) / 8, 1);
    // The next level samples what this one wrote, so the write has to be finished and visible
    // first. After the last level the same barrier serves later compute reads.
    VkMemoryBarrier2 after{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    after.srcStageMask = after.dstStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    after.srcAccessMask = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
    after.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
    dep.pMemoryBarriers = &after;
    vkCmdPipelineBarrier2(cmd, &dep);
    srcW = dstW, srcH = dstH;
  }
  return true;
}

}  // namespace qs
