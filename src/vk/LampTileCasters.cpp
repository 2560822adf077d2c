/*
 * Picks out the opaque and clustered draws that cast shadows into one lamp tile, keeping list
 * order and folding each kept draw's entity and static id into one signature as it goes.
 */
#include "vk/LampTileCasters.h"

namespace qs::vk {

TileCasters GatherTileCasters(const TileView& view, const std::vector<DrawRecord>& opaque,
                              const std::vector<VgDraw>& clustered, const std::vector<int32_t>& lampEntry) {
  TileCasters out;
  const Planes planes = FrustumPlanes(view.viewProj);
  for (size_t i = 0; i < opaque.size(); ++i) {
    const DrawRecord& d = opaque[i];
    if (!d.castsShadows || !CasterInTile(planes, view.clip, d.centre, d.radius)) continue;
    out.opaque.push_back(uint32_t(i));
    AddCaster(out.signature, d.entity, d.staticId);
  }
  for (size_t i = 0; i < clustered.size() && i < lampEntry.size(); ++i) {
    const VgDraw& d = clustered[i];
    if (lampEntry[i] < 0 || !d.castsShadows || !CasterInTile(planes, view.clip, d.centre, d.radius)) continue;
    // The stored number is the draw's lampEntry, not its place in clustered.
    out.clustered.push_back(uint32_t(lampEntry[i]));
    AddCaster(out.signature, d.entity, d.staticId);
  }
  return out;
}

}  // namespace qs::vk
