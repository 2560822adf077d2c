// Baked lighting of a streamed world: each resident cell's lightmap and light-probe grid sit in a
// slot of shared arrays that both renderers sample through a per-cell table.
//
// Not built yet: no cell's baked lighting is loaded (Reset warns when the level has some), so the
// renderers draw streamed cells without it. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

namespace qs {

struct WorldSettings;

class CellLighting {
 public:
  bool enabled = false;  // a cell of the level has baked lighting loaded
  uint32_t generation = 0;  // bumped when the slots are reset or resized

  // At level start, after the streaming cells are placed: forgets every slot and takes the
  // streaming grid of the level's world settings.
  void Reset(const WorldSettings& lights);
  // Gives the resident cells lighting slots, loading the baked lighting of at most `n` newly
  // resident cells per call.
  void Update(const WorldSettings& lights, const std::vector<int32_t>& residentCells, int32_t n);
};

}  // namespace qs
