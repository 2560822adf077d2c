#include "vk/BakedLighting.h"

#include <algorithm>

#include <glm/gtc/packing.hpp>

#include "render/CellLighting.h"

namespace qs {

std::vector<uint16_t> FloatsToHalves(const float* values, size_t count) {
  std::vector<uint16_t> out(count);
  for (size_t i = 0; i < count; ++i) {
    float v = values[i];
    if (v != v) v = 0.0f;  // NaN has no place in a light value
    out[i] = glm::packHalf1x16(std::clamp(v, -60000.0f, 60000.0f));
  }
  return out;
}

}  // namespace qs

namespace qs::vk {

bool LoadLevelProbes(const std::string& path, ProbeGridData& grid) {
  (void)path;
  grid = ProbeGridData{};
  return false;
}

std::vector<float> PackProbeTexels(int nx, int ny, int nz, const std::vector<float>& sh,
                                   const std::vector<float>& distances) {
  if (nx <= 0 || ny <= 0 || nz <= 0) return {};
  const size_t probes = size_t(nx) * ny * nz;
  if (sh.size() < probes * 27 || distances.size() < probes * 6) return {};
  const size_t width = size_t(nx) * 9;
  std::vector<float> texels(width * ny * nz * 4, 0.0f);
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) {
        const size_t probe = (size_t(z) * ny + y) * nx + x;
        auto at = [&](int tile, int component) -> float& {
          const size_t texel = (size_t(z) * ny + y) * width + size_t(x) + size_t(nx) * size_t(tile);
          return texels[texel * 4 + size_t(component)];
        };
        for (int l = 0; l < 27; ++l) at(l / 4, l % 4) = sh[probe * 27 + size_t(l)];
        for (int d = 0; d < 6; ++d) at(7 + d / 4, d % 4) = distances[probe * 6 + size_t(d)];
      }
  return texels;
}

CellLightingView ViewCellLighting(CellLighting& cells) {
  CellLightingView view;
  view.cellsWithLighting = cells.enabled ? 1u : 0u;
  view.generation = cells.generation;
  return view;
}

CellUploadPlan PlanCellUpload(const CellLightingView& view, uint32_t rememberedGeneration, bool lightmapArray,
                              bool probeArray) {
  CellUploadPlan plan;
  if (view.cellsWithLighting == 0) return plan;
  std::vector<int32_t> dirty = view.dirty;
  std::sort(dirty.begin(), dirty.end());
  dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
  const bool newGeneration = view.generation != rememberedGeneration;
  plan.work = newGeneration || !dirty.empty() || (!lightmapArray && view.atlasSize > 0) ||
              (!probeArray && view.probeCounts.x > 0);
  if (!plan.work) return plan;
  plan.recreate = newGeneration;
  if (newGeneration) {
    for (int32_t s = 0; s < int32_t(view.slots.size()); ++s) plan.slots.push_back(s);
  } else {
    for (int32_t s : dirty)
      if (s >= 0 && size_t(s) < view.slots.size()) plan.slots.push_back(s);
  }
  return plan;
}

}  // namespace qs::vk
