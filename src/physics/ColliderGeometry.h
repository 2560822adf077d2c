// The triangles a body's mesh or convex-hull collider is made from, in the entity's own space:
// gathered from the entity's drawn meshes, or given with the body by code that has no drawn mesh.
#pragma once

#include <cstdint>
#include <vector>

#include <glm/vec3.hpp>

namespace qs {

// Vertex positions and triangle indices (three per triangle) of one entity's collider.
struct ColliderGeometry {
  std::vector<glm::vec3> points;
  std::vector<uint32_t> indices;
};

}  // namespace qs
