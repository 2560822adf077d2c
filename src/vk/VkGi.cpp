// The probe volume on the Vulkan side: one GI frame (refit, trace, counters, relocation, the two
// blends) recorded into the frame's or the async-compute command buffer, and the frame's step that
// chooses that buffer and hands the volume to the lit shader.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <glm/geometric.hpp>

#include "app/core/Log.h"
#include "render/GpuLights.h"
#include "scene/Scene.h"
#include "vk/BarrierMasks.h"
#include "vk/MemoryBarrier.h"
#include "vk/VkGi.h"
#include "vk/VkRayTracing.h"
#include "vk/VkRendererCore.h"

namespace qs {

namespace vk {

// Keeps a grid of light probes up to date on the GPU and passes its state to the lit shader.
// RecordGi picks the command buffer, UpdateGi records the frame's work into it, and RefitGi
// rebuilds the grid and its images when the scene's bounds move. Each update traces rays for one
// slice of the probes into a ray buffer, relocates probes, then blends those rays into two
// atlases, with a barrier between stages that feed each other. GiState carries the slice, sweep
// count and flags between frames, so the slice may advance only after the dispatches that use it
// are recorded.
void SetGiGrid(RtParams& p, const GiState& gi) {
  p.uDdgi = 1;
  p.uDdgiOrigin = gi.grid.origin;
  p.uDdgiSpacing = gi.grid.spacing;
  p.uDdgiCounts = gi.grid.counts;
  p.uDdgiColumns = gi.grid.columns;
  p.uDdgiIrrSize = glm::vec2(gi.grid.irradiance_size);
  p.uDdgiDistSize = glm::vec2(gi.grid.distance_size);
}

RtParams GiParams(const GiState& gi, bool relocate, int instanceCount, int lampCount) {
  RtParams p;
  const glm::mat3 turn = DdgiRayRotation(gi.frame);
  p.uRayRotation = glm::mat4(turn);
  p.uFrame = gi.frame;
  p.uRaysPerProbe = kDdgiRaysPerProbe;
  p.uFirstProbe = gi.firstProbe;
  p.uProbeCount = gi.grid.total;
  p.uProbesPerFrame = gi.probesPerFrame;
  SetGiGrid(p, gi);
  // For the first eight sweeps after a refit the old atlas value gets no weight, so the cleared
  // contents don't linger; from then on 97 percent of the old value is asked for.
  p.uHysteresis = gi.sweeps < 8 ? 0.0f : 0.97f;
  // Rays reach one and a half cell diagonals: a spacing of 2, 2, 2 has a diagonal of about 3.46
  // and gives about 5.2.
  p.uMaxDistance = 1.5f * glm::length(gi.grid.spacing);
  p.uRelocate = relocate ? 1 : 0;
  p.uRtInstanceCount = instanceCount;
  p.uLightCount = lampCount;
  return p;
}

void AdvanceGiSlice(GiState& gi) {
  // An empty grid would make the modulo below divide by zero.
  if (gi.grid.total <= 0) return;
  gi.firstProbe = (gi.firstProbe + gi.probesPerFrame) % gi.grid.total;
  // The start falls below one slice's length exactly when it has wrapped. With 4000 probes and
  // 1536 a frame it goes 0, 1536, 3072, then 4608 % 4000 = 608, which counts a sweep. The next
  // sweep therefore starts at 608, not at 0.
  if (gi.firstProbe < gi.probesPerFrame || gi.probesPerFrame == gi.grid.total) gi.sweeps += 1;
  gi.frame += 1;
}

void FillGiFrameBlock(GpuFrameBlock& block, const GiState& gi, bool lit) {
  block.ddgiOrigin = glm::vec4(gi.grid.origin, lit ? 1.0f : 0.0f);
  // The fourth components carry what would otherwise need fields of their own: the columns here,
  // the probe total in the counts.
  block.ddgiSpacing = glm::vec4(gi.grid.spacing, float(gi.grid.columns));
  block.ddgiCounts = glm::ivec4(gi.grid.counts, gi.grid.total);
  block.ddgiSizes = glm::vec4(glm::vec2(gi.grid.irradiance_size), glm::vec2(gi.grid.distance_size));
}

}  // namespace vk

namespace {
using namespace vk::barrier;
constexpr VkAccessFlags2 kStorageRw = VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
constexpr VkAccessFlags2 kReads = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT;

// A new atlas: undefined to general, cleared, then visible to the dispatches and the lit shader.
void ClearNew(VkCommandBuffer cmd, VkImage image, const VkClearColorValue& value) {
  // Starting from the undefined layout discards whatever the memory held, which is fine because
  // the clear writes the whole image.
  vk::ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, kGeneral, VK_PIPELINE_STAGE_2_NONE, 0,
                   VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
  const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdClearColorImage(cmd, image, kGeneral, &value, 1, &range);
  // The layout stays general; this barrier only orders the clear before later shader reads and
  // writes.
  vk::ImageBarrier(cmd, image, kGeneral, kGeneral, VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   kCompute | kFragment, kReads | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
}
}  // namespace

// Replaces the grid, its three images and the ray buffer, and points both frame slots at the
// result. Returns false when an allocation fails; allocated then stays false, so UpdateGi tries
// the refit again on its next run.
bool VkRenderer::Core::RefitGi(VkCommandBuffer cmd, const glm::vec3& low, const glm::vec3& high) {
  vk::Context& c = *m_context;
  vk::RtState& rt = *m_rt;
  vk::GiState& gi = rt.gi;
  gi.fittedLow = low;
  gi.fittedHigh = high;
  gi.grid = FitDdgiGrid(low, high, 0.0f, kDdgiMaxProbes);
  // The old resources are handed over for deferred release because an earlier frame still in
  // flight may be reading them.
  vk::DeferImage(c, gi.irradiance);
  vk::DeferImage(c, gi.distance);
  vk::DeferImage(c, gi.probeData);
  vk::DeferBuffer(c, gi.rays);
  gi.allocated = false;
  // the lit shader reads them on the graphics queue while the update may run on the compute one
  const bool shared = c.asyncCompute;
  // transfer source too, so the atlases can be read back
  const VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                  VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
  const DdgiGrid& g = gi.grid;
  auto make = [&](glm::ivec2 size, VkFormat format) {
    return c.CreateImage(uint32_t(size.x), uint32_t(size.y), format, usage, 1, 1, VK_IMAGE_VIEW_TYPE_2D,
                         VK_SAMPLE_COUNT_1_BIT, 0, shared);
  };
  gi.irradiance = make(g.irradiance_size, VK_FORMAT_R16G16B16A16_SFLOAT);
  gi.distance = make(g.distance_size, VK_FORMAT_R16G16_SFLOAT);
  // One texel per probe, with the rows rounded up: 1000 probes in 64 columns need (1000 + 63) / 64
  // = 16 rows.
  gi.probeData = make(glm::ivec2(g.columns, (g.total + g.columns - 1) / g.columns), VK_FORMAT_R32G32B32A32_SFLOAT);
  gi.probesPerFrame = std::min(g.total, vk::kGiProbesPerFrame);
  // Sixteen bytes a ray. The product is taken in 64 bits; 1536 probes of 128 rays come to
  // 3,145,728 bytes.
  gi.rays = c.CreateBuffer(uint64_t(gi.probesPerFrame) * kDdgiRaysPerProbe * 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                           false);
  // The new atlases hold no history, so the walk restarts and GiParams goes back to zero
  // hysteresis.
  gi.firstProbe = 0;
  gi.sweeps = 0;
  const bool made = gi.irradiance.image && gi.distance.image && gi.probeData.image && gi.rays.buffer;
  if (!made) {
    // a device short of memory: no volume, and the scene sets go back to the placeholder (the old
    // images are on their way out)
    c.DestroyImage(gi.irradiance);
    c.DestroyImage(gi.distance);
    c.DestroyImage(gi.probeData);
    c.DestroyBuffer(gi.rays);
  } else {
    ClearNew(cmd, gi.irradiance.image, VkClearColorValue{});
    VkClearColorValue far{};
    far.float32[0] = 10000.0f;
    far.float32[1] = 1.0e8f;
    ClearNew(cmd, gi.distance.image, far);
    ClearNew(cmd, gi.probeData.image, VkClearColorValue{});
  }
  const VkImageView place = rt.placeholder.view;
  constexpr VkDescriptorType kSampled = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  // Both slots are rewritten here because later frames won't refit, and the other slot's set would
  // go on naming the old images. With neither a volume nor a placeholder there is no view to
  // write.
  for (int s = 0; s < 2 && (made || place); ++s) {
    WriteFrameDescriptor(s, vk::kBindDdgiIrradiance, kSampled, VK_NULL_HANDLE, made ? gi.irradiance.view : place,
                         m_samplers.linearClamp, kGeneral);
    WriteFrameDescriptor(s, vk::kBindDdgiDistance, kSampled, VK_NULL_HANDLE, made ? gi.distance.view : place,
                         m_samplers.linearClamp, kGeneral);
    // Nearest sampling keeps one probe's data from being mixed with its neighbour's; the two
    // atlases above are filtered.
    WriteFrameDescriptor(s, vk::kBindDdgiOffsets, kSampled, VK_NULL_HANDLE, made ? gi.probeData.view : place,
                         m_samplers.nearestClamp, kGeneral);
  }
  if (!made) return false;
  gi.allocated = true;
  Log("info ", "GI: %d x %d x %d probes, %.1f m apart, %d updated a frame", g.counts.x, g.counts.y, g.counts.z,
      double(g.spacing.x), gi.probesPerFrame);
  return true;
}

// Records one update and returns true only when the whole sequence was reached. The caller must
// set onCompute first, since the last barrier depends on it. A false return can come after ray
// scene or refit commands were already recorded, and it leaves the slice where it was.
bool VkRenderer::Core::UpdateGi(VkCommandBuffer cmd, Scene& scene, const RtInputs& in) {
  // 1. every GI pipeline, then the ray scene
  if (!m_rt || !m_context || !cmd) return false;
  vk::Context& c = *m_context;
  vk::RtState& rt = *m_rt;
  vk::GiState& gi = rt.gi;
  const vk::RtPipelines& pipes = rt.pipes;
  // The hardware trace pipeline is optional and not tested here; the choice further down falls
  // back to giTrace.
  if (!pipes.giTrace || !pipes.giIrradiance || !pipes.giDistance || !pipes.giRelocate) return false;
  UploadRayScene(cmd, scene);
  // 2.
  if (rt.scene.instanceCount == 0) return false;
  // 3. refit when the level's box moved
  glm::vec3 low, high;
  DdgiVolumeBounds(rt.scene, low, high);
  // Comparing with the fitted bounds, rather than last frame's, lets slow drift add up until it
  // triggers a refit.
  const bool refit = !gi.allocated || DdgiBoundsMoved(gi.fittedLow, gi.fittedHigh, low, high);
  if (refit && !RefitGi(cmd, low, high)) return false;
  // 4-5. this frame's block and lamps
  const int s = c.currentFrame & 1;
  PerFrame& slot = m_slots[s];
  vk::RtFrame& f = rt.frames[s];
  const int lamps = vk::WriteRtLamps(*this, c, f.lamps, BuildGpuLights(scene));
  vk::RtParams p = vk::GiParams(gi, m_settings.gi_relocation, int(rt.scene.instanceCount), lamps);
  vk::SetRtSun(p, in.toSun, in.sunColor, in.sunAngle);
  p.uIBL = in.ibl;
  vk::WriteRtParams(c, f, vk::kRtSlotGi, p);

  // last frame's sampling of the atlases and reads of the rays come before this frame's writes,
  // and the sky remade earlier in the frame before the trace samples it
  vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT, kCompute,
                    kReads | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
  RtBindings b;
  b.irradiance = gi.irradiance.view;
  b.distance = gi.distance.view;
  b.offsets = gi.probeData.view;
  b.probeRays = gi.rays.buffer;
  // The trace writes its rays to the buffer, so the image outputs get the placeholder; later
  // passes copy these bindings and replace out0.
  b.out0 = b.out1 = rt.placeholder.view;
  b.paramsSlot = vk::kRtSlotGi;
  auto dispatch = [&](VkPipeline pipeline, const RtBindings& bindings, uint32_t x, uint32_t y) {
    VkDescriptorSet set = WriteRtSet(slot, bindings);
    if (!set) return;  // that dispatch only
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, rt.pipeLayout, 0, 1, &set, 0, nullptr);
    vkCmdDispatch(cmd, x, y, 1);
  };
  const uint32_t probes = uint32_t(gi.probesPerFrame);
  const VkPipeline trace = rt.hardware && pipes.giTraceHw ? pipes.giTraceHw : pipes.giTrace;
  // Work groups cover 32 rays in x, and each probe is a row in y: 128 rays give (128 + 31) / 32 =
  // 4 groups by 1536 rows.
  dispatch(trace, b, (kDdgiRaysPerProbe + 31) / 32, probes);
  vk::MemoryBarrier(cmd, kCompute, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, kCompute, VK_ACCESS_2_SHADER_STORAGE_READ_BIT);

  // 6. the counts this slot's buffer took at its last use (its fence has signalled), then zeros
  if (f.giCounters.buffer) {
    // On a slot's first use the buffer holds no counts yet, so the read is skipped. The invalidate
    // makes the GPU's writes visible to the CPU on memory that isn't coherent.
    if (gi.countsHeld[s] && f.giCounters.mapped) {
      vmaInvalidateAllocation(c.allocator, f.giCounters.allocation, 0, VK_WHOLE_SIZE);
      const uint32_t* counts = static_cast<const uint32_t*>(f.giCounters.mapped);
      gi.moved = counts[0];
      gi.off = counts[1];
    }
    // The CPU has read the old counts while recording, before this fill can run on the GPU, so the
    // zeros can't overtake the read.
    vkCmdFillBuffer(cmd, f.giCounters.buffer, 0, 16, 0);
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, kCompute, kStorageRw);
    gi.countsHeld[s] = true;
  }

  // 7. relocation over the whole grid
  RtBindings moved = b;
  moved.out0 = gi.probeData.view;
  // Recorded even with relocation switched off; uRelocate tells the program which case it is.
  // Groups take 64 probes: 4000 probes need 63.
  dispatch(pipes.giRelocate, moved, uint32_t(gi.grid.total + 63) / 64, 1);
  vk::MemoryBarrier(cmd, kCompute, kStorageRw, kCompute, kReads | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);

  // 8. the blends, each atlas its own storage image
  RtBindings light = b, distance = b;
  // The two blends read the same rays and write different images, so no barrier is needed between
  // them.
  light.out0 = gi.irradiance.view;
  distance.out0 = gi.distance.view;
  dispatch(pipes.giIrradiance, light, probes, 1);
  dispatch(pipes.giDistance, distance, probes, 1);
  // A compute-only queue doesn't support the fragment stage in a barrier, so that path names
  // compute alone. In the frame's own buffer the barrier also covers the lit shader and the CPU's
  // later read of the counters.
  const bool onCompute = gi.onCompute;
  vk::MemoryBarrier(cmd, kCompute, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                    onCompute ? kCompute : kCompute | kFragment | VK_PIPELINE_STAGE_2_HOST_BIT,
                    onCompute ? kReads : kReads | VK_ACCESS_2_HOST_READ_BIT);

  // 9.
  m_stats.gi_probes_moved = gi.moved;
  m_stats.gi_probes_off = gi.off;
  // Comes last because the parameters above were built from the current slice.
  vk::AdvanceGiSlice(gi);
  return true;
}

// Returns true only when an update was recorded into the async-compute buffer, so the caller can
// tell where this frame's volume is being written.
bool VkRenderer::Core::RecordGi(VkCommandBuffer frameCmd, Scene& scene, bool perspective, bool rtSunShadows) {
  if (!m_rt) return false;
  vk::Context& c = *m_context;
  vk::RtState& rt = *m_rt;
  rt.gi.ready = false;
  bool async = false;
  if (m_settings.gi && perspective) {
    VkCommandBuffer cmd = frameCmd;
    // A redrawn environment is written in the frame's own commands, so the trace stays there too,
    // behind UpdateGi's opening barrier.
    const bool envRedrawn = m_envChangeFrame == m_history.frame;
    if (c.asyncCompute && !(rtSunShadows && rt.pipes.sunShadows) && !envRedrawn) {
      if (VkCommandBuffer compute = c.ComputeCommands()) cmd = compute;
    }
    // Set before UpdateGi, which reads it to choose its last barrier, and cleared afterwards so it
    // doesn't leak into a later frame.
    rt.gi.onCompute = cmd != frameCmd;
    rt.gi.ready = UpdateGi(cmd, scene, m_rtInputs);
    async = rt.gi.ready && rt.gi.onCompute;
    rt.gi.onCompute = false;
  }
  m_stats.gi_probes = rt.gi.ready ? uint32_t(rt.gi.grid.total) : 0u;
  // the lit shader's view of the volume; the block already went to the slot's buffer
  vk::FillGiFrameBlock(m_frameBlock, rt.gi, rt.gi.ready);
  const bool glossy = m_settings.glossy_gi && rt.gi.ready && !c.leanShading && !m_config.tiers.singleTarget;
  m_frameBlock.rt.w = glossy ? 1.0f : 0.0f;
  m_stats.glossy_gi = glossy;
  PerFrame& slot = m_slots[c.currentFrame & 1];
  if (slot.frame.mapped) {
    // Copies just the span from ddgiOrigin through rt, so the rest of the block already uploaded
    // stays as it is. Fields changed here must lie inside that span to reach the GPU.
    constexpr size_t from = offsetof(vk::GpuFrameBlock, ddgiOrigin);
    constexpr size_t to = offsetof(vk::GpuFrameBlock, rt) + sizeof(glm::vec4);
    std::memcpy(static_cast<uint8_t*>(slot.frame.mapped) + from, reinterpret_cast<const uint8_t*>(&m_frameBlock) + from,
                to - from);
    vmaFlushAllocation(c.allocator, slot.frame.allocation, from, to - from);
  }
  return async;
}

}  // namespace qs
