// Slots for the baked lighting of resident streaming cells: sizing from the load radius, doubling,
// the cell-to-slot table and the list of slots the renderers must upload again.
#include "render/CellLighting.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <stb_image.h>

#include "app/core/Log.h"
#include "scene/Texture.h"
#include "scene/WorldSettings.h"

namespace qs {

namespace {
// Either file is enough, so a cell with probes but no lightmap still takes a slot.
bool HasBakedFiles(const StreamCellEntry& cell) { return !cell.lightmap.empty() || !cell.probes.empty(); }
}  // namespace

// Row-major from the grid's lowest corner: with grid_min_x = -2, grid_min_y = 0 and width 5, cell
// (1, 2) gives x = 3, y = 2 and index 13. Without the bounds test an x past the width would land
// in the next row.
int64_t CellLighting::TableIndex(int64_t cx, int64_t cy) const {
  const int64_t x = cx - grid_min_x, y = cy - grid_min_y;
  if (x < 0 || y < 0 || x >= width || y >= height) return -1;
  return x + y * static_cast<int64_t>(width);
}

void CellLighting::Reset(const WorldSettings& lights) {
  enabled = false;
  size_t baked = 0;
  for (const StreamCellEntry& cell : lights.cells) baked += HasBakedFiles(cell) ? 1 : 0;
  baked_cells = static_cast<int32_t>(std::min<size_t>(baked, std::numeric_limits<int32_t>::max()));
  slots.clear();
  dirty.clear();
  table.clear();
  lightmap_size = 0;
  probe_nx = probe_ny = probe_nz = 0;
  // Bumped before the early returns, so a level that ends up with the lighting off still announces
  // that the old slots are gone.
  ++generation;
  if (baked == 0) return;

  // The grid's sides come from cell names in the level file: a hostile pair of names far apart
  // would make a table no texture can hold.
  const int64_t across = lights.grid_width, down = lights.grid_height;
  if (across < 1 || down < 1 || across > kMaxGridSide || down > kMaxGridSide) {
    Log("warn ", "Cell lighting: the streaming grid is %lldx%lld cells, more than %lld on a side",
        static_cast<long long>(across), static_cast<long long>(down), static_cast<long long>(kMaxGridSide));
    return;
  }
  // The negated comparison also turns away NaN, which a plain `<= 0` would let through.
  if (!(lights.cell_size > 0.0f) || !std::isfinite(lights.cell_size)) {
    Log("warn ", "Cell lighting: cell size %g can't hold a grid", static_cast<double>(lights.cell_size));
    return;
  }
  enabled = true;
  grid_min_x = lights.grid_min_x;
  grid_min_y = lights.grid_min_y;
  width = static_cast<int32_t>(across);
  height = static_cast<int32_t>(down);
  cell_size = lights.cell_size;
  table.assign(static_cast<size_t>(across * down), glm::vec2(-1.0f));

  const double s = cell_size;
  const double r = (s / 2.0 + lights.stream_distance) / s + 0.75;
  const double discCells = std::ceil(3.14159 * r * r);  // the cells a disc of the load radius can touch
  // Starts from the smaller of the baked count and the disc estimate. A 64 m cell with a 128 m
  // load distance gives r = 160 / 64 + 0.75 = 3.25 and 34 disc cells, so 100 baked cells start
  // with 34 slots and 20 start with 20. An estimate that isn't finite leaves the baked count.
  size_t count = baked;
  if (std::isfinite(discCells) && discCells < static_cast<double>(baked))
    count = static_cast<size_t>(std::max(1.0, discCells));
  slots.resize(count);
}

void CellLighting::Update(const WorldSettings& lights, const std::vector<int32_t>& residentCells, int32_t n) {
  if (!enabled) return;
  const size_t cellCount = lights.cells.size();
  std::vector<char> resident(cellCount, 0);
  for (int32_t cell : residentCells)
    if (cell >= 0 && static_cast<size_t>(cell) < cellCount) resident[cell] = 1;

  std::vector<int32_t> slotOfCell(cellCount, -1);
  // Departed cells are released before anything loads, so their slots can be reused in this same
  // call instead of forcing a doubling. The table entry is cleared too, or lookups would still
  // lead to a slot that may soon hold another cell.
  for (size_t i = 0; i < slots.size(); ++i) {
    CellLightingSlot& slot = slots[i];
    if (slot.cell < 0) continue;
    if (static_cast<size_t>(slot.cell) < cellCount && resident[slot.cell]) {
      slotOfCell[slot.cell] = static_cast<int32_t>(i);
      continue;
    }
    if (static_cast<size_t>(slot.cell) < cellCount) {
      const StreamCellEntry& entry = lights.cells[slot.cell];
      const int64_t index = TableIndex(entry.grid_x, entry.grid_y);
      if (index >= 0) table[index] = glm::vec2(-1.0f);
    }
    slot = CellLightingSlot{};
    dirty.push_back(static_cast<int32_t>(i));
  }

  int32_t loads = 0;
  // At least one load per call, so a zero or negative n can't stall streaming.
  const int32_t most = std::max(1, n);
  for (int32_t cell : residentCells) {
    if (loads >= most) break;
    // slotOfCell also covers cells loaded earlier in this loop, so a cell listed twice loads once.
    if (cell < 0 || static_cast<size_t>(cell) >= cellCount || slotOfCell[cell] >= 0) continue;
    if (!HasBakedFiles(lights.cells[cell])) continue;
    auto freeSlot = std::find_if(slots.begin(), slots.end(), [](const CellLightingSlot& s) { return s.cell < 0; });
    size_t slot = static_cast<size_t>(freeSlot - slots.begin());
    if (freeSlot == slots.end()) {
      const size_t old = slots.size();
      // The resize invalidates freeSlot and references into slots, which is why the code goes on
      // with an index. Every old slot is occupied here, and reloading them all marks each one
      // dirty for the arrays of the new generation. These reloads don't count towards `most`, so a
      // doubling call reads many more files than usual.
      slots.resize(old * 2);
      ++generation;
      for (size_t i = 0; i < old; ++i) LoadCell(lights, slots[i].cell, static_cast<int32_t>(i));
      Log("info ", "Cell lighting: room for %zu cells", slots.size());
      slot = old;
    }
    LoadCell(lights, cell, static_cast<int32_t>(slot));
    slotOfCell[cell] = static_cast<int32_t>(slot);
    ++loads;
  }
}

bool CellLighting::LoadCell(const WorldSettings& lights, int32_t cell, int32_t slotIndex) {
  if (slotIndex < 0 || static_cast<size_t>(slotIndex) >= slots.size()) return false;
  CellLightingSlot& slot = slots[slotIndex];
  // The slot is claimed before any file is read. A cell whose files fail therefore keeps its slot,
  // and Update doesn't try it again every frame.
  slot.cell = cell;
  slot.lightmap.clear();
  slot.probes.Clear();
  if (cell < 0 || static_cast<size_t>(cell) >= lights.cells.size()) return false;
  const StreamCellEntry& entry = lights.cells[cell];

  if (!entry.lightmap.empty()) {
    int w = 0, h = 0, channels = 0;
    float* pixels = LoadOutsideImageFloat(entry.lightmap, &w, &h, &channels, 4);
    if (!pixels) {
      Log("warn ", "Cell lighting: can't read %s", entry.lightmap.c_str());
    } else if (w != h || (lightmap_size != 0 && w != lightmap_size)) {
      Log("warn ", "Cell lighting: %s is %dx%d, the other cells' %d square (bake them all again)",
          entry.lightmap.c_str(), w, h, lightmap_size);
    } else {
      // The first square lightmap accepted after a Reset fixes the size for the level; later ones
      // must match it.
      lightmap_size = w;
      slot.lightmap.assign(pixels, pixels + static_cast<size_t>(w) * h * 4);
    }
    // Reached on the failed read as well; freeing null does nothing.
    stbi_image_free(pixels);
  }

  if (!entry.probes.empty() && slot.probes.Load(entry.probes)) {
    const LightProbeGrid& g = slot.probes;
    // As with lightmaps, the first accepted grid sets the shared shape, spacing and bottom height.
    // A grid away from its cell's corner is refused before it can set them.
    const bool shapeUnset = probe_nx == 0 && probe_ny == 0 && probe_nz == 0;
    const bool sameShape = g.nx == probe_nx && g.ny == probe_ny && g.nz == probe_nz &&
                           std::fabs(g.spacing - probe_spacing) <= 0.001f && std::fabs(g.origin.y - probe_bottom) <= 0.001f;
    const float cornerX = static_cast<float>(entry.grid_x) * cell_size;
    // Grid y grows towards negative z, so a cell's lowest z is its far edge: with 64 m cells,
    // grid_y 0 spans z from -64 to 0 and its corner is at -64.
    const float cornerZ = -static_cast<float>(static_cast<int64_t>(entry.grid_y) + 1) * cell_size;
    const bool atCorner = std::fabs(g.origin.x - cornerX) <= 0.01f && std::fabs(g.origin.z - cornerZ) <= 0.01f;
    if ((shapeUnset || sameShape) && atCorner) {
      probe_nx = g.nx;
      probe_ny = g.ny;
      probe_nz = g.nz;
      probe_spacing = g.spacing;
      probe_bottom = g.origin.y;
    } else {
      Log("warn ", "Cell lighting: %s doesn't line up with its cell (bake them all again)", entry.probes.c_str());
      slot.probes.Clear();
    }
  }

  const bool hasLightmap = !slot.lightmap.empty(), hasProbes = !slot.probes.Empty();
  const int64_t index = TableIndex(entry.grid_x, entry.grid_y);
  // The two layers are set independently: slot 3 with a lightmap but no usable probes writes (3,
  // -1).
  if (index >= 0)
    table[index] = glm::vec2(hasLightmap ? static_cast<float>(slotIndex) : -1.0f,
                             hasProbes ? static_cast<float>(slotIndex) : -1.0f);
  dirty.push_back(slotIndex);
  return hasLightmap || hasProbes;
}

// One Update can free a slot and fill it again, listing it twice: {5, 2, 5} comes out as {2, 5}.
std::vector<int32_t> CellLighting::TakeDirtyCells() {
  std::sort(dirty.begin(), dirty.end());
  dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
  return std::exchange(dirty, {});
}

const LightProbeGrid* CellLighting::ProbesAt(const glm::vec3& p) const {
  if (!enabled || !std::isfinite(p.x) || !std::isfinite(p.z)) return nullptr;
  const double cx = std::floor(static_cast<double>(p.x) / cell_size);
  // Negated to match the corner rule in LoadCell: with 64 m cells, z = -10 falls in row 0 and z =
  // 10 in row -1.
  const double cy = std::floor(-static_cast<double>(p.z) / cell_size);
  // Far outside any grid (and outside what an integer holds): no cell there.
  if (std::fabs(cx) > 4e9 || std::fabs(cy) > 4e9) return nullptr;
  const int64_t index = TableIndex(static_cast<int64_t>(cx), static_cast<int64_t>(cy));
  if (index < 0) return nullptr;
  // The y component is the probe layer; -1 marks a cell without probes.
  const int layer = static_cast<int>(table[index].y);
  if (layer < 0 || static_cast<size_t>(layer) >= slots.size() || slots[layer].probes.Empty()) return nullptr;
  return &slots[layer].probes;
}

// Counts claimed slots, including those whose files couldn't be used.
int32_t CellLighting::LoadedCount() const {
  return static_cast<int32_t>(std::count_if(slots.begin(), slots.end(), [](const CellLightingSlot& s) { return s.cell >= 0; }));
}

}  // namespace qs
