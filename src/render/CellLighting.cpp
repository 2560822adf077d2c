// Cell lighting before baked files are read: slots stay empty.
#include "render/CellLighting.h"

#include "app/Log.h"
#include "scene/WorldSettings.h"

namespace qs {

void CellLighting::Reset(const WorldSettings& lights) {
  enabled = false;
  ++generation;
  size_t baked = 0;
  for (const StreamCellEntry& cell : lights.cells) {
    if (!cell.lightmap.empty() || !cell.probes.empty()) ++baked;
  }
  if (baked > 0) Log("warn ", "Cell lighting: not built yet; the baked lighting of %zu cells isn't used", baked);
}

void CellLighting::Update(const WorldSettings& lights, const std::vector<int32_t>& residentCells, int32_t n) {}

}  // namespace qs
