// The end of a level: NewLevel drops what the previous level made on the GPU and the histories the
// frames kept for it, and keeps what belongs to the renderer. Main thread only.
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Texture.h"
#include "vk/MirrorSlot.h"
#include "vk/VkRendererCore.h"

namespace qs {

void VkRenderer::Core::NewLevel() {
  if (!m_context || !m_context->device) return;
  vk::Context& c = *m_context;
  // 1. nothing in flight reads what goes below
  vkDeviceWaitIdle(c.device);
  for (PerFrame& slot : m_slots) {
    // the waiting writes go in now, before newer ones, while the views they name still exist
    slot.inFlight = false;
    for (const vk::QueuedWrite& w : slot.queued) {
      WriteDescriptor(slot.setA, w.binding, w.type, w.buffer, w.view, w.sampler, w.layout, w.element);
      WriteDescriptor(slot.setB, w.binding, w.type, w.buffer, vk::SetBView(m_textures, w.binding, w.element, w.view),
                      w.sampler, w.layout, w.element);
    }
    slot.queued.clear();
  }

  NewLevelRayTracing();

  // 2. GPU meshes: the pools keep their size and refill from the start
  m_meshes.clear();
  m_deforming.clear();
  m_previous.clear();
  m_vertexCount = m_indexCount = m_morphCount = 0;
  ClearVirtualGeometry(false);

  // 3. textures: the table goes back to its built-in entries; the freed elements show white again,
  // since the fixed array of the older path counts every element as used
  const size_t oldCount = m_textures.size();
  for (size_t i = vk::kBuiltInTextures; i < oldCount; ++i)
    if (m_textureOwned[i]) c.DestroyImage(m_textures[i]);
  if (oldCount > vk::kBuiltInTextures) {
    m_textures.resize(vk::kBuiltInTextures);
    m_textureOwned.resize(vk::kBuiltInTextures);
  }
  for (size_t i = vk::kBuiltInTextures; i < oldCount; ++i)
    for (int s = 0; s < 2; ++s)
      WriteFrameDescriptor(s, vk::kBindTextures, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE,
                           m_textures[vk::kTexWhite].view, m_samplers.texture, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                           uint32_t(i));
  for (auto it = m_clamped.begin(); it != m_clamped.end();) {
    const bool level = it->first >= int32_t(vk::kBuiltInTextures) || it->second >= int32_t(vk::kBuiltInTextures);
    it = level ? m_clamped.erase(it) : std::next(it);
  }
  m_textureIds.clear();
  m_streams.clear();
  m_demand.clear();
  m_uvDensity.clear();
  m_slotBytes.assign(m_textures.size(), 0);
  m_textureBytes = 0;

  // 5. materials: the default material alone, at index 0
  if (!m_materials.empty()) m_materials.resize(1);
  m_materialIds.clear();
  if (!m_materials.empty()) m_materialIds.emplace(m_materials[0].get(), 0);
  m_extrasMaterial.clear();
  m_graphIndex.clear();

  // 6. histories
  m_history.prevValid = m_history.taaValid = m_history.otherEyeTaaValid = false;
  m_history.vendorValid = m_history.denoiserValid = m_history.focusValid = false;
  m_prevJoints.clear();
  m_prevSprites.clear();
  m_static.clear();
  m_otherEyeStatic.clear();
  m_bounds.clear();
  m_hzb.complete = false;

  // 7. particles: one free range of all slots
  m_emitterSlots.clear();
  m_particleSlots.Reset(m_particleSlots.Capacity());
  m_particleBudget.Reset();
  m_particleDraws.clear();

  // 8-9. the next level's first frame makes its own sky and starts exposure again
  m_envKey.clear();
  m_history.exposureFrames = 0;
  m_lists = FrameLists{};
  m_visible.clear();
  m_visibleBlended.clear();
  m_gatherScene = nullptr;

  // 10. baked lighting: the next frame loads what the level names; lamp tiles and cascades start afresh
  m_lightmapPath = m_probePath = "?";
  m_levelProbeGrid = vk::ProbeGridData{};
  m_tileAtlas.Reset();
  m_cascadesValid = false;

  // 11.
  for (PerFrame& slot : m_slots) slot.particlesReady = false;
  for (vk::ParticleReadBack& back : m_particleReadBack) back = vk::ParticleReadBack{};
}

}  // namespace qs
