// Baked lighting's pure rules for the Vulkan renderer: floats to half floats, the probe grid's
// texel layout, the cell lighting as the renderer reads it, and which cell slots an update uploads.
// No Vulkan calls; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render/LightProbeGrid.h"

namespace qs {

class CellLighting;

// IEEE half floats, each value clamped to -60000..60000 and rounded to nearest.
std::vector<uint16_t> FloatsToHalves(const float* values, size_t count);

}  // namespace qs

namespace qs::vk {

// A light-probe grid as the renderer uploads it: counts, first probe, spacing and its texels,
// (nx x 9) x ny x nz RGBA floats, with the whole grid kept for the CPU's samples (`light_probe`).
struct ProbeGridData {
  int nx = 0, ny = 0, nz = 0;
  glm::vec3 origin{0.0f};
  float spacing = 1.0f;
  std::vector<float> texels;
  LightProbeGrid grid;
  bool Loaded() const { return nx > 0 && ny > 0 && nz > 0 && !texels.empty(); }
};

// The level's probe grid file, read by qs::LightProbeGrid and packed for upload; false (and an
// empty grid) when it can't be read.
bool LoadLevelProbes(const std::string& path, ProbeGridData& grid);

// The probes' texels in the shaders' layout: probe (x, y, z) owns texels x + nx t of row y of
// slice z; its 27 SH floats fill tiles 0-6 (float l in tile l / 4, component l mod 4) and its six
// free distances tiles 7 and 8. sh: 27 floats a probe, distances: 6 a probe, x fastest.
std::vector<float> PackProbeTexels(int nx, int ny, int nz, const std::vector<float>& sh,
                                   const std::vector<float>& distances);

// One cell slot as the renderer reads it.
struct CellSlotView {
  int32_t cell = -1;  // the cell held, -1 none
  std::vector<float>* lightmap = nullptr;  // RGBA floats of the atlas size squared; emptied after upload
  const std::vector<float>* probeTexels = nullptr;  // the cell's grid in the shaders' layout, or none
};

// The streamed cells' baked lighting as the renderer reads it.
struct CellLightingView {
  uint32_t cellsWithLighting = 0;
  uint32_t generation = 0;
  std::vector<CellSlotView> slots;
  std::vector<int32_t> dirty;  // slots whose lighting changed (taken from the cell lighting)
  glm::ivec4 grid{0};          // lowest cell x, y; cells across, down
  float cellSize = 0.0f;
  int atlasSize = 0;
  glm::ivec3 probeCounts{0};
  float probeSpacing = 1.0f;
  float bottom = 0.0f;
  std::vector<float> slotTable;  // an RG pair a cell, across x down: lightmap layer, probe layer, -1 none
  std::vector<std::vector<float>> probeStore;  // the slots' packed probe texels, which probeTexels point into
};

// What the application's cell lighting offers the renderer: its slots, grid and table, the dirty
// slots (taken from it) and the probes packed for upload of the slots an upload can take: all of
// them when the generation differs from the one last uploaded, else the dirty ones.
CellLightingView ViewCellLighting(CellLighting& cells, uint32_t uploadedGeneration);

// Which slots an update uploads: nothing without cells; with a new generation every slot and the
// arrays made again; otherwise the dirty slots, or none when the arrays already exist.
struct CellUploadPlan {
  bool work = false;
  bool recreate = false;
  std::vector<int32_t> slots;
};
CellUploadPlan PlanCellUpload(const CellLightingView& view, uint32_t rememberedGeneration, bool lightmapArray,
                              bool probeArray);

}  // namespace qs::vk
