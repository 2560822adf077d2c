// Virtual geometry's draws: each entry of a set as one draw whose count the culling wrote, by mesh
// shaders when the bound pipeline has a mesh twin, else as indexed indirect draws. Main thread only.
#include "vk/VirtualGeometryPath.h"
#include "vk/VkRendererCore.h"
#include "app/core/Log.h"
#include "render/Material.h"

namespace qs {
namespace {

// Records virtual geometry draws whose commands and counts sit in the current slot's buffers. The
// caller binds a vertex pipeline first; DrawVirtual looks up its mesh twin and, when there is one,
// fills a descriptor set for it. One lambda then records each chosen entry, changing pipeline only
// where consecutive entries take different paths. DrawVirtualCasters binds the shadow caster
// pipeline and goes through the same code with a chosen list of entries.
constexpr uint32_t kHeadBytes = 20;
// Four bytes more than the indirect path's head, because a mesh draw also sends morphBase.
constexpr uint32_t kMeshPushBytes = 24;
constexpr uint32_t kAllLamps = 0xFFFFFFFEu;

}  // namespace

// runs is a bit mask: 1 draws the first run, 2 the second, 3 both. A null entries draws the whole
// set, while an empty list draws nothing.
void VkRenderer::Core::DrawVirtual(VkCommandBuffer cmd, int set, uint32_t view, bool noCulling, int runs,
                             const std::vector<uint32_t>* entries) {
  if (!m_context || set < 0 || set >= vk::kVgSets) return;
  const std::vector<vk::VgEntry>& list = m_vg.jobs.sets[set];
  if (list.empty() || (entries && entries->empty())) return;
  // Only set 0 with occlusion on has a second run; elsewhere any mask becomes 1.
  if (set != 0 || !m_vg.occlusion) runs = 1;
  vk::VgSlotBuffers& b = m_vg.slots[m_vg.slot];
  if (!b.commands.buffer || !b.counts.buffer) return;
  vk::Context& c = *m_context;
  const uint32_t total = m_vg.jobs.commands;
  const uint32_t jobCount = static_cast<uint32_t>(m_vg.jobs.jobs.size());
  const bool meshes = m_vg.meshShaders;
  // With mesh shaders on, a count slot holds three group counts (12 bytes) instead of one draw
  // count, and the indirect path must step by the same stride.
  const uint32_t countStride = meshes ? 12 : 4;
  const uint64_t indirectBase = meshes ? uint64_t(m_vg.params.misc.w) * 4 : 0;  // bytes

  // the mesh twin of the bound vertex pipeline, or none
  const VkPipeline bound = m_currentPipeline;
  vk::VgTwins twins;
  twins.lit = m_scene.lit;
  twins.depthPrepass = m_scene.depthPrepass;
  twins.inPassPrepass = m_scene.inPassPrepass;
  twins.shadowCaster = m_fixed.shadowCaster;
  twins.shadowCasterSolid = m_fixed.shadowCasterSolid;
  twins.vgLit = m_fixed.vgLit;
  twins.vgDepthPrepass = m_fixed.vgDepthPrepass;
  twins.vgInPassPrepass = m_fixed.vgInPassPrepass;
  twins.vgShadowCaster = m_fixed.vgShadowCaster;
  VkPipeline twin = vk::VgMeshTwin(twins, bound, meshes);
  VkDescriptorSet meshSet = VK_NULL_HANDLE;
  if (twin) {
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = m_slots[m_vg.slot].pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &m_layouts.vgMesh;
    if (vkAllocateDescriptorSets(c.device, &alloc, &meshSet) == VK_SUCCESS) {
      const VkBuffer buffers[5] = {b.commands.buffer, m_vg.meshletBuffer.buffer, m_vg.localVertexBuffer.buffer,
                                   m_vg.localTriangleBuffer.buffer, m_vertices.buffer};
      for (uint32_t i = 0; i < 5; ++i)
        WriteDescriptor(meshSet, i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buffers[i], VK_NULL_HANDLE, VK_NULL_HANDLE,
                        VK_IMAGE_LAYOUT_UNDEFINED);
    } else {
      twin = VK_NULL_HANDLE;  // no set: the indirect path
    }
  }

  const bool rates = c.variableRateShading;
  int lastCoarse = -1;
  bool meshBound = false;
  // meshBound starts false because the caller's vertex pipeline is bound, so a list without mesh
  // entries binds nothing here.
  auto record = [&](const vk::VgEntry& e) {
    const bool byMesh =
        vk::VgEntryByMesh(twin, e.draw < m_vg.drawIndirectOnly.size() && m_vg.drawIndirectOnly[e.draw]);
    if (byMesh != meshBound) {
      if (byMesh) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, twin);
        // The mesh pipeline has its own layout, so the current set is bound again through it, with
        // the mesh set beside it as set 1.
        const VkDescriptorSet sets[2] = {m_currentSet, meshSet};
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_layouts.vgMeshPipe, 0, 2, sets, 0, nullptr);
      } else {
        BindPipeline(cmd, bound);
      }
      meshBound = byMesh;
    }
    if (rates) SetDrawShadingRate(cmd, e.material, lastCoarse);
    vk::PushBlock push;
    push.object = uint32_t(e.object);
    push.material = uint32_t(e.material);
    push.jointBase = -1;
    push.view = view;
    push.morphCount = 0;
    vkCmdSetCullMode(cmd, CullModeFor(noCulling || e.doubleSided, e.mirrored));
    for (int run = 1; run <= 2; ++run) {
      if (!(runs & run)) continue;
      // The second run's commands lie total further on and its counts jobCount further on: with
      // total 1000, firstCommand 40 becomes 1040.
      const uint32_t first = e.firstCommand + (run == 2 ? total : 0);
      const uint32_t slot = e.countSlot + (run == 2 ? jobCount : 0);
      if (byMesh) {
        // morphCount is 0, so morphBase is free to carry the index of the first command.
        push.morphBase = first;
        vkCmdPushConstants(cmd, m_layouts.vgMeshPipe, VK_SHADER_STAGE_MESH_BIT_EXT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                           kMeshPushBytes, &push);
        vkCmdDrawMeshTasksIndirectEXT(cmd, b.counts.buffer, uint64_t(slot) * 12, 1, 12);
      } else {
        vkCmdPushConstants(cmd, m_layouts.scene, vk::kPushStages, 0, kHeadBytes, &push);
        // The head push stops at 20 bytes, so the lamp masks go up separately at their own offset.
        if (m_perVertexLamps && view == 0) {
          const uint32_t lamps[2] = {kAllLamps, kAllLamps};
          vkCmdPushConstants(cmd, m_layouts.scene, vk::kPushStages, offsetof(vk::PushBlock, lamps), sizeof lamps, lamps);
        }
        const VkDeviceSize offset = indirectBase + uint64_t(first) * vk::kVgCommandWords * 4;
        const VkDeviceSize countOffset = uint64_t(slot) * countStride;
        if (m_vg.countedDraw)
          m_vg.countedDraw(cmd, b.commands.buffer, offset, b.counts.buffer, countOffset, e.maxDraws,
                           vk::kVgCommandWords * 4);
        else
          vkCmdDrawIndexedIndirectCount(cmd, b.commands.buffer, offset, b.counts.buffer, countOffset, e.maxDraws,
                                        vk::kVgCommandWords * 4);
      }
      // Counts recorded calls, one per entry and run, whatever number the GPU then draws.
      m_stats.draws += 1;
    }
  };
  if (entries) {
    for (uint32_t k : *entries)
      if (k < list.size()) record(list[k]);
  } else {
    for (const vk::VgEntry& e : list) record(e);
  }
  // Puts the caller's pipeline back when the last entry went by mesh.
  if (meshBound) BindPipeline(cmd, bound);
}

// Draws the first run alone, with culling off for every entry.
void VkRenderer::Core::DrawVirtualCasters(VkCommandBuffer cmd, const std::vector<uint32_t>& entries, uint32_t view) {
  if (entries.empty() || !m_fixed.shadowCaster) return;
  BindPipeline(cmd, m_fixed.shadowCaster);
  DrawVirtual(cmd, vk::kVgLampSet, view, true, 1, &entries);
}

}  // namespace qs
