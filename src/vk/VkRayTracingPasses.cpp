// The ray-traced passes of the Vulkan frame: the path tracer (its own two images and the shared
// accumulation rule), sun shadows, lamp shadows and reflections. Each uploads the ray scene first
// (once a frame), writes its parameter slot, binds one set and runs its compute pipeline, or the
// ray-query variant when the frame traces in hardware.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "app/core/Camera.h"
#include "render/GpuLights.h"
#include "vk/BarrierMasks.h"
#include "vk/MemoryBarrier.h"
#include "vk/VkRayTracing.h"
#include "vk/VkRendererCore.h"

namespace qs {

namespace {
using namespace vk::barrier;
// Records the compute work that traces rays for the frame. PathTrace stands alone, with its own
// images and a sum that PathTraceAccumulator lets go on or restarts. The sun, lamp and reflection
// passes fill parameters through ScreenParams, choose their images in RtBindings and leave
// barriers, set and dispatch to RunScreenPass. UploadRayScene has to come before the instance
// count is read and the pipeline is picked, since it rebuilds rt.scene and may clear rt.hardware.
// Between passes the output images rest in the read layout, which the next barrier relies on.
constexpr VkPipelineStageFlags2 kDepthTests =
    VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;


// Names the read layout as the old one, which keeps the contents but requires the image to be in
// it. Earlier sampling in fragment and compute shaders finishes before the new writes start.
void ToGeneral(VkCommandBuffer cmd, VkImage image) {
  vk::ImageBarrier(cmd, image, kRead, kGeneral, kFragment | kCompute, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, kCompute,
                   VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
}
// The other half of ToGeneral: storage writes become visible to fragment and compute sampling.
void ToRead(VkCommandBuffer cmd, VkImage image) {
  vk::ImageBarrier(cmd, image, kGeneral, kRead, kCompute, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, kFragment | kCompute,
                   VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

// A pass's own view of the frame's inputs.
vk::RtParams ScreenParams(const glm::mat4& invViewProj, const Camera& camera, VkExtent2D extent, uint32_t frame,
                          int instances) {
  vk::RtParams p;
  p.uInvViewProj = invViewProj;
  p.uCamPos = camera.position;
  p.uFrame = frame;
  // The size of the pass's own output, which for reflections is the smaller target rather than the
  // render size.
  p.uSize = glm::vec2(float(extent.width), float(extent.height));
  p.uRtInstanceCount = instances;
  return p;
}
}  // namespace

namespace vk {
void SetRtSun(RtParams& p, const glm::vec3& toSun, const glm::vec3& sunColor, float sunAngle) {
  const float length = glm::length(toSun);
  // Dividing a zero vector by its length would give NaNs, hence the fixed direction. For example,
  // (0, 3, 4) has length 5 and becomes (0, 0.6, 0.8).
  p.uToSun = length > 0.0f ? toSun / length : glm::vec3(0.0f, 1.0f, 0.0f);
  p.uSunColor = sunColor;
  p.uSunCosAngle = SunCosAngle(sunAngle);
}

int WriteRtLamps(VkRenderer::Core& renderer, Context& c, Buffer& buffer, const std::vector<qs::GpuLight>& lamps) {
  // Room for at least one record, because a Vulkan buffer can't have size zero.
  renderer.EnsureBuffer(buffer, std::max<size_t>(1, lamps.size()) * sizeof(qs::GpuLight),
                        VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true);
  // A count of zero keeps the shader from reading lamps that were not written.
  if (!buffer.mapped) return 0;
  if (lamps.empty()) std::memset(buffer.mapped, 0, sizeof(qs::GpuLight));
  else std::memcpy(buffer.mapped, lamps.data(), lamps.size() * sizeof(qs::GpuLight));
  vmaFlushAllocation(c.allocator, buffer.allocation, 0, VK_WHOLE_SIZE);
  return int(lamps.size());
}

void WriteRtParams(Context& c, RtFrame& f, uint32_t slot, const RtParams& params) {
  if (!f.params.mapped) return;
  // The GPU reads these bytes when the command buffer runs, not when it is recorded. Each pass
  // therefore needs its own slot, or a later pass would overwrite the parameters of an earlier
  // dispatch.
  std::memcpy(static_cast<uint8_t*>(f.params.mapped) + slot * kRtParamsStride, &params, sizeof params);
  vmaFlushAllocation(c.allocator, f.params.allocation, slot * kRtParamsStride, sizeof params);
}
}  // namespace vk

// Gives the output image in the read layout, or null when tracing can't be done. The steps depend
// on their order: the upload supplies the change flag and instance count that the accumulation
// rule needs, and the rule's result goes into the parameters before the dispatch.
const vk::Image* VkRenderer::Core::PathTrace(VkCommandBuffer cmd, Scene& scene, const Camera& camera, VkExtent2D extent,
                                       const RtInputs& in) {
  if (!m_rt || !m_rt->pipes.pathTrace || extent.width == 0 || extent.height == 0) return nullptr;
  vk::Context& c = *m_context;
  vk::RtState& rt = *m_rt;
  PerFrame& slot = m_slots[c.currentFrame & 1];
  vk::RtFrame& f = rt.frames[c.currentFrame & 1];
  // 2. images for the extent; new ones start the sum again
  bool restart = false;
  // Testing the output alone is enough, since both images are made together with the same extent.
  if (!rt.output.image || rt.output.width != extent.width || rt.output.height != extent.height) {
    vk::DeferImage(c, rt.accumulation);
    vk::DeferImage(c, rt.output);
    rt.accumulation = c.CreateImage(extent.width, extent.height, VK_FORMAT_R32G32B32A32_SFLOAT,
                                    VK_IMAGE_USAGE_STORAGE_BIT);
    rt.output = c.CreateImage(extent.width, extent.height, VK_FORMAT_R16G16B16A16_SFLOAT,
                              VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    if (!rt.accumulation.image || !rt.output.image) {
      // No command has used these new images yet, so they can go at once instead of through
      // DeferImage.
      c.DestroyImage(rt.accumulation);
      c.DestroyImage(rt.output);
      return nullptr;
    }
    // Kept in the state until the layout barriers are recorded, as those must know that the images
    // have no layout yet.
    rt.newImages = true;
    restart = true;
  }
  // 3-5.
  const bool changed = UploadRayScene(cmd, scene);
  const std::vector<GpuLight> lamps = BuildGpuLights(scene);
  const int lampCount = vk::WriteRtLamps(*this, c, f.lamps, lamps);
  const glm::mat4 viewProj = camera.Projection(float(extent.width) / float(std::max(extent.height, 1u))) * camera.View();
  // 6. the accumulation rule
  const int bounces = std::clamp(m_settings.path_bounces, 1, 16);
  const uint32_t frame = uint32_t(rt.accumulator.frame);
  glm::vec3 toSun = glm::length(in.toSun) > 0.0f ? glm::normalize(in.toSun) : glm::vec3(0.0f, 1.0f, 0.0f);
  // Gets everything that shapes the picture, from the view and lamps to the sun, sky and bounces,
  // so that it can tell whether the old sum still fits.
  const PathTraceAccumulator::Result step =
      rt.accumulator.Update(restart, changed, rt.scene.instanceCount, viewProj, lamps, toSun, in.sunColor,
                            in.skyIntensity, in.ibl, bounces);
  // 7. its parameters
  vk::RtParams p = ScreenParams(glm::inverse(viewProj), camera, extent, frame, int(rt.scene.instanceCount));
  vk::SetRtSun(p, in.toSun, in.sunColor, in.sunAngle);
  p.uSkyIntensity = in.skyIntensity;
  p.uIBL = in.ibl;
  p.uLightCount = lampCount;
  // New images hold undefined texels, so they force a reset whatever the rule says.
  p.uReset = step.reset || rt.newImages ? 1 : 0;
  p.uHistoryCap = step.HistoryCap();
  p.uMaxBounces = bounces;
  vk::WriteRtParams(c, f, vk::kRtSlotPathTrace, p);
  // 8. both images to general
  const VkAccessFlags2 readWrite = VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
  // An undefined old layout discards the contents, which is right only for new images; otherwise
  // general to general keeps the sum. Read and write access appear on both sides because the image
  // carries over from one frame's dispatch to the next.
  vk::ImageBarrier(cmd, rt.accumulation.image, rt.newImages ? VK_IMAGE_LAYOUT_UNDEFINED : kGeneral, kGeneral,
                   kCompute, readWrite, kCompute, readWrite);
  vk::ImageBarrier(cmd, rt.output.image, rt.newImages ? VK_IMAGE_LAYOUT_UNDEFINED : kRead, kGeneral,
                   kFragment | kCompute, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, kCompute,
                   VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
  // From here on the barriers must name the real old layouts: general for the sum, read for the
  // output.
  rt.newImages = false;
  // the sky image was remade earlier in the frame for the fragment stage; the tracer reads it too
  vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT, kCompute,
                VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
  // 9-10.
  RtBindings b;
  // All passes share one set layout, so the probe images the path tracer has no data for get the
  // placeholder.
  b.irradiance = b.distance = rt.placeholder.view;
  b.out0 = rt.accumulation.view;
  b.out1 = rt.output.view;
  b.paramsSlot = vk::kRtSlotPathTrace;
  VkDescriptorSet set = WriteRtSet(slot, b);
  if (!set) {
    // Even without a dispatch the output returns to the read layout, because the next call names
    // it as the old one.
    ToRead(cmd, rt.output.image);
    return nullptr;
  }
  // Picked after the upload, which may have turned ray queries off for this frame.
  const VkPipeline pipeline = rt.hardware && rt.pipes.pathTraceHw ? rt.pipes.pathTraceHw : rt.pipes.pathTrace;
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, rt.pipeLayout, 0, 1, &set, 0, nullptr);
  // Rounds up to groups of 8 by 8 pixels: 1920 by 1080 gives 240 by 135 groups, and a height of
  // 1081 would give 136, so the edge is covered.
  vkCmdDispatch(cmd, (extent.width + 7) / 8, (extent.height + 7) / 8, 1);
  ToRead(cmd, rt.output.image);
  // A negative count would wrap to a huge unsigned number.
  m_stats.path_samples = uint32_t(std::max(rt.accumulator.samples, 0));
  return &rt.output;
}

// The shared steps of the three screen passes.
namespace {
// What differs between the screen passes besides their bindings. The hardware pipeline may be
// null, and then the compute one runs.
struct ScreenPass {
  VkPipeline compute, hardware;
  VkImage output;
  VkExtent2D extent;
  bool depthBefore;  // shadows end with a barrier before later depth tests
};
}  // namespace

// Expects the output in the read layout and leaves it there, whether or not a descriptor set was
// had. Without a set nothing is dispatched and the image keeps its earlier contents.
static void RunScreenPass(VkRenderer::Core& r, vk::RtState& rt, VkCommandBuffer cmd, VkRenderer::Core::PerFrame& slot,
                          const VkRenderer::Core::RtBindings& bindings, const ScreenPass& pass) {
  // 3-4. the scene's depth and colour writes before the compute reads; the output to general
  vk::MemoryBarrier(cmd, kDepthTests | VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, kCompute,
                VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
  ToGeneral(cmd, pass.output);
  // 5. the dispatch, when a set could be had
  if (VkDescriptorSet set = r.WriteRtSet(slot, bindings)) {
    const VkPipeline pipeline = rt.hardware && pass.hardware ? pass.hardware : pass.compute;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, rt.pipeLayout, 0, 1, &set, 0, nullptr);
    vkCmdDispatch(cmd, (pass.extent.width + 7) / 8, (pass.extent.height + 7) / 8, 1);
  }
  // 6.
  ToRead(cmd, pass.output);
  // Later depth tests may write the depth that the compute shader is still sampling, so they wait
  // for it.
  if (pass.depthBefore)
    vk::MemoryBarrier(cmd, kCompute, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, kDepthTests,
                  VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
}

// Needs finished scene depth, which RecordRtShadows has put in a readable layout before calling.
void VkRenderer::Core::TraceSunShadows(VkCommandBuffer cmd, Scene& scene, const RtInputs& in, VkExtent2D extent,
                                 const glm::mat4& invViewProj, const Camera& camera) {
  if (!m_rt || !m_rt->pipes.sunShadows || !m_targets.rtSunShadow.image) return;
  vk::Context& c = *m_context;
  vk::RtState& rt = *m_rt;
  const int s = c.currentFrame & 1;
  // The change flag is ignored, as nothing is summed over frames here; only the side effects on
  // rt.scene and the buffers matter.
  UploadRayScene(cmd, scene);
  // the shader declares the lamps though it reads none
  vk::WriteRtLamps(*this, c, rt.frames[s].lamps, BuildGpuLights(scene));
  vk::RtParams p = ScreenParams(invViewProj, camera, extent, uint32_t(m_history.frame), int(rt.scene.instanceCount));
  vk::SetRtSun(p, in.toSun, in.sunColor, in.sunAngle);
  vk::WriteRtParams(c, rt.frames[s], vk::kRtSlotSunShadows, p);
  RtBindings b;
  // The pass writes one image, so the second output and the probe images get the placeholder.
  b.irradiance = b.distance = b.out1 = rt.placeholder.view;
  b.out0 = m_targets.rtSunShadow.view;
  b.paramsSlot = vk::kRtSlotSunShadows;
  b.depth = m_targets.sceneDepth.view;
  RunScreenPass(*this, rt, cmd, m_slots[s], b,
                {rt.pipes.sunShadows, rt.pipes.sunShadowsHw, m_targets.rtSunShadow.image, extent, true});
}

// The count comes from the caller because it belongs to the raster light list bound below, not to
// the list WriteRtLamps fills. Count and buffer must describe the same lights.
void VkRenderer::Core::TraceLampShadows(VkCommandBuffer cmd, Scene& scene, VkExtent2D extent, const glm::mat4& invViewProj,
                                  const Camera& camera, uint32_t lampCount) {
  if (!m_rt || !m_rt->pipes.lampShadows || !m_rt->lampImage.image) return;
  vk::Context& c = *m_context;
  vk::RtState& rt = *m_rt;
  const int s = c.currentFrame & 1;
  UploadRayScene(cmd, scene);
  vk::RtParams p = ScreenParams(invViewProj, camera, extent, uint32_t(m_history.frame), int(rt.scene.instanceCount));
  p.uLightCount = int(lampCount);
  vk::WriteRtParams(c, rt.frames[s], vk::kRtSlotLampShadows, p);
  RtBindings b;
  b.irradiance = b.distance = b.out1 = rt.placeholder.view;
  b.out0 = rt.lampImage.view;
  b.paramsSlot = vk::kRtSlotLampShadows;
  b.depth = m_targets.sceneDepth.view;
  b.lamps = m_slots[s].lights.buffer;  // the raster list, whose params.z carry the slots
  RunScreenPass(*this, rt, cmd, m_slots[s], b,
                {rt.pipes.lampShadows, rt.pipes.lampShadowsHw, rt.lampImage.image, extent, true});
}

// Traces at the size of the reflection target and takes its light from the sun, the sky, the lamps
// and, when ready, the probes.
void VkRenderer::Core::TraceReflections(VkCommandBuffer cmd, Scene& scene, const RtInputs& in, VkExtent2D half,
                                  const glm::mat4& invViewProj, const Camera& camera) {
  if (!m_rt || !m_rt->pipes.reflections || !m_targets.reflections.image) return;
  vk::Context& c = *m_context;
  vk::RtState& rt = *m_rt;
  const int s = c.currentFrame & 1;
  UploadRayScene(cmd, scene);
  const int lampCount = vk::WriteRtLamps(*this, c, rt.frames[s].lamps, BuildGpuLights(scene));
  vk::RtParams p = ScreenParams(invViewProj, camera, half, uint32_t(m_history.frame), int(rt.scene.instanceCount));
  vk::SetRtSun(p, in.toSun, in.sunColor, in.sunAngle);
  p.uSkyIntensity = in.skyIntensity;
  p.uIBL = in.ibl;
  p.uLightCount = lampCount;
  // The same test as in RecordRtReflections, so the parameters match whether the denoiser will be
  // run.
  const bool denoised = m_settings.rt_denoise && m_fixed.reflDenoise;
  // The roughness limit rises from 0.45 to 0.85 when the result will be denoised. Lamps are
  // switched on only with glossy_gi, the denoiser and at least one lamp together.
  p.uReflMaxRough = denoised ? 0.85f : 0.45f;
  p.uReflLamps = m_settings.glossy_gi && denoised && lampCount > 0 ? 1 : 0;
  const bool gi = rt.gi.ready;  // the probes light the hits when they ran this frame
  if (gi) vk::SetGiGrid(p, rt.gi);
  vk::WriteRtParams(c, rt.frames[s], vk::kRtSlotReflections, p);
  m_stats.rt_reflection_lamps = p.uReflLamps != 0;
  RtBindings b;
  // Placeholders go in first, and the probe images replace them only when the volume is ready; the
  // grid parameters follow the same flag.
  b.irradiance = b.distance = b.out1 = rt.placeholder.view;
  if (gi) {
    b.irradiance = rt.gi.irradiance.view;
    b.distance = rt.gi.distance.view;
    b.offsets = rt.gi.probeData.view;
  }
  b.out0 = m_targets.reflections.view;
  b.paramsSlot = vk::kRtSlotReflections;
  b.depth = m_targets.sceneDepth.view;
  b.normals = m_targets.normalMotion.view;
  b.specular = m_targets.specular.view;
  RunScreenPass(*this, rt, cmd, m_slots[s], b,
                {rt.pipes.reflections, rt.pipes.reflectionsHw, m_targets.reflections.image, half, false});
}

}  // namespace qs
