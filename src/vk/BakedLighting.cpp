/*
 * Turns baked light data into the float arrays and slot lists a texture upload needs, with no
 * device work of its own. A level's probe grid is loaded and flattened once, while streamed cells
 * go through two steps: ViewCellLighting takes the dirty list and packs probes, then
 * PlanCellUpload picks slots from that view. Both steps must be given the same last-uploaded
 * generation, or the plan can list slots whose probes were never packed.
 */
#include "vk/BakedLighting.h"

#include <algorithm>
#include <utility>

#include <glm/gtc/packing.hpp>

#include "render/CellLighting.h"
#include "render/LightProbeGrid.h"

namespace qs {

std::vector<uint16_t> FloatsToHalves(const float* values, size_t count) {
  std::vector<uint16_t> out(count);
  for (size_t i = 0; i < count; ++i) {
    float v = values[i];
    // Tested before the clamp, because std::clamp hands NaN back unchanged. The clamp then keeps
    // infinities and values past the largest half, 65504, finite.
    if (v != v) v = 0.0f;  // NaN has no place in a light value
    out[i] = glm::packHalf1x16(std::clamp(v, -60000.0f, 60000.0f));
  }
  return out;
}

}  // namespace qs

namespace qs::vk {

bool LoadLevelProbes(const std::string& path, ProbeGridData& grid) {
  // Reset first, so a failed load can't leave the previous level's probes behind.
  grid = ProbeGridData{};
  LightProbeGrid probes;
  if (!probes.Load(path)) return false;
  const std::vector<glm::vec4> texels = probes.PackTexels();
  grid.nx = probes.nx;
  grid.ny = probes.ny;
  grid.nz = probes.nz;
  grid.origin = probes.origin;
  grid.spacing = probes.spacing;
  grid.texels.resize(texels.size() * 4);
  for (size_t i = 0; i < texels.size(); ++i)
    for (int k = 0; k < 4; ++k) grid.texels[i * 4 + size_t(k)] = texels[i][k];
  // Moved last, since the counts, origin and spacing above are still read from it.
  grid.grid = std::move(probes);
  return grid.Loaded();
}

std::vector<float> PackProbeTexels(int nx, int ny, int nz, const std::vector<float>& sh,
                                   const std::vector<float>& distances) {
  if (nx <= 0 || ny <= 0 || nz <= 0) return {};
  const size_t probes = size_t(nx) * ny * nz;
  // Short input gives an empty result rather than a read past the end; extra floats are ignored.
  if (sh.size() < probes * 27 || distances.size() < probes * 6) return {};
  const size_t width = size_t(nx) * 9;
  std::vector<float> texels(width * ny * nz * 4, 0.0f);
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) {
        const size_t probe = (size_t(z) * ny + y) * nx + x;
        auto at = [&](int tile, int component) -> float& {
          // With nx = 2, ny = nz = 1 the width is 18. Probe x = 1, SH float 26 goes to tile 6,
          // component 2: texel 1 + 2 * 6 = 13, float 54.
          const size_t texel = (size_t(z) * ny + y) * width + size_t(x) + size_t(nx) * size_t(tile);
          return texels[texel * 4 + size_t(component)];
        };
        for (int l = 0; l < 27; ++l) at(l / 4, l % 4) = sh[probe * 27 + size_t(l)];
        // Distances 0-3 fill tile 7 and 4-5 the first half of tile 8; the components left over
        // stay zero.
        for (int d = 0; d < 6; ++d) at(7 + d / 4, d % 4) = distances[probe * 6 + size_t(d)];
      }
  return texels;
}

CellLightingView ViewCellLighting(CellLighting& cells, uint32_t uploadedGeneration) {
  CellLightingView view;
  view.cellsWithLighting = cells.enabled ? 1u : 0u;
  view.generation = cells.generation;
  // Returns before the dirty list is taken, so disabled lighting doesn't use it up.
  if (!cells.enabled) return view;
  view.dirty = cells.TakeDirtyCells();
  view.grid = {cells.grid_min_x, cells.grid_min_y, cells.width, cells.height};
  view.cellSize = cells.cell_size;
  view.atlasSize = cells.lightmap_size;
  view.probeCounts = {cells.probe_nx, cells.probe_ny, cells.probe_nz};
  view.probeSpacing = cells.probe_spacing;
  view.bottom = cells.probe_bottom;
  view.slotTable.reserve(cells.table.size() * 2);
  for (const glm::vec2& entry : cells.table) {
    view.slotTable.push_back(entry.x);
    view.slotTable.push_back(entry.y);
  }
  // Only the slots an upload can take are packed (every slot after a new generation, else the
  // dirty ones); the texels live as long as the view.
  const bool everySlot = cells.generation != uploadedGeneration;
  // Sized once before the loop, because probeTexels keeps pointers to these elements and a later
  // resize could move them. A copied view would still point into the original's store.
  view.probeStore.resize(cells.slots.size());
  view.slots.resize(cells.slots.size());
  for (size_t s = 0; s < cells.slots.size(); ++s) {
    CellLightingSlot& slot = cells.slots[s];
    view.slots[s].cell = slot.cell;
    view.slots[s].lightmap = &slot.lightmap;
    const bool wanted = everySlot || std::find(view.dirty.begin(), view.dirty.end(), int32_t(s)) != view.dirty.end();
    // A skipped slot keeps null probeTexels.
    if (!wanted || slot.cell < 0 || slot.probes.Empty()) continue;
    const std::vector<glm::vec4> texels = slot.probes.PackTexels();
    std::vector<float>& packed = view.probeStore[s];
    packed.resize(texels.size() * 4);
    for (size_t i = 0; i < texels.size(); ++i)
      for (int k = 0; k < 4; ++k) packed[i * 4 + size_t(k)] = texels[i][k];
    view.slots[s].probeTexels = &packed;
  }
  return view;
}

CellUploadPlan PlanCellUpload(const CellLightingView& view, uint32_t rememberedGeneration, bool lightmapArray,
                              bool probeArray) {
  CellUploadPlan plan;
  if (view.cellsWithLighting == 0) return plan;
  std::vector<int32_t> dirty = view.dirty;
  std::sort(dirty.begin(), dirty.end());
  // unique drops only neighbours, hence the sort: {3, 1, 3} becomes {1, 3} and slot 3 uploads
  // once.
  dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
  const bool newGeneration = view.generation != rememberedGeneration;
  plan.work = newGeneration || !dirty.empty() || (!lightmapArray && view.atlasSize > 0) ||
              (!probeArray && view.probeCounts.x > 0);
  if (!plan.work) return plan;
  plan.recreate = newGeneration;
  if (newGeneration) {
    for (int32_t s = 0; s < int32_t(view.slots.size()); ++s) plan.slots.push_back(s);
  } else {
    // Indices outside the view's slots are dropped, negative ones included.
    for (int32_t s : dirty)
      if (s >= 0 && size_t(s) < view.slots.size()) plan.slots.push_back(s);
  }
  return plan;
}

}  // namespace qs::vk
