// The draw-list builders (which draw items one view takes) and the read-back rings' collection.
#include "render/RendererCore.h"

#include "app/core/GlLoader.h"
#include "render/Frustum.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/SceneComponents.h"

#include <glm/geometric.hpp>

namespace qs {

// Sorts draw items into per-view lists and picks the newest finished read-back. Each list builder
// hands BuildList a test, which appends the accepted items to shared arrays and returns the index
// ranges it added. Lists of several views therefore sit side by side, and their ranges stay
// meaningful only until ClearDrawLists empties the arrays.
void Renderer::Core::ClearDrawLists() {
  m_visibleBatches.clear();
  m_indirectCommands.clear();
  m_instanceSlots.clear();
  m_dynamicSlots.clear();
}

template <typename Take>
Renderer::Core::DrawList Renderer::Core::BuildList(Take&& take) {
  DrawList list;
  list.first_dynamic = m_dynamicSlots.size();
  for (uint32_t d : m_dynamicItems) {
    if (take(d)) m_dynamicSlots.push_back(d);
  }
  list.end_dynamic = m_dynamicSlots.size();
  list.first_visible = m_visibleBatches.size();
  for (uint32_t b : m_batchOrder) {
    const Batch& batch = m_batches[b];
    const auto first = static_cast<uint32_t>(m_instanceSlots.size());
    for (uint32_t k = batch.first; k < batch.first + batch.count; ++k) {
      const uint32_t d = m_batchInstances[k];
      if (take(d)) m_instanceSlots.push_back(d);
    }
    const auto taken = static_cast<uint32_t>(m_instanceSlots.size()) - first;
    // A batch with nothing taken adds neither entry, which keeps m_visibleBatches and
    // m_indirectCommands parallel.
    if (taken == 0) continue;
    m_visibleBatches.push_back({b, first, taken});
    // The last field is the base instance: with 3 slots filled and 2 items taken, the command
    // draws 2 instances starting at slot 3.
    m_indirectCommands.push_back({static_cast<uint32_t>(batch.mesh->indices.size()), taken,
                                 static_cast<uint32_t>(batch.mesh->index_offset),
                                 static_cast<int32_t>(batch.mesh->vertex_offset), first});
  }
  list.end_visible = m_visibleBatches.size();
  return list;
}

Renderer::Core::DrawList Renderer::Core::CameraList() {
  return BuildList([&](uint32_t d) { return (m_drawItems[d].visibility & 1u) != 0; });
}

Renderer::Core::DrawList Renderer::Core::PrePassList() {
  return BuildList([&](uint32_t d) {
    const DrawItem& item = m_drawItems[d];
    return (item.visibility & 1u) != 0 && !item.camera_cutout && !ItemHasOcean(item);
  });
}

Renderer::Core::DrawList Renderer::Core::FlagList(const std::vector<uint8_t>& flags) {
  // Items beyond the end of the flags are left out.
  return BuildList([&](uint32_t d) { return d < flags.size() && flags[d] != 0; });
}

bool Renderer::Core::MirrorTakes(uint32_t d, uint32_t mirrorEntity, const std::array<glm::vec4, 6>& planes,
                           const glm::vec4& plane) const {
  const DrawItem& item = m_drawItems[d];
  if (item.entity == mirrorEntity) return false;
  // Without a box nothing can be ruled out, so the item is drawn.
  if (!item.has_box) return true;
  if (!BoxInFrustum(planes.data(), item.box_centre, item.box_half)) return false;
  const glm::vec3 n(plane);
  // Drops boxes wholly behind the mirror. For an upward plane through the origin and half height
  // 1, a centre at -0.5 stays and one at -2 goes.
  return glm::dot(n, item.box_centre) + plane.w >= -glm::dot(glm::abs(n), item.box_half);
}

Renderer::Core::DrawList Renderer::Core::MirrorList(uint32_t mirrorEntity, const std::array<glm::vec4, 6>& planes,
                                        const glm::vec4& plane) {
  return BuildList([&](uint32_t d) { return MirrorTakes(d, mirrorEntity, planes, plane); });
}

Renderer::Core::DrawList Renderer::Core::CascadeList(int cascade) {
  // Bit 0 is the camera's, so cascade 0 tests 2 and cascade 2 tests 8.
  const uint32_t bit = 2u << cascade;
  return BuildList([&](uint32_t d) { return m_drawItems[d].casts_shadows && (m_drawItems[d].visibility & bit) != 0; });
}

int Renderer::Core::CollectReadback(GlReadbackRing& ring) {
  int chosen = -1;
  uint64_t newest = 0;
  for (int i = 0; i < GlReadbackRing::kSlots; ++i) {
    GlReadbackRing::Slot& slot = ring.slots[i];
    if (slot.fence == nullptr) continue;
    const GLenum state = glClientWaitSync(slot.fence, 0, 0);
    // The zero timeout only polls; unfinished slots wait for a later call.
    if (state != GL_ALREADY_SIGNALED && state != GL_CONDITION_SATISFIED) continue;
    ring.Free(i);
    // Older finished slots are freed as well, but only the highest serial is returned, or -1 if
    // none is ready.
    if (chosen < 0 || slot.serial > newest) {
      chosen = i;
      newest = slot.serial;
    }
  }
  return chosen;
}

}  // namespace qs
