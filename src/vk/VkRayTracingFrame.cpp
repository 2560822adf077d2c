// Where the Vulkan frame meets ray tracing: the path-traced frame, the lamps' ray-traced slots and
// their image, the traced shadows after the depth pre-pass, and traced reflections in place of the
// screen-space ones.
#include <algorithm>
#include <cstring>

#include "app/core/Camera.h"
#include "scene/Scene.h"
#include "vk/BarrierMasks.h"
#include "vk/VkRayTracing.h"
#include "vk/VkRendererCore.h"

namespace qs {

namespace {
using namespace vk::barrier;
}  // namespace

// Decides, frame by frame, where traced images take the place of raster ones. PrepareRayTracing
// comes first: it stores the inputs in m_rtInputs, picks ray queries or compute, and hands lamps
// their slots. RecordRtShadows and RecordRtReflections then read that state, so it must be current
// when they record. A path-traced frame goes straight from the tracer to PostProcess, and returns
// false before any history is dropped when the tracer gives no image.
bool VkRenderer::Core::RecordPathTracedFrame(VkCommandBuffer cmd, Scene& scene, const Camera& camera, VkExtent2D render,
                                       const WorldSettings& world, float dt) {
  const vk::Image* traced = PathTrace(cmd, scene, camera, render, m_rtInputs);
  if (!traced) return false;
  // nothing of the raster frame's history holds for the next one
  m_history.taaValid = m_history.prevValid = m_history.vendorValid = m_history.denoiserValid = false;
  Mark("path tracing");
  FlushSlotWrites(m_context->currentFrame);
  m_slots[m_context->currentFrame & 1].inFlight = true;
  PostProcess(cmd, *traced, world, dt, 0.0f);
  return true;
}

// Reads m_requests and m_lights, so both must already hold this frame's lights.
void VkRenderer::Core::PrepareRayTracing(const RtInputs& inputs, VkExtent2D render, bool perspective, bool stereo) {
  if (!m_rt) return;
  vk::Context& c = *m_context;
  vk::RtState& rt = *m_rt;
  m_rtInputs = inputs;
  // Chosen afresh each frame because UploadRayScene clears the flag when the acceleration
  // structures can't be built; such a failure therefore lasts one frame.
  rt.hardware = m_settings.rt_hardware && HasHardwareRt();
  // Cleared ahead of the early return, so a frame without lamp shadows leaves zero and
  // RecordRtShadows skips the lamp pass.
  rt.lampSlots = 0;
  if (!m_settings.rt_lamp_shadows || !perspective || stereo || !rt.pipes.lampShadows) return;
  // the shadowed lamps, in the light list's order
  std::vector<int> candidates;
  for (const vk::ShadowRequest& r : m_requests) candidates.push_back(r.light);
  std::sort(candidates.begin(), candidates.end());
  rt.lampSlots = vk::AssignRtLampSlots(m_lights, candidates, render.width, rt.lampWidthWarned);
  if (rt.lampSlots == 0) return;
  // the slots' image: four RGBA8 groups side by side
  const uint32_t width = 4 * render.width;
  // A render width of 1920 needs an image 7680 wide; while the size holds, the image and its
  // descriptors stay as they are.
  if (rt.lampImage.image && rt.lampImage.width == width && rt.lampImage.height == render.height) return;
  vk::DeferImage(c, rt.lampImage);
  rt.lampImage = c.CreateImage(width, render.height, VK_FORMAT_R8G8B8A8_UNORM,
                               VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
  if (!rt.lampImage.image) {
    // Without an image the slots carried in params.z have nothing to point at, so each value goes
    // back through RtLampTileOf and the zero count turns the lamp pass off.
    for (vk::GpuLight& light : m_lights) light.params.z = float(vk::RtLampTileOf(light.params.z));
    rt.lampSlots = 0;
    return;
  }
  // The image has to start in the read layout, because ToGeneral names that as the old layout
  // before the first trace.
  c.Immediate([&](VkCommandBuffer cmd) {
    vk::ImageBarrier(cmd, rt.lampImage.image, VK_IMAGE_LAYOUT_UNDEFINED, kRead, VK_PIPELINE_STAGE_2_NONE, 0,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | kCompute, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
  });
  if (size_t(vk::kTexRtLampShadow) < m_textures.size()) m_textures[vk::kTexRtLampShadow].view = rt.lampImage.view;
  // Both frame slots share the one lampImage, so both sets need the new view.
  for (int s = 0; s < 2; ++s)
    WriteFrameDescriptor(s, vk::kBindTextures, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE,
                         rt.lampImage.view, m_samplers.nearestClamp, kRead, uint32_t(vk::kTexRtLampShadow));
}

void VkRenderer::Core::RecordRtShadows(VkCommandBuffer cmd, Scene& scene, VkExtent2D render, const glm::mat4& invViewProj,
                                 const Camera& camera) {
  if (!m_rt) return;
  vk::RtState& rt = *m_rt;
  const bool sun = m_settings.rt_shadows && !camera.ortho && m_sun.present && m_sun.shadowed && rt.pipes.sunShadows;
  const bool lamps = rt.lampSlots > 0 && rt.lampImage.image;
  if (!sun && !lamps) return;
  vk::Image& depth = m_targets.sceneDepth;
  // Compute samples the depth between this barrier and its mirror below, which gives the
  // attachment layout back to the scene pass.
  vk::ImageBarrier(cmd, depth.image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL,
                   kDepthStages, kDepthAccess, kCompute, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                   VK_IMAGE_ASPECT_DEPTH_BIT);
  if (sun) {
    TraceSunShadows(cmd, scene, m_rtInputs, render, invViewProj, camera);
    m_stats.rt_shadows = true;
    Mark("ray-traced shadows");
  }
  if (lamps) {
    TraceLampShadows(cmd, scene, render, invViewProj, camera, uint32_t(m_lights.size()));
    m_stats.rt_lamp_shadows = rt.lampSlots;
    Mark("ray-traced lamp shadows");
  }
  vk::ImageBarrier(cmd, depth.image, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                   kCompute, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, kDepthStages, kDepthAccess,
                   VK_IMAGE_ASPECT_DEPTH_BIT);
  // the scene pass reads the traced images in place of the maps (the block goes to the GPU with the frame)
  m_frameBlock.rt = glm::vec4(sun ? 1.0f : 0.0f, lamps ? 1.0f : 0.0f, float(render.width), m_frameBlock.rt.w);
  PerFrame& slot = m_slots[m_context->currentFrame & 1];
  // Patches only these 16 bytes of the mapped block and flushes just that range.
  if (slot.frame.mapped) {
    constexpr size_t at = offsetof(vk::GpuFrameBlock, rt);
    std::memcpy(static_cast<uint8_t*>(slot.frame.mapped) + at, &m_frameBlock.rt, sizeof m_frameBlock.rt);
    vmaFlushAllocation(m_context->allocator, slot.frame.allocation, at, sizeof m_frameBlock.rt);
  }
}

const vk::Image* VkRenderer::Core::RecordRtReflections(VkCommandBuffer cmd, Scene& scene, const vk::Image& current,
                                                 VkExtent2D render, const glm::mat4& invViewProj,
                                                 const glm::mat4& projection, const Camera& camera) {
  Targets& t = m_targets;
  // Everything is checked before tracing, so one missing target or pipeline sends the whole effect
  // to the screen-space path.
  if (!m_rt || !m_rt->pipes.reflections || camera.ortho || !t.reflections.image || !t.reflectionsBlurred.image ||
      !t.scratchColor.image || !m_fixed.ssrBlur || !m_fixed.ssrComposite)
    return RecordReflections(cmd, current, render);
  const VkExtent2D half{t.reflections.width, t.reflections.height};
  TraceReflections(cmd, scene, m_rtInputs, half, invViewProj, camera);
  m_stats.rt_reflections = true;
  PostInput reflected{t.reflections.view, kRead};
  if (m_settings.rt_denoise && m_fixed.reflDenoise) {
    DenoiseReflections(cmd, half, glm::vec4(projection[0][0], projection[1][1], projection[2][2], projection[3][2]));
    // The denoised image counts only when it was made this frame; otherwise the raw trace is
    // composed. It is read in the general layout, unlike the traced target.
    if (m_denoiser.pingA.view && m_denoiser.lastFrame == m_history.frame) {
      reflected = {m_denoiser.pingA.view, kGeneral};
      m_stats.rt_denoised = true;
    }
  } else {
    // A frame without denoising breaks the chain, so its history must not be taken up later.
    m_history.denoiserValid = false;
  }
  return ComposeReflections(cmd, current, reflected, render);
}

}  // namespace qs
