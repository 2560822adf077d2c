// Baked light probes: a regular 3-D grid read from a "QSLP" file (version 1: SH only; version 2:
// with each probe's free distance along the six axes, so light doesn't leak through walls). Sampled
// on the CPU for scripts and packed as texels for the shaders (`probes.glsl`, GridIrradiance), which
// sample it the same way. Any thread for a grid not being loaded at the time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render/Environment.h"

namespace qs {

class LightProbeGrid {
 public:
  int32_t nx = 0, ny = 0, nz = 0;  // 0 when empty
  glm::vec3 origin{0.0f};          // world position of probe (0, 0, 0)
  float spacing = 1.0f;            // metres between neighbouring probes
  std::vector<Sh9> sh;             // one per probe, index (z * ny + y) * nx + x
  std::vector<std::array<float, 6>> distances;  // free metres towards -x, +x, -y, +y, -z, +z

  LightProbeGrid() = default;
  LightProbeGrid(const LightProbeGrid&) = default;
  LightProbeGrid& operator=(const LightProbeGrid&) = default;

  // Reads a "QSLP" file. False with "Could not read light probes %s" (unreadable, wrong magic or
  // version, counts or spacing not positive or not finite, an origin not finite, a grid larger than
  // the file can hold, a coefficient not finite or beyond 65504) or "Light probes %s are truncated";
  // the grid is then empty.
  bool Load(const std::string& path);
  // Empties the grid (counts 0, origin 0, spacing 1, no probes).
  void Clear();
  bool Empty() const { return sh.empty(); }

  // The grid's SH at a world position: visibility-weighted trilinear, plain trilinear when every
  // corner is hidden; zero for an empty grid or a position that isn't finite.
  Sh9 Sample(const glm::vec3& position) const;
  // The grid as 9 nx by ny by nz RGBA texels: per probe tiles 0..6 its 27 SH floats, tile 7 the
  // distances -x, +x, -y, +y and tile 8 -z, +z. Empty for an empty grid.
  std::vector<glm::vec4> PackTexels() const;
};

// The irradiance / pi of SH coefficients towards a unit direction, each channel at least 0.
glm::vec3 EvalSh9(const Sh9& c, const glm::vec3& d);

}  // namespace qs
