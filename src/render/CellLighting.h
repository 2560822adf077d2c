// Baked lighting of a streamed world: each resident cell's lightmap and light-probe grid sit in a
// slot of shared arrays that both renderers sample through a per-cell table (`probes.glsl`).
//
// Use: Reset at level start, Update every unpaused frame with the resident cells; the renderers take
// the changed slots with TakeDirtyCells and reallocate their arrays when `generation` changes.
// The slot count is sized from the streaming radius and only grows, by doubling. Main thread only;
// files are read synchronously inside Update.
#pragma once

#include <cstdint>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "render/LightProbeGrid.h"

namespace qs {

struct WorldSettings;

struct CellLightingSlot {
  int32_t cell = -1;            // index into the streaming description's cells; -1 when free
  std::vector<float> lightmap;  // RGBA, lightmap_size squared texels; empty when the cell has none
  LightProbeGrid probes;        // empty when the cell has none
};

class CellLighting {
 public:
  // The widest streaming grid the cell table may have on a side (the 2-D texture limit here).
  static constexpr int64_t kMaxGridSide = 16384;

  bool enabled = false;  // a cell of the level has a lightmap or a probe file
  uint32_t generation = 0;  // bumped when the slots are reset or resized
  int32_t baked_cells = 0;  // cells of the level with a lightmap or a probe file
  std::vector<CellLightingSlot> slots;
  std::vector<glm::vec2> table;  // per grid cell: (lightmap layer, probe layer), -1 when none
  std::vector<int32_t> dirty;    // slots changed since the renderers last took them
  int32_t grid_min_x = 0, grid_min_y = 0;  // lowest cell coordinates of the streaming grid
  int32_t width = 0, height = 0;           // cells across and down
  float cell_size = 64.0f;                 // metres
  int32_t lightmap_size = 0;               // texels on a side, shared by every cell; 0 until the first
  int32_t probe_nx = 0, probe_ny = 0, probe_nz = 0;  // the shared probe shape; 0 until the first grid
  float probe_spacing = 1.0f;
  float probe_bottom = 0.0f;

  // At level start, after the streaming cells are placed: forgets every slot and takes the
  // streaming grid of the level's world settings. Off when no cell is baked, and off with "Cell
  // lighting: the streaming grid is %lldx%lld cells, more than %lld on a side" (or "... cell size
  // %g can't hold a grid") when the grid can't be held.
  void Reset(const WorldSettings& lights);
  // Gives the resident cells lighting slots, loading the baked lighting of at most max(1, n) newly
  // resident cells per call; frees the slots of cells that left. Doubles the slots when full
  // ("Cell lighting: room for %zu cells"). Nothing when off.
  void Update(const WorldSettings& lights, const std::vector<int32_t>& residentCells, int32_t n);
  // Loads one cell's files into a slot; true when it holds a lightmap or probes. A file that can't
  // be read or doesn't match the other cells is logged and left out; the rest of the cell loads.
  bool LoadCell(const WorldSettings& lights, int32_t cell, int32_t slot);
  // The changed slots, ascending without repeats; the list is emptied.
  std::vector<int32_t> TakeDirtyCells();
  // The probe grid of the loaded cell at a world position (x, z used); null when off, outside the
  // grid, at a position that isn't finite, or when that cell has no probes.
  const LightProbeGrid* ProbesAt(const glm::vec3& position) const;
  // Slots that hold a cell.
  int32_t LoadedCount() const;

 private:
  // The table index of grid cell (cx, cy); -1 outside the grid.
  int64_t TableIndex(int64_t cx, int64_t cy) const;
};

}  // namespace qs
