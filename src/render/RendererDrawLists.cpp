// The draw-list builders (which draw items one view takes) and the read-back rings' collection.
#include "render/Renderer.h"

#include "app/core/GlLoader.h"
#include "render/Frustum.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/SceneComponents.h"

#include <glm/geometric.hpp>

namespace qs {

void Renderer::ClearDrawLists() {
  visible_batches.clear();
  indirect_commands.clear();
  instance_slots.clear();
  dynamic_slots.clear();
}

template <typename Take>
Renderer::DrawList Renderer::BuildList(Take&& take) {
  DrawList list;
  list.first_dynamic = dynamic_slots.size();
  for (uint32_t d : dynamic_items) {
    if (take(d)) dynamic_slots.push_back(d);
  }
  list.end_dynamic = dynamic_slots.size();
  list.first_visible = visible_batches.size();
  for (uint32_t b : batch_order) {
    const Batch& batch = batches[b];
    const auto first = static_cast<uint32_t>(instance_slots.size());
    for (uint32_t k = batch.first; k < batch.first + batch.count; ++k) {
      const uint32_t d = batch_instances[k];
      if (take(d)) instance_slots.push_back(d);
    }
    const auto taken = static_cast<uint32_t>(instance_slots.size()) - first;
    if (taken == 0) continue;
    visible_batches.push_back({b, first, taken});
    indirect_commands.push_back({static_cast<uint32_t>(batch.mesh->indices.size()), taken,
                                 static_cast<uint32_t>(batch.mesh->index_offset),
                                 static_cast<int32_t>(batch.mesh->vertex_offset), first});
  }
  list.end_visible = visible_batches.size();
  return list;
}

Renderer::DrawList Renderer::CameraList() {
  return BuildList([&](uint32_t d) { return (draw_items[d].visibility & 1u) != 0; });
}

Renderer::DrawList Renderer::PrePassList() {
  return BuildList([&](uint32_t d) {
    const DrawItem& item = draw_items[d];
    return (item.visibility & 1u) != 0 && !item.camera_cutout && !ItemHasOcean(item);
  });
}

Renderer::DrawList Renderer::FlagList(const std::vector<uint8_t>& flags) {
  return BuildList([&](uint32_t d) { return d < flags.size() && flags[d] != 0; });
}

bool Renderer::MirrorTakes(uint32_t d, uint32_t mirrorEntity, const std::array<glm::vec4, 6>& planes,
                           const glm::vec4& plane) const {
  const DrawItem& item = draw_items[d];
  if (item.entity == mirrorEntity) return false;
  if (!item.has_box) return true;
  if (!BoxInFrustum(planes.data(), item.box_centre, item.box_half)) return false;
  const glm::vec3 n(plane);
  return glm::dot(n, item.box_centre) + plane.w >= -glm::dot(glm::abs(n), item.box_half);
}

Renderer::DrawList Renderer::MirrorList(uint32_t mirrorEntity, const std::array<glm::vec4, 6>& planes,
                                        const glm::vec4& plane) {
  return BuildList([&](uint32_t d) { return MirrorTakes(d, mirrorEntity, planes, plane); });
}

Renderer::DrawList Renderer::CascadeList(int cascade) {
  const uint32_t bit = 2u << cascade;
  return BuildList([&](uint32_t d) { return draw_items[d].casts_shadows && (draw_items[d].visibility & bit) != 0; });
}

int Renderer::CollectReadback(GlReadbackRing& ring) {
  int chosen = -1;
  uint64_t newest = 0;
  for (int i = 0; i < GlReadbackRing::kSlots; ++i) {
    GlReadbackRing::Slot& slot = ring.slots[i];
    if (slot.fence == nullptr) continue;
    const GLenum state = glClientWaitSync(slot.fence, 0, 0);
    if (state != GL_ALREADY_SIGNALED && state != GL_CONDITION_SATISFIED) continue;
    ring.Free(i);
    if (chosen < 0 || slot.serial > newest) {
      chosen = i;
      newest = slot.serial;
    }
  }
  return chosen;
}

}  // namespace qs
