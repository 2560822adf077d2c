// The ray-traced reflections' denoiser: a temporal pass that reprojects last frame's history where
// the surface is the same, then three widening edge-aware spatial passes. Its images stay in
// general layout; the result is reflPingA.
#include "vk/BarrierMasks.h"
#include "vk/MemoryBarrier.h"
#include "vk/VkRendererCore.h"

namespace qs {

namespace {
using namespace vk::barrier;

// Must match the shader's push block: 4 floats, 2 ints and 2 more ints make 32 bytes, the size
// CreateOtherLayouts gives reflDenoisePipe. A new field has to change both.
struct DenoisePush {
  float proj[4];
  int32_t size[2];
  int32_t mode, reset;
};
static_assert(sizeof(DenoisePush) == 32);

}  // namespace

// Replaces the seven images with ones of the new size. The old handles are copied into the
// deferred call because the member is cleared straight after, and commands recorded earlier may
// still use the images.
void VkRenderer::Core::MakeDenoiserImages(VkCommandBuffer cmd, VkExtent2D size) {
  vk::Context& c = *m_context;
  Denoiser& d = m_denoiser;
  vk::Image* images[] = {&d.history[0], &d.history[1], &d.moments[0], &d.moments[1], &d.pingA, &d.pingB, &d.guide};
  for (vk::Image* image : images) {
    if (!image->image) continue;
    vk::Image old = *image;
    c.Defer([&c, old]() mutable { c.DestroyImage(old); });
    *image = vk::Image{};
  }
  // Both usages are needed: a pass writes an image as storage and a later pass samples it.
  const VkImageUsageFlags usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
  for (vk::Image* image : images) {
    const bool moments = image == &d.moments[0] || image == &d.moments[1];
    *image = c.CreateImage(size.width, size.height,
                           moments ? VK_FORMAT_R16G16_SFLOAT : VK_FORMAT_R16G16B16A16_SFLOAT, usage);
    if (image->image)
      vk::ImageBarrier(cmd, image->image, VK_IMAGE_LAYOUT_UNDEFINED, kGeneral, VK_PIPELINE_STAGE_2_NONE, 0, kCompute,
                       VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
  }
  // Fresh images hold undefined texels, so the next temporal pass has to start without history.
  m_history.denoiserValid = false;
}

// Destroys at once, without Defer, so the GPU must have finished with the images. The reset also
// clears the history index and the last frame number.
void VkRenderer::Core::DestroyDenoiser() {
  Denoiser& d = m_denoiser;
  for (vk::Image* image : {&d.history[0], &d.history[1], &d.moments[0], &d.moments[1], &d.pingA, &d.pingB, &d.guide})
    m_context->DestroyImage(*image);
  d = Denoiser{};
}

// Records one temporal and three spatial passes. Any early return leaves lastFrame behind, so the
// next run sees a gap in the frame numbers and resets its history.
void VkRenderer::Core::DenoiseReflections(VkCommandBuffer cmd, VkExtent2D size, const glm::vec4& proj) {
  Denoiser& d = m_denoiser;
  if (!m_fixed.reflDenoise || !m_targets.reflections.view || size.width == 0 || size.height == 0) return;
  if (!d.history[0].image || d.history[0].width != size.width || d.history[0].height != size.height)
    MakeDenoiserImages(cmd, size);
  // An image that could not be made has no view; the frame then goes on without denoising.
  for (const vk::Image* image : {&d.history[0], &d.history[1], &d.moments[0], &d.moments[1], &d.pingA, &d.pingB,
                                 &d.guide})
    if (!image->view) return;
  // The history pair swaps roles by index ^ 1: with index 0 the pass reads 0 and writes 1. History
  // counts only if it is valid and from the frame just before: lastFrame 41 is used in frame 42,
  // but in frame 43 the state asks for a reset.
  DenoiseState state{cmd, size, proj, d.index, d.index ^ 1,
                     !(m_history.denoiserValid && d.lastFrame + 1 == m_history.frame)};
  // also orders the scene's targets (the depth's move to read-only, the reflections' writes) before
  // the compute reads
  vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                    VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT, kCompute,
                    VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT | VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, m_fixed.reflDenoise);
  DenoisePass(state, 0, m_targets.reflections.view, kRead, d.history[state.next].view);
  // The targets alternate A, B, A so that no pass reads the image it writes and the result ends in
  // pingA.
  DenoisePass(state, 1, d.history[state.next].view, kGeneral, d.pingA.view);
  DenoisePass(state, 2, d.pingA.view, kGeneral, d.pingB.view);
  DenoisePass(state, 3, d.pingB.view, kGeneral, d.pingA.view);
  d.index = state.next;
  m_history.denoiserValid = true;
  d.lastFrame = m_history.frame;
}

// Records one dispatch with a set of its own. The set comes from the slot's pool and is not freed
// here, since BeginSlot resets that pool as a whole.
void VkRenderer::Core::DenoisePass(const DenoiseState& state, int mode, VkImageView input, VkImageLayout inputLayout,
                             VkImageView output) {
  vk::Context& c = *m_context;
  Denoiser& d = m_denoiser;
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = m_slots[c.currentFrame].pool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &m_layouts.reflDenoise;
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (vkAllocateDescriptorSets(c.device, &alloc, &set) != VK_SUCCESS) return;
  const VkSampler nearest = m_samplers.nearestClamp, linear = m_samplers.linearClamp;
  constexpr VkDescriptorType kSampled = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  constexpr VkDescriptorType kStorage = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
  const bool temporal = mode == 0;
  const Targets& t = m_targets;
  WriteDescriptor(set, 0, kSampled, VK_NULL_HANDLE, input, nearest, inputLayout);
  WriteDescriptor(set, 1, kSampled, VK_NULL_HANDLE, d.history[state.last].view, linear, kGeneral);
  // The temporal pass reads last frame's moments and writes the new ones at binding 7; the spatial
  // passes read those new ones.
  WriteDescriptor(set, 2, kSampled, VK_NULL_HANDLE, d.moments[temporal ? state.last : state.next].view, nearest,
                  kGeneral);
  WriteDescriptor(set, 3, kSampled, VK_NULL_HANDLE, t.sceneDepth.view, nearest, kDepthRead);
  WriteDescriptor(set, 4, kSampled, VK_NULL_HANDLE, t.normalMotion.view, nearest, kRead);
  WriteDescriptor(set, 5, kSampled, VK_NULL_HANDLE, t.specular.view, nearest, kRead);
  WriteDescriptor(set, 6, kStorage, VK_NULL_HANDLE, output, VK_NULL_HANDLE, kGeneral);
  WriteDescriptor(set, 7, kStorage, VK_NULL_HANDLE, temporal ? d.moments[state.next].view : d.pingB.view,
                  VK_NULL_HANDLE, kGeneral);
  // The guide is bound both as storage and as sampled, which the general layout permits.
  WriteDescriptor(set, 8, kStorage, VK_NULL_HANDLE, d.guide.view, VK_NULL_HANDLE, kGeneral);
  WriteDescriptor(set, 9, kSampled, VK_NULL_HANDLE, d.guide.view, nearest, kGeneral);
  vkCmdBindDescriptorSets(state.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, m_layouts.reflDenoisePipe, 0, 1, &set, 0,
                          nullptr);
  const DenoisePush push{{state.proj.x, state.proj.y, state.proj.z, state.proj.w},
                         {int32_t(state.size.width), int32_t(state.size.height)},
                         mode,
                         state.reset ? 1 : 0};
  vkCmdPushConstants(state.cmd, m_layouts.reflDenoisePipe, vk::kPushStages, 0, sizeof push, &push);
  // One group per 8 by 8 pixels, rounded up so the edge is covered: a width of 1920 gives 240
  // groups, 1921 gives 241.
  vkCmdDispatch(state.cmd, (state.size.width + 7) / 8, (state.size.height + 7) / 8, 1);
  // The next pass samples what this one wrote, and a fragment shader may sample the last result,
  // so both stages wait.
  vk::MemoryBarrier(state.cmd, kCompute, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, kCompute | kFragment,
                    VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

}  // namespace qs
