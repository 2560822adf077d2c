// The GPU fluids: one solver record per sub-step, the shared state and grid buffers, the nine
// solver passes, each fluid's statistics read back two frames late, and the screen-space surface
// (splat, four smoothing passes, the scene copy and the composite).
#include <algorithm>
#include <cstring>

#include <glm/gtc/matrix_inverse.hpp>

#include "app/core/Camera.h"
#include "render/RenderComponents.h"
#include "scene/Scene.h"
#include "vk/BarrierMasks.h"
#include "vk/MemoryBarrier.h"
#include "vk/VkRendererCore.h"

namespace qs {
namespace {

using namespace vk::barrier;
// Simulates particle fluids in compute passes and draws them as smooth surfaces. ReadFluidsBack
// collects the statistics a frame slot holds, and must run before PrepareFluids reuses that slot.
// PrepareFluids turns emitters into one record per sub-step and uploads them, and StepFluids
// dispatches the solver from the lists it leaves in m_fluidSubsteps, m_fluidRecords and
// m_fluidRemap. DrawFluidSurfaces then splats, smooths and composites one fluid after another,
// with HasFluidSurfaces telling whether there is anything to draw.
constexpr VkAccessFlags2 kColorRW = VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
constexpr VkAccessFlags2 kSampled = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
constexpr VkAccessFlags2 kDepthRW =
    VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;

// Makes a device-local storage buffer of `bytes` when the one held is missing or under `need`.
void EnsureDeviceBuffer(vk::Context& c, vk::Buffer& buffer, uint64_t need, uint64_t bytes) {
  // `bytes` must be no smaller than `need`, or the buffer would be remade on every call. Replacing
  // it loses its contents, and the wait is there because frames in flight may still use the old
  // one. If creation fails the handle is null, which PrepareFluids checks.
  if (buffer.buffer && buffer.size >= need) return;
  vkDeviceWaitIdle(c.device);
  c.DestroyBuffer(buffer);
  buffer = c.CreateBuffer(bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false);
}

// The clear value goes to the red channel alone; the other channels clear to zero.
void ColorTarget(VkRenderingAttachmentInfo& a, VkImageView view, VkAttachmentLoadOp load, float clear) {
  a = VkRenderingAttachmentInfo{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  a.imageView = view;
  a.imageLayout = kAttachment;
  a.loadOp = load;
  a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  a.clearValue.color = {{clear, 0.0f, 0.0f, 0.0f}};
}

// The splat shaders' push block.
struct SplatPush {
  uint32_t first;
  uint32_t sorted;
  float radius;
  float stepped;
};

// The smoothing shader's push block.
struct SmoothPush {
  glm::vec2 uStep;
  // Three times the splat radius.
  float uWorldRadius;
  float uPixelsAt1m;
  // 0 in the first pass, where thickness has its own image, and 1 afterwards, when depth and
  // thickness come from the same two-channel image.
  int32_t uThicknessG;
  int32_t uOrtho;
};
// One vec2 of 8 bytes plus four 4-byte fields make 24, so there is no padding to shift the fields
// the shader reads.
static_assert(sizeof(SmoothPush) == 24);

}  // namespace

// The GPU must have finished the frame that used slot s. The pending flag is cleared first, so one
// upload is read back at most once.
void VkRenderer::Core::ReadFluidsBack(Scene& scene, int s) {
  vk::ParticleReadBack& back = m_particleReadBack[s];
  if (!back.fluidPending) return;
  back.fluidPending = false;
  PerFrame& slot = m_slots[s];
  if (!slot.fluids.mapped) return;
  // Makes the GPU's writes visible to the CPU when the memory is not host-coherent.
  vmaInvalidateAllocation(m_context->allocator, slot.fluids.allocation, 0, VK_WHOLE_SIZE);
  const GpuFluid* records = static_cast<const GpuFluid*>(slot.fluids.mapped);
  // Record i belongs to fluid i because PrepareFluids uploads the last sub-steps first, in fluid
  // order.
  const size_t n = std::min<size_t>(back.fluids.size(), slot.fluids.size / sizeof(GpuFluid));
  static const std::vector<Entity> none;
  for (size_t i = 0; i < n; ++i) {
    const Entity entity = back.fluids[i];
    // The entity may have been destroyed, or have lost its emitter, since the frame was recorded.
    if (!scene.registry.Valid(entity)) continue;
    ParticleEmitter* emitter = scene.registry.TryGet<ParticleEmitter>(entity);
    if (!emitter) continue;
    UnpackFluidStats(records[i], *emitter, i < back.colliders.size() ? back.colliders[i] : none);
  }
}

// headers runs parallel to fluids, one entry for each. The current slot's read-back list is
// cleared here, so its statistics must have been taken before.
void VkRenderer::Core::PrepareFluids(VkDescriptorSet computeSet, const std::vector<vk::FluidEntry>& fluids,
                               const std::vector<FluidShapeRefs>& headers, const std::vector<glm::vec4>& shapes,
                               const glm::vec3& gravity) {
  vk::Context& c = *m_context;
  const int s = c.currentFrame;
  PerFrame& slot = m_slots[s];
  vk::ParticleReadBack& back = m_particleReadBack[s];
  m_fluidRecords.clear();
  m_fluidSubsteps.clear();
  back.fluids.clear();
  // Running offsets into the shared buffers, grid in 4-byte words and state in vec4s. With
  // capacities of 1000 and 500, the second fluid's state starts at kFluidStateVec4s * 1000 and
  // nothing overlaps. All sub-steps of a fluid get the same offsets, so each continues from the
  // state the one before left.
  uint32_t grid = 0, state = 0;
  for (size_t i = 0; i < fluids.size(); ++i) {
    const vk::FluidEntry& f = fluids[i];
    float seconds = 0.0f;
    // The upload order below relies on n being at least 1 for each fluid, since a fluid without a
    // last sub-step would shift the records after it.
    const int32_t n = qs::FluidSubsteps(f.step, f.emitter->max_substeps, seconds);
    for (int32_t k = 0; k < n; ++k) {
      m_fluidSubsteps.push_back({uint32_t(m_fluidRecords.size()), f.capacity,
                                 std::clamp(f.emitter->iterations, 1, 10), k == n - 1});
      m_fluidRecords.push_back(
          MakeGpuFluid(*f.emitter, f.world, f.first, f.capacity, grid, state, seconds, gravity, headers[i]));
    }
    back.fluids.push_back(f.entity);
    grid += FluidGridWords(f.capacity);
    state += kFluidStateVec4s * f.capacity;
  }
  // last sub-steps first, so fluid i's read-back is record i
  m_fluidRemap.assign(m_fluidRecords.size(), 0);
  std::vector<const GpuFluid*> upload;
  for (int pass = 0; pass < 2; ++pass)
    for (const vk::FluidSubstep& step : m_fluidSubsteps)
      if (step.last == (pass == 0)) {
        // Maps a record's index to its place in the upload. If fluid A has 2 sub-steps and B has
        // 3, the last ones are records 1 and 4, the upload order is 1, 4, 0, 2, 3 and the remap is
        // 2, 0, 3, 4, 1.
        m_fluidRemap[step.record] = uint32_t(upload.size());
        // The pointer stays valid because m_fluidRecords no longer grows at this point.
        upload.push_back(&m_fluidRecords[step.record]);
      }
  Grow(slot.fluids, upload.size() * sizeof(GpuFluid), 0xFFFFFFFFu);
  // Checked again because Grow may have left the slot without a buffer that is large enough.
  if (slot.fluids.mapped && slot.fluids.size >= upload.size() * sizeof(GpuFluid)) {
    uint8_t* out = static_cast<uint8_t*>(slot.fluids.mapped);
    for (size_t i = 0; i < upload.size(); ++i) std::memcpy(out + i * sizeof(GpuFluid), upload[i], sizeof(GpuFluid));
    vmaFlushAllocation(c.allocator, slot.fluids.allocation, 0, VK_WHOLE_SIZE);
    back.fluidPending = true;
  } else {
    m_fluidSubsteps.clear();  // no records, nothing to solve (the context logged it)
    back.fluids.clear();
  }

  // The minimum of one element asks for a buffer even with no fluids, so the bindings below have
  // something to point at. Sizes are 16 bytes per vec4 of state and 4 per grid word.
  EnsureDeviceBuffer(c, m_fluidState, std::max<uint64_t>(1, state) * 16, vk::FluidStateBufferBytes(state));
  EnsureDeviceBuffer(c, m_fluidGrid, std::max<uint64_t>(1, grid) * 4, vk::FluidGridBufferBytes(grid));
  if (!m_fluidState.buffer || !m_fluidGrid.buffer) {
    // Without both buffers there is nothing to solve, so the read-back flag set above has to be
    // withdrawn too.
    m_fluidSubsteps.clear();
    back.fluidPending = false;
  }
  const uint64_t shapeBytes = std::max<size_t>(1, shapes.size()) * sizeof(glm::vec4);
  Grow(slot.fluidShapes, shapeBytes, 0xFFFFFFFFu);
  if (!shapes.empty() && slot.fluidShapes.mapped && slot.fluidShapes.size >= shapeBytes) {
    std::memcpy(slot.fluidShapes.mapped, shapes.data(), shapeBytes);
    vmaFlushAllocation(c.allocator, slot.fluidShapes.allocation, 0, VK_WHOLE_SIZE);
  }
  const std::pair<uint32_t, VkBuffer> buffers[] = {{8, m_fluidState.buffer},
                                                   {9, slot.fluids.buffer},
                                                   {10, m_fluidGrid.buffer},
                                                   {16, slot.fluidShapes.buffer}};
  // Written on every call because any of these buffers may just have been replaced. A null one is
  // skipped and its binding left as it was.
  for (const auto& [binding, buffer] : buffers)
    if (buffer)
      WriteDescriptor(computeSet, binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buffer, VK_NULL_HANDLE, VK_NULL_HANDLE,
                      VK_IMAGE_LAYOUT_UNDEFINED);
}

// Binds the pipeline but no descriptor set, so the caller must have bound the compute set already.
// It must run outside a rendering pass, where Vulkan does not allow dispatches.
void VkRenderer::Core::StepFluids(VkCommandBuffer cmd) {
  if (!m_fixed.fluidSph) return;
  const VkPipelineLayout pipe = m_layouts.particleComputePipe;
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, m_fixed.fluidSph);
  for (const vk::FluidSubstep& step : m_fluidSubsteps) {
    const uint32_t n = step.slots;
    // The fluid's table size, which sets the group count of pass 1 and the extra value of pass 3.
    const uint32_t table = m_fluidRecords[step.record].range.z;
    // The shader indexes the uploaded order, not the order of m_fluidRecords.
    const int32_t fluid = int32_t(m_fluidRemap[step.record]);
    auto pass = [&](int32_t uPass, int32_t uStats, uint32_t groups) {
      const int32_t values[3] = {uPass, fluid, uStats};
      vkCmdPushConstants(cmd, pipe, vk::kPushStages, 0, sizeof values, values);
      vkCmdDispatch(cmd, groups, 1, 1);
      ++m_particleDispatches;
      // Every pass is followed by a barrier so that the next one sees its storage writes; without
      // it the dispatches could overlap.
      vk::ComputeStorageBarrier(cmd);
    };
    // Rounds up to groups of 64: 100 slots need 2 groups, and so do 128.
    const uint32_t perSlot = (n + 63) / 64;
    pass(0, 0, perSlot);
    // The added group covers at least one entry past the table, even when its size divides evenly:
    // 4096 entries give 65 groups.
    pass(1, 0, table / 64 + 1);
    pass(2, 0, perSlot);
    // A single group, with the statistics argument carrying table / 1024 instead of a flag: 4 for
    // a table of 4096.
    pass(3, int32_t(table / 1024), 1);
    pass(4, 0, perSlot);
    // With 4 iterations a sub-step takes 5 + 3 * 4 + 1 = 18 dispatches.
    for (int32_t i = 0; i < step.iterations; ++i) {
      pass(5, 0, perSlot);
      pass(6, 0, perSlot);
      pass(7, 0, perSlot);
    }
    // Statistics are requested in the last sub-step alone, whose record is the one ReadFluidsBack
    // reads.
    pass(8, step.last ? 1 : 0, perSlot);
  }
}

bool VkRenderer::Core::HasFluidSurfaces() const {
  if (!m_settings.fluid_surfaces || !m_fixed.fluidSurface || !m_fixed.fluidSplat || !m_fixed.fluidSmooth) return false;
  // the surface reads the single-sample scene depth, which MSAA leaves unresolved: liquids stay sprites
  if (m_context && m_context->msaaSamples > 1 && m_targets.msaaColor.image) return false;
  // The same test picks the entries in DrawFluidSurfaces, so the two must change together.
  return std::any_of(m_particleDraws.begin(), m_particleDraws.end(), [](const ParticleDraw& d) {
    return d.emitter->fluid && d.emitter->surface && d.count > 0;
  });
}

// Does not wait for the GPU; the caller has to make sure no frame still uses the images.
void VkRenderer::Core::DestroyFluidTargets() {
  if (!m_context) return;
  for (vk::Image* image : {&m_fluidDepth, &m_fluidThickness, &m_fluidMotion, &m_fluidSmooth[0], &m_fluidSmooth[1]})
    m_context->DestroyImage(*image);
}

// Must be called outside a rendering pass, as it begins its own. Scene colour, normal and motion,
// and the transmission copy are expected in kRead and the depth in read-only layout, and they are
// returned that way. Pipelines are bound directly, so m_currentPipeline is not updated and
// BindPipeline is needed before further scene draws.
void VkRenderer::Core::DrawFluidSurfaces(VkCommandBuffer cmd, VkDescriptorSet set, VkImageView depthView, VkExtent2D extent,
                                   const Camera& camera, const glm::vec3& ambient, float iblStrength, bool sun,
                                   const glm::vec3& sunDir, const glm::vec3& sunColor) {
  std::vector<const ParticleDraw*> entries;
  for (const ParticleDraw& d : m_particleDraws)
    if (d.emitter->fluid && d.emitter->surface && d.count > 0) entries.push_back(&d);
  if (entries.empty()) return;
  vk::Context& c = *m_context;
  Targets& t = m_targets;
  if (!t.sceneColor.image || !t.normalMotion.image || !t.transmissionCopy.image || !t.sceneDepth.image) return;

  // The depth image stands for all five, since they are created and destroyed together. The wait
  // comes before destroying images that earlier frames may still sample.
  if (m_fluidDepth.width != extent.width || m_fluidDepth.height != extent.height || !m_fluidDepth.image) {
    if (m_fluidDepth.image) vkDeviceWaitIdle(c.device);
    DestroyFluidTargets();
    constexpr VkImageUsageFlags usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    m_fluidDepth = c.CreateImage(extent.width, extent.height, VK_FORMAT_R32_SFLOAT, usage);
    m_fluidThickness = c.CreateImage(extent.width, extent.height, VK_FORMAT_R16_SFLOAT, usage);
    m_fluidMotion = c.CreateImage(extent.width, extent.height, VK_FORMAT_R16G16B16A16_SFLOAT, usage);
    for (vk::Image& smooth : m_fluidSmooth)
      smooth = c.CreateImage(extent.width, extent.height, VK_FORMAT_R32G32_SFLOAT, usage);
  }
  vk::Image* splats[3] = {&m_fluidDepth, &m_fluidThickness, &m_fluidMotion};
  for (vk::Image* image : {splats[0], splats[1], splats[2], &m_fluidSmooth[0], &m_fluidSmooth[1]})
    if (!image->image) return;

  const float aspect = float(extent.width) / float(std::max(extent.height, 1u));
  const glm::mat4 projection = camera.Projection(aspect);
  const glm::mat4 viewToWorld = glm::inverse(camera.View());
  // Pixels covered by one unit at a distance of one unit: a projection scale of 1.732 at 1080 rows
  // gives about 935.
  const float pixelsAt1m = projection[1][1] * 0.5f * float(extent.height);
  const VkRect2D area{{0, 0}, extent};

  // All fluids share the same targets, so each is finished before the next begins. The scene is
  // copied anew each time, so a later fluid sees the earlier ones behind it.
  for (const ParticleDraw* entry : entries) {
    const ParticleEmitter& emitter = *entry->emitter;
    const float radius = std::max(0.005f, emitter.fluid_spacing);

    // splat: nearest depth, summed thickness and motion
    for (vk::Image* image : splats)
      vk::ImageBarrier(cmd, image->image, VK_IMAGE_LAYOUT_UNDEFINED, kAttachment, kFragment, 0, kColorOut, kColorRW);
    VkRenderingAttachmentInfo colors[3];
    // The huge depth means no fluid, so any splat is nearer. Thickness and motion are sums and
    // start at zero.
    ColorTarget(colors[0], m_fluidDepth.view, VK_ATTACHMENT_LOAD_OP_CLEAR, 1e6f);
    ColorTarget(colors[1], m_fluidThickness.view, VK_ATTACHMENT_LOAD_OP_CLEAR, 0.0f);
    ColorTarget(colors[2], m_fluidMotion.view, VK_ATTACHMENT_LOAD_OP_CLEAR, 0.0f);
    VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    depth.imageView = depthView;
    depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL;
    depth.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    // The scene depth is attached read-only, so the splats can be tested against it while its
    // contents and layout stay as they are.
    depth.storeOp = VK_ATTACHMENT_STORE_OP_NONE;
    VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
    info.renderArea = area;
    info.layerCount = 1;
    info.colorAttachmentCount = 3;
    info.pColorAttachments = colors;
    info.pDepthAttachment = &depth;
    vkCmdBeginRendering(cmd, &info);
    VkViewport flipped{0.0f, float(extent.height), float(extent.width), -float(extent.height), 0.0f, 1.0f};
    vkCmdSetViewport(cmd, 0, 1, &flipped);
    vkCmdSetScissor(cmd, 0, 1, &area);
    vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_fixed.fluidSplat);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_layouts.scene, 0, 1, &set, 0, nullptr);
    const SplatPush splat{entry->first, entry->sorted ? 1u : 0u, radius, emitter.fluid_stepped};
    vkCmdPushConstants(cmd, m_layouts.scene, vk::kPushStages, 0, sizeof splat, &splat);
    // Six vertices, two triangles, for each particle as one instance. No vertex buffer is bound,
    // so the shader builds the corners from the indices.
    vkCmdDraw(cmd, 6, entry->count, 0, 0);
    vkCmdEndRendering(cmd);
    for (vk::Image* image : splats) ToSampled(cmd, image->image);

    // four smoothing passes, across then down, ending in the second image
    for (int i = 0; i < 4; ++i) {
      // The two images alternate as target: pass 0 reads the splats and writes image 0, pass 1
      // reads 0 and writes 1, pass 2 reads 1 and writes 0, pass 3 reads 0 and writes 1. No pass
      // reads the image it writes.
      vk::Image& out = m_fluidSmooth[i % 2];
      const VkImageView depthIn = i == 0 ? m_fluidDepth.view : m_fluidSmooth[(i + 1) % 2].view;
      const VkImageView thicknessIn = i == 0 ? m_fluidThickness.view : depthIn;
      VkDescriptorSet inputs = PostInputs({{depthIn, kRead}, {thicknessIn, kRead}}, false);
      // One texel along the pass's axis: at a width of 1920, even passes step 1/1920 across and
      // odd ones step down.
      SmoothPush push{i % 2 == 0 ? glm::vec2(1.0f / float(extent.width), 0.0f)
                                 : glm::vec2(0.0f, 1.0f / float(extent.height)),
                      3.0f * radius, pixelsAt1m, i == 0 ? 0 : 1, camera.ortho ? 1 : 0};
      vk::ImageBarrier(cmd, out.image, VK_IMAGE_LAYOUT_UNDEFINED, kAttachment, kFragment, 0, kColorOut, kColorRW);
      DrawFullscreen(cmd, m_fixed.fluidSmooth, out.view, extent, inputs, &push, sizeof push, false);
      ToSampled(cmd, out.image);
    }

    // the scene behind the fluid
    vk::ImageBarrier(cmd, t.sceneColor.image, kRead, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kFragment | kColorOut,
                     kSampled, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, 0, 1);
    vk::ImageBarrier(cmd, t.transmissionCopy.image, kRead, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kFragment, kSampled,
                     VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1,
                     0, 1);
    // The composite draws into the scene colour and cannot sample it at the same time, so it reads
    // this copy.
    VkImageCopy copy{};
    copy.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.extent = {extent.width, extent.height, 1};
    vkCmdCopyImage(cmd, t.sceneColor.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t.transmissionCopy.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    vk::ImageBarrier(cmd, t.transmissionCopy.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kRead,
                     VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, kFragment, kSampled,
                     VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
    // Goes straight to attachment layout, as the composite writes to it next.
    vk::ImageBarrier(cmd, t.sceneColor.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kAttachment,
                     VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, kColorOut, kColorRW,
                     VK_IMAGE_ASPECT_COLOR_BIT, 0, 1);

    // the composite over the scene, writing depth and motion
    const FluidSurfaceParams params = MakeFluidSurfaceParams(emitter, projection, viewToWorld, camera.ortho, true,
                                                             ambient, iblStrength, sun, sunDir, sunColor);
    vk::ImageBarrier(cmd, t.normalMotion.image, kRead, kAttachment, kFragment, kSampled, kColorOut, kColorRW,
                     VK_IMAGE_ASPECT_COLOR_BIT, 0, 1);
    vk::ImageBarrier(cmd, t.sceneDepth.image, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL,
                     VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, kDepthStages | kFragment,
                     VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | kSampled, kDepthStages, kDepthRW,
                     VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1);
    VkRenderingAttachmentInfo out[2];
    ColorTarget(out[0], t.sceneColor.view, VK_ATTACHMENT_LOAD_OP_LOAD, 0.0f);
    ColorTarget(out[1], t.normalMotion.view, VK_ATTACHMENT_LOAD_OP_LOAD, 0.0f);
    VkRenderingAttachmentInfo writeDepth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    writeDepth.imageView = depthView;
    writeDepth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    writeDepth.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    writeDepth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // Image 1 is fixed here because an even number of smoothing passes ends there; an odd number
    // would need image 0.
    VkDescriptorSet inputs = PostInputs({{m_fluidSmooth[1].view, kRead},
                                         {t.transmissionCopy.view, kRead},
                                         {m_environment.view, kRead},
                                         {m_fluidMotion.view, kRead}},
                                        false);
    FlushSlotWrites(c.currentFrame);
    // Reuses the splat's rendering info; area and layer count still hold, but the attachments have
    // to be replaced.
    info.colorAttachmentCount = 2;
    info.pColorAttachments = out;
    info.pDepthAttachment = &writeDepth;
    vkCmdBeginRendering(cmd, &info);
    VkViewport upright{0.0f, 0.0f, float(extent.width), float(extent.height), 0.0f, 1.0f};
    vkCmdSetViewport(cmd, 0, 1, &upright);
    vkCmdSetScissor(cmd, 0, 1, &area);
    vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
    // Without a descriptor set the draw is left out, but the pass still begins and ends, keeping
    // the loaded scene and the layout changes below valid.
    if (inputs) {
      vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_fixed.fluidSurface);
      // Set 0 holds the composite's inputs and set 1 the scene set, in the order of the post
      // layout.
      VkDescriptorSet sets[2] = {inputs, set};
      vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_layouts.post, 0, 2, sets, 0, nullptr);
      vkCmdPushConstants(cmd, m_layouts.post, vk::kPushStages, 0, sizeof params, &params);
      vkCmdDraw(cmd, 3, 1, 0, 0);
    }
    vkCmdEndRendering(cmd);
    // Back to read-only, the layout in which the next fluid's splat pass attaches it.
    vk::ImageBarrier(cmd, t.sceneDepth.image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                     VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, kDepthStages, kDepthRW, kDepthStages | kFragment,
                     VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | kSampled, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1);
    ToSampled(cmd, t.normalMotion.image, 0, 1);
    ToSampled(cmd, t.sceneColor.image, 0, 1);
    // One splat, four smoothing passes and one composite.
    m_stats.draws += 6;
    m_stats.fluid_surfaces += 1;
  }
}

}  // namespace qs
