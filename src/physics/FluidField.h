// The signed distance field of the static level around a fluid's container, which keeps the GPU
// fluid's particles out of walls and floors, and the bake that makes it. The bake is pure: it runs
// on any thread on its own copy of the triangles.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <glm/vec3.hpp>

namespace qs {

struct FluidField {
  glm::vec3 origin{0.0f};  // world position of sample (0, 0, 0)
  float cell = 0.0f;       // metres between samples
  int32_t nx = 0, ny = 0, nz = 0;  // samples along each axis, at least 2
  // Sample (x, y, z) at x + nx (y + ny z): the distance to the nearest triangle within the band,
  // negative behind it (inside the geometry), else the band itself.
  std::vector<float> distances;

  // The samples below zero.
  int32_t CellsInside() const;
};

// One background bake: what it is for, and the field it hands over. The baking thread and the
// emitter share it; `done` (release on the baking thread, acquire on the main thread) guards `field`.
struct FluidBake {
  uint64_t stamp = 0;      // the static-geometry stamp the bake is for
  int64_t start_ns = 0;    // steady clock at its start
  size_t triangles = 0;
  std::atomic<bool> done{false};
  std::shared_ptr<const FluidField> field;  // set before done
};

// The nearest point of triangle PQR to X, by the regions of its corners, edges and face.
glm::vec3 ClosestPointOnTriangle(glm::vec3 x, glm::vec3 p, glm::vec3 q, glm::vec3 r);

// Bakes the field over [low, high] with samples `cell` apart from the triangles (three vertices
// each; a trailing incomplete one is ignored, degenerate ones skipped); distances beyond `band`
// stay `band`. Where two triangles are equally near, the one facing the sample most squarely
// decides the sign. Any thread.
FluidField BakeFluidField(const std::vector<glm::vec3>& triangles, glm::vec3 low, glm::vec3 high, float cell,
                          float band);

}  // namespace qs
