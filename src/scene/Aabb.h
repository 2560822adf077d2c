// The engine's axis-aligned box: a plain value. The empty box is inside out, so extending it by a
// point gives the box of that one point.
#pragma once

#include <glm/common.hpp>
#include <glm/vec3.hpp>

namespace qs {

struct Aabb {
  glm::vec3 min{1e30f, 1e30f, 1e30f};
  glm::vec3 max{-1e30f, -1e30f, -1e30f};

  // Grows the box to hold the point.
  void Extend(glm::vec3 point) {
    min = glm::min(min, point);
    max = glm::max(max, point);
  }
  // The middle of the box; (0, 0, 0) for the empty box.
  glm::vec3 Center() const { return (min + max) * 0.5f; }
};

}  // namespace qs
