// The virtual shadow maps' GPU side in the renderer: the mark pipeline and the slots' buffers, the
// pool and page table made on the first enabled frame, the table's upload, the pages' drawing and
// the marking pass over the depth pre-pass. The bookkeeping is VirtualShadowMaps'.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <glm/geometric.hpp>

#include "app/core/Camera.h"
#include "app/core/Log.h"
#include "vk/BarrierMasks.h"
#include "vk/MemoryBarrier.h"
#include "vk/LampTileCasters.h"
#include "vk/VkRendererCore.h"
#include "vk/VkVirtualShadows.h"

namespace qs {
namespace {

// Both images rest in the read-only layout between uses, and each barrier that takes the pool or
// the table out of it or back into it names these stages. A pass that samples them from another
// stage must be added here, or its reads aren't synchronised.
constexpr VkPipelineStageFlags2 kReaders =
    VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
// Depth may be tested and written in either stage, so waits on depth work name both.
constexpr VkPipelineStageFlags2 kDepthTests =
    VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
using namespace vk::barrier;

// Pushed whole by MarkVsmPages, while InitVsm sizes the pipeline layout from it. 64 bytes of
// matrix and two vectors of 16 make the 96 asserted below, under the 128 bytes of push constants
// every Vulkan device offers.
struct MarkPush {
  glm::mat4 invViewProj;
  glm::vec4 eye;   // w: 1 marks the coarser pages a soft sun's penumbra reads
  glm::vec4 size;  // render width, height
};
static_assert(sizeof(MarkPush) == 96);

// The environment is read on the first call only, so a later change has no effect. Text that isn't
// a number gives 0, the same as leaving the variable unset.
float LevelBias() {
  static const float bias = [] {
    const char* value = std::getenv("QS_VSM_BIAS");
    return value ? float(std::atof(value)) : 0.0f;
  }();
  return bias;
}

// A draw item's sphere as the maps see it: skinned items by their joints.
void CasterSphere(const vk::DrawRecord& d, glm::vec3& centre, float& radius) {
  // A skinned item whose joint radius is still 0 keeps its ordinary sphere, as a zero radius would
  // shrink it to a point and drop it from pages it covers.
  const bool joints = d.jointBase >= 0 && d.jointRadius > 0.0f;
  centre = joints ? d.jointCentre : d.centre;
  radius = joints ? d.jointRadius : d.radius;
}

// Whether a sphere overlaps a rectangle of the sun's plane (R and U from its lower corner).
bool Overlaps(const VirtualShadowMaps& v, const glm::vec3& centre, float radius, glm::vec2 corner, float width) {
  // The sphere is projected on the sun's plane and tested by its bounding square, so one just off
  // a corner may pass; that costs a draw but loses no shadow. Touching counts: with the corner at
  // 0 and a width of 4, a centre at 5 with radius 1 gives 5 - 1 <= 4 and passes. Distance along
  // the sun's direction isn't looked at.
  const float a = glm::dot(v.R, centre), b = glm::dot(v.U, centre);
  return a + radius >= corner.x && a - radius <= corner.x + width && b + radius >= corner.y &&
         b - radius <= corner.y + width;
}

}  // namespace

// Makes what doesn't depend on the maps being enabled; the large images wait for CreateVsmImages.
// Failure isn't returned: it shows as a null markPipeline, which UpdateVsm checks each frame.
void VkRenderer::Core::InitVsm() {
  vk::Context& c = *m_context;
  m_vsm = std::make_shared<VirtualShadowMaps>();
  VirtualShadowMaps& v = *m_vsm;
  // The numbers must agree with the writes in MarkVsmPages: 0 is the scene depth, 1 the page
  // table, 2 the request buffer.
  const VkDescriptorSetLayoutBinding bindings[3] = {
      {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
  VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  info.bindingCount = 3;
  info.pBindings = bindings;
  // Each object needs the one before it, so a failure leaves the later handles null and ends in a
  // null markPipeline.
  if (vkCreateDescriptorSetLayout(c.device, &info, nullptr, &v.setLayout) != VK_SUCCESS) v.setLayout = VK_NULL_HANDLE;
  if (v.setLayout) v.pipelineLayout = c.CreatePipelineLayout({v.setLayout}, sizeof(MarkPush));
  if (v.pipelineLayout) v.markPipeline = CreateComputePipeline("vsm_mark.comp", false, v.pipelineLayout);
  bool buffers = true;
  // Each slot has its own three buffers, so the CPU can fill one slot's table and read its marks
  // while the GPU still works with the other's.
  for (VirtualShadowMaps::SlotState& s : v.slots) {
    s.staging = c.CreateBuffer(kVsmTableBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
    // Cleared by a fill, written by the shader, then copied to readBack, hence the three usages.
    // It isn't mapped, so the CPU sees the marks only through that copy.
    s.requests = c.CreateBuffer(kVsmRequestBytes,
                                VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                    VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                false);
    s.readBack = c.CreateBuffer(kVsmRequestBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    buffers = buffers && s.staging.mapped && s.requests.buffer && s.readBack.mapped;
    // UpdateVsm reads this buffer before the slot's first marking pass has written it. Zeroing
    // gives that first read defined contents, and the flush makes them reach memory that isn't
    // host-coherent.
    if (s.readBack.mapped) {
      std::memset(s.readBack.mapped, 0, kVsmRequestBytes);
      vmaFlushAllocation(c.allocator, s.readBack.allocation, 0, VK_WHOLE_SIZE);
    }
  }
  // without its buffers the maps never turn on, as without their pipeline
  if (!buffers && v.markPipeline) {
    vkDestroyPipeline(c.device, v.markPipeline, nullptr);
    v.markPipeline = VK_NULL_HANDLE;
  }
  const VkPhysicalDeviceLimits& limits = c.properties.limits;
  // The viewport limit matters as well as the image limit: RenderVirtualShadows places a whole
  // level's viewport around one page, so it can reach far past the pool's edge.
  v.poolSize = VsmPoolSize(std::getenv("QS_VSM_POOL"), limits.maxImageDimension2D, limits.viewportBoundsRange[1]);
  // Whole pages only; a remainder would go unused. A pool smaller than one page gives 0 here, and
  // UpdateVsm turns such a pool away before anything divides by it.
  v.perRow = v.poolSize / kVsmPage;
}

// Records the first layout changes into the frame's own command buffer, so it must run outside a
// rendering pass and before either image is used. On false neither image is kept, and UpdateVsm
// sets failed so that the attempt isn't repeated each frame.
bool VkRenderer::Core::CreateVsmImages(VkCommandBuffer cmd) {
  vk::Context& c = *m_context;
  VirtualShadowMaps& v = *m_vsm;
  const uint32_t n = v.poolSize;
  v.pool = c.CreateImage(n, n, VK_FORMAT_D32_SFLOAT,
                         VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
  v.table = c.CreateImage(kVsmTableWidth, kVsmTableHeight, VK_FORMAT_R32_SFLOAT,
                          VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
  // One image is no use without the other, so a single failure gives up both.
  if (!v.pool.image || !v.table.image) {
    c.DestroyImage(v.pool);
    c.DestroyImage(v.table);
    Log("warn ", "Vulkan: virtual shadow maps' pool of %u x %u can't be made: the cascades shadow the sun", n, n);
    return false;
  }
  // Starting from UNDEFINED leaves the contents undefined. A pool page gets its first depth from
  // the clear in RenderVirtualShadows, and the table is filled by the upload UpdateVsm records
  // right after this.
  vk::ImageBarrier(cmd, v.pool.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                   VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE, kReaders, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                   VK_IMAGE_ASPECT_DEPTH_BIT);
  vk::ImageBarrier(cmd, v.table.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                   VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE, kReaders, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
  const std::pair<int32_t, const vk::Image*> entries[2] = {{vk::kTexVsmPool, &v.pool},
                                                           {vk::kTexVsmPageTable, &v.table}};
  // Both slots' descriptors are written now because the images are made once and frames of either
  // slot sample them afterwards.
  for (const auto& [position, image] : entries) {
    if (size_t(position) < m_textures.size()) m_textures[size_t(position)] = *image;  // not owned by the table
    for (int slot = 0; slot < 2; ++slot)
      WriteFrameDescriptor(slot, vk::kBindTextures, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE,
                           image->view, m_samplers.nearestClamp, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                           uint32_t(position));
  }
  v.CreatePages(n);
  Log("info ", "Vulkan: virtual shadow maps, a pool of %u x %u (%u pages of %u)", n, n, v.perRow * v.perRow,
      kVsmPage);
  return true;
}

// Copies the slot's whole staging table, which the caller must have filled already, either by
// FillTable or with zeros. The image goes from its read-only layout to a copy target and back, so
// neither the marking pass nor the shading can sample it half written.
void VkRenderer::Core::UploadVsmTable(VkCommandBuffer cmd, int slot) {
  VirtualShadowMaps& v = *m_vsm;
  vk::Buffer& staging = v.slots[slot & 1].staging;
  vmaFlushAllocation(m_context->allocator, staging.allocation, 0, VK_WHOLE_SIZE);
  vk::ImageBarrier(cmd, v.table.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                   kReaders, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                   VK_ACCESS_2_TRANSFER_WRITE_BIT);
  // A row length left at 0 means tightly packed rows, so the staging buffer holds kVsmTableHeight
  // rows of kVsmTableWidth floats with no padding.
  VkBufferImageCopy copy{};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {kVsmTableWidth, kVsmTableHeight, 1};
  vkCmdCopyBufferToImage(cmd, staging.buffer, v.table.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
  vk::ImageBarrier(cmd, v.table.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                   VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, kReaders,
                   VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

// Builds the list that Update gets, from both the ordinary draws and the clustered ones. Items
// that cast no shadows are left out, so the reserved size is an upper bound.
std::vector<VsmCaster> VkRenderer::Core::VsmCasters() const {
  std::vector<VsmCaster> casters;
  casters.reserve(m_lists.opaque.size() + m_vg.draws.size());
  for (const DrawRecord& d : m_lists.opaque) {
    if (!d.castsShadows) continue;
    VsmCaster caster;
    // The entity fills the high word and the low word stays 0: entity 5 gives 0x500000000.
    caster.key = uint64_t(d.entity) << 32;  // an entity's primitives are one caster
    // RenderVirtualShadows tests the same sphere when it picks a page's casters. The two must stay
    // alike, or a page could be judged by one area and drawn by another.
    CasterSphere(d, caster.centre, caster.radius);
    // joints and shape keys change the shape inside an unchanged sphere
    caster.moving = d.jointsMoved || d.morphRecord >= 0;
    casters.push_back(caster);
  }
  // The material keeps its low 31 bits, so a negative index can't set the top bit of the key's low
  // word: -1 becomes 0x7FFFFFFF. These casters are never reported as moving; a change shows only
  // in their sphere or key.
  for (const vk::VgDraw& d : m_vg.draws) {
    if (!d.castsShadows) continue;
    // no entity here: a clustered mesh and its material stand for the caster
    casters.push_back({(uint64_t(d.firstCluster) << 32) | kVsmExtraCasterBit | (uint32_t(d.material) & 0x7FFFFFFFu),
                       d.centre, d.radius, false});
  }
  return casters;
}

// Prepares the frame: marks in, pages chosen, table filled and uploaded. It must be recorded
// before RenderVirtualShadows and MarkVsmPages, which do nothing unless onThisFrame is set.
void VkRenderer::Core::UpdateVsm(VkCommandBuffer cmd, bool enabled, const Camera& camera, const glm::vec3& sunDirection,
                           float maxDistance, float pixelSize) {
  if (!m_vsm) return;
  vk::Context& c = *m_context;
  VirtualShadowMaps& v = *m_vsm;
  const int s = c.currentFrame & 1;
  VirtualShadowMaps::SlotState& slot = v.slots[s];
  v.BeginFrame();
  // CreateVsmImages lies past this test, so a renderer without its pipeline, its buffers or room
  // for one page never allocates the pool.
  if (!v.markPipeline || v.poolSize < kVsmPage || !enabled || v.failed) {
    // TurnOff is called even when no images exist; the zeroed table is uploaded only if it asks
    // for that and there is a table to write. Otherwise the shaders would go on finding the pages
    // of the last enabled frame.
    if (v.TurnOff(s) && v.created) {
      // the scene pass falls back to the cascades
      std::memset(slot.staging.mapped, 0, kVsmTableBytes);
      UploadVsmTable(cmd, s);
    }
    return;
  }
  if (!v.created && !CreateVsmImages(cmd)) {
    v.failed = true;
    v.TurnOff(s);
    return;
  }
  // The marks come from this slot's previous recording, whose fence has been waited for, so the
  // pages follow the view with a short delay. Memory that isn't host-coherent needs the invalidate
  // before the CPU reads it.
  vmaInvalidateAllocation(c.allocator, slot.readBack.allocation, 0, VK_WHOLE_SIZE);
  VsmFrame frame;
  frame.slot = s;
  frame.camera = camera.position;
  frame.sunDirection = sunDirection;
  frame.ortho = camera.ortho;
  frame.maxDistance = maxDistance;
  frame.pixel = pixelSize;
  frame.bias = LevelBias();
  frame.marks = static_cast<const uint32_t*>(slot.readBack.mapped);
  frame.casters = VsmCasters();
  // Update goes first, since the table has to describe the pages as they stand after it. FillTable
  // then writes straight into mapped staging memory, which UploadVsmTable flushes and copies.
  const VsmCounts counts = v.Update(frame);
  v.FillTable(frame, static_cast<float*>(slot.staging.mapped));
  UploadVsmTable(cmd, s);
  v.onThisFrame = true;
  // Sized by the number of pages because RenderVirtualShadows records its casters anew for each
  // page they touch.
  if (!v.drawList.empty()) SizeInstanceIds(m_slots[s], v.drawList.size());
  m_stats.virtual_shadows = true;
  m_stats.vsm_pages = counts.pages;
  m_stats.vsm_drawn = counts.drawn;
  m_stats.vsm_requested = counts.requested;
  m_stats.vsm_waiting = counts.waiting;
}

// Level 0 goes to entry 128, level 2 to entry 130. With the maps off, or a table too short for the
// last level, the matrices are left as they were. The base isn't the 133 from which
// RenderVirtualShadows counts its views.
void VkRenderer::Core::FillVsmMatrices(std::vector<glm::mat4>& matrices) const {
  if (!m_vsm || !m_vsm->onThisFrame || matrices.size() < 128 + kVsmLevels) return;
  for (int l = 0; l < kVsmLevels; ++l) matrices[128 + size_t(l)] = m_vsm->levels[size_t(l)];
}

// Draws the pages in drawList into the pool. False means that nothing was recorded and the pool
// stayed in its read-only layout; true means the pass ran and the pool is readable again.
bool VkRenderer::Core::RenderVirtualShadows(VkCommandBuffer cmd, const std::function<void(VkPipeline)>& bind) {
  if (!m_vsm || !m_vsm->onThisFrame || m_vsm->drawList.empty() || !m_vsm->pool.image) return false;
  VirtualShadowMaps& v = *m_vsm;
  // Without the solid variant the general caster pipeline stands in, and the sorting below then
  // sends all ordinary draws to it.
  const VkPipeline solid = m_fixed.shadowCasterSolid ? m_fixed.shadowCasterSolid : m_fixed.shadowCaster;
  if (!solid) return false;
  vk::ImageBarrier(cmd, v.pool.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                   VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, kReaders, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, kDepthTests,
                   kDepthAccess, VK_IMAGE_ASPECT_DEPTH_BIT);
  VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  depth.imageView = v.pool.view;
  depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
  // Loading keeps the depth of pages drawn in earlier frames. Clearing here would wipe the whole
  // pool, when only the listed pages are drawn again.
  depth.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{0, 0}, {v.poolSize, v.poolSize}};
  info.layerCount = 1;
  info.pDepthAttachment = &depth;
  vkCmdBeginRendering(cmd, &info);
  bind(solid);
  // Both sides of a surface cast. It also means that the flipped viewport below, which reverses
  // the winding, can't make triangles vanish.
  vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);

  std::vector<const DrawRecord*> levelCasters;
  std::vector<size_t> levelExtras;
  int lastLevel = -1;
  for (const VsmPageDraw& page : v.drawList) {
    const int l = int(page.level);
    const float pageSize = VsmPageSize(l);
    // Windows count whole pages, so the product is in the units of the sun's plane. With a page
    // size of 2, a window at (3, -2) starts at (6, -4), and its page in column 1, row 0 starts at
    // (8, -4).
    const glm::vec2 corner = glm::vec2(v.windows[size_t(l)]) * pageSize;
    // Works best when pages of one level are adjacent in drawList. Mixed levels would still draw
    // correctly but gather the casters again at each change.
    if (l != lastLevel) {
      // the level's casters once, then each page keeps those over it
      lastLevel = l;
      levelCasters.clear();
      levelExtras.clear();
      // The width doubles with each level: level 3 covers 8 times kVsmLevel0.
      const float width = kVsmLevel0 * float(1u << l);
      for (const DrawRecord& d : m_lists.opaque) {
        glm::vec3 centre;
        float radius;
        CasterSphere(d, centre, radius);
        if (d.castsShadows && Overlaps(v, centre, radius, corner, width)) levelCasters.push_back(&d);
      }
      for (size_t i = 0; i < m_vg.draws.size(); ++i)
        if (m_vg.draws[i].castsShadows && Overlaps(v, m_vg.draws[i].centre, m_vg.draws[i].radius, corner, width))
          levelExtras.push_back(i);
    }
    const glm::vec2 pageCorner = corner + glm::vec2(float(page.column), float(page.row)) * pageSize;
    std::vector<DrawRecord> plain, masked;
    // Alpha-tested casters need the pipeline that can discard texels, so they are kept apart.
    // Splitting into two lists allows one pipeline change per page rather than one per caster.
    for (const DrawRecord* d : levelCasters) {
      glm::vec3 centre;
      float radius;
      CasterSphere(*d, centre, radius);
      if (Overlaps(v, centre, radius, pageCorner, pageSize))
        (d->alphaTested || !m_fixed.shadowCasterSolid ? masked : plain).push_back(*d);
    }
    // One flag is enough: the clustered draws are gathered below with the level's matrix, not the
    // page's, and the scissor cuts away what falls outside.
    bool extras = false;
    for (size_t i : levelExtras)
      extras = extras || Overlaps(v, m_vg.draws[i].centre, m_vg.draws[i].radius, pageCorner, pageSize);

    // Pool pages are numbered row by row. With 32 to a row, page 70 is column 70 % 32 = 6, row 70
    // / 32 = 2.
    const int32_t x0 = int32_t((page.page % v.perRow) * kVsmPage), y0 = int32_t((page.page / v.perRow) * kVsmPage);
    VkClearAttachment clear{VK_IMAGE_ASPECT_DEPTH_BIT, 0, {}};
    clear.clearValue.depthStencil = {1.0f, 0};
    VkClearRect rect{{{x0, y0}, {kVsmPage, kVsmPage}}, 0, 1};
    // The clear to the far depth comes before the test for casters, because the rectangle may hold
    // older depth. A page with nothing over it must still end up empty, or stale shadows would
    // show in it.
    vkCmdClearAttachments(cmd, 1, &clear, 1, &rect);
    if (plain.empty() && masked.empty() && !extras) continue;
    // the whole level's 4096 texels placed so that this page lands on its pool rectangle
    const float size = float(kVsmTexels);
    // Taking pages of 128 texels, column 3, row 2 stored at (640, 256) gives x = 640 - 384 = 256
    // and y = 256 - 256 + 4096. Column 3 then starts at 256 + 384 = 640, as wanted. The negative
    // height flips y within the same rectangle, and the origin may well be negative.
    VkViewport viewport{float(x0 - page.column * int32_t(kVsmPage)),
                        float(y0 - page.row * int32_t(kVsmPage)) + size, size, -size, 0.0f, 1.0f};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    // The viewport spans the whole level, so without this scissor the draws would overwrite
    // neighbouring pages in the pool.
    vkCmdSetScissor(cmd, 0, 1, &rect.rect);
    const uint32_t view = 133u + page.level;
    if (!plain.empty()) {
      bind(solid);
      RecordDraws(cmd, plain, view, true);
    }
    if (!masked.empty() && m_fixed.shadowCaster) {
      bind(m_fixed.shadowCaster);
      RecordDraws(cmd, masked, view, true);
    }
    if (extras) {
      vk::TileView level;
      level.viewProj = v.levels[size_t(l)];
      DrawVirtualCasters(cmd, vk::GatherTileCasters(level, {}, m_vg.draws, m_vg.jobs.lampEntry).clustered, view);
    }
  }
  vkCmdEndRendering(cmd);
  // Pages without casters skip only their draws, so control always gets here once the pass has
  // begun, and the shaders find the pool readable with its new depth finished.
  vk::ImageBarrier(cmd, v.pool.image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                   VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, kDepthTests, kDepthAccess, kReaders,
                   VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
  return true;
}

// Runs the compute pass that records which pages the visible surfaces need. The scene depth must
// be complete and already in the depth read-only layout, as the descriptor below declares it so
// and no barrier here changes it. UpdateVsm reads the result when this slot comes round again.
void VkRenderer::Core::MarkVsmPages(VkCommandBuffer cmd, VkExtent2D extent, const glm::mat4& invViewProj,
                              const Camera& camera, bool penumbra) {
  if (!m_vsm || !m_vsm->markPipeline || !m_vsm->created || !m_vsm->onThisFrame) return;
  vk::Context& c = *m_context;
  VirtualShadowMaps& v = *m_vsm;
  const int s = c.currentFrame & 1;
  VirtualShadowMaps::SlotState& slot = v.slots[s];
  if (!m_targets.sceneDepth.view) return;
  // Marks from the slot's last use must go first, or pages no longer seen would stay requested.
  // The barrier after it makes the shader wait for both this fill and the depth writes it samples.
  vkCmdFillBuffer(cmd, slot.requests.buffer, 0, kVsmRequestBytes, 0);
  vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_CLEAR_BIT | VK_PIPELINE_STAGE_2_COPY_BIT | kDepthTests,
                    VK_ACCESS_2_TRANSFER_WRITE_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                    VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                    VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                        VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = m_slots[s].pool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &v.setLayout;
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (vkAllocateDescriptorSets(c.device, &alloc, &set) != VK_SUCCESS) return;  // no marks this frame
  WriteDescriptor(set, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, m_targets.sceneDepth.view,
                  m_samplers.nearestClamp, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL);
  WriteDescriptor(set, 1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, v.table.view,
                  m_samplers.nearestClamp, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  WriteDescriptor(set, 2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, slot.requests.buffer, VK_NULL_HANDLE, VK_NULL_HANDLE,
                  VK_IMAGE_LAYOUT_UNDEFINED);
  MarkPush push{invViewProj, glm::vec4(camera.position, penumbra ? 1.0f : 0.0f),
                glm::vec4(float(extent.width), float(extent.height), 0.0f, 0.0f)};
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, v.markPipeline);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, v.pipelineLayout, 0, 1, &set, 0, nullptr);
  vkCmdPushConstants(cmd, v.pipelineLayout, vk::kPushStages, 0, sizeof push, &push);
  // Rounded up so that the last partial 8 by 8 block is covered: a width of 1920 gives 240 groups,
  // 1921 gives 241.
  vkCmdDispatch(cmd, (extent.width + 7) / 8, (extent.height + 7) / 8, 1);
  // The copy must see the finished marks, so the shader's writes are made available to it first.
  vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                    VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
  VkBufferCopy region{0, 0, kVsmRequestBytes};
  vkCmdCopyBuffer(cmd, slot.requests.buffer, slot.readBack.buffer, 1, &region);
  // read when this slot is recorded again, after its fence
  vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                    VK_ACCESS_2_HOST_READ_BIT);
}

// Nothing here waits for the GPU, so the caller must make sure that no submitted work still uses
// these objects. Without a device the Vulkan objects are passed over, but the texture entries and
// the bookkeeping are still reset.
void VkRenderer::Core::DestroyVsm() {
  if (!m_vsm) return;
  VirtualShadowMaps& v = *m_vsm;
  if (m_context && m_context->device) {
    vk::Context& c = *m_context;
    if (v.markPipeline) vkDestroyPipeline(c.device, v.markPipeline, nullptr);
    if (v.pipelineLayout) vkDestroyPipelineLayout(c.device, v.pipelineLayout, nullptr);
    if (v.setLayout) vkDestroyDescriptorSetLayout(c.device, v.setLayout, nullptr);
    for (VirtualShadowMaps::SlotState& s : v.slots) {
      c.DestroyBuffer(s.staging);
      c.DestroyBuffer(s.requests);
      c.DestroyBuffer(s.readBack);
    }
    c.DestroyImage(v.pool);
    c.DestroyImage(v.table);
  }
  // the table positions show white again
  for (int32_t position : {vk::kTexVsmPool, vk::kTexVsmPageTable})
    if (size_t(position) < m_textures.size() && size_t(vk::kTexWhite) < m_textures.size())
      m_textures[size_t(position)] = vk::Image{VK_NULL_HANDLE, nullptr, m_textures[vk::kTexWhite].view};
  v.Reset();
}

}  // namespace qs
