// The triangles a body's mesh or convex-hull collider is made from, in the entity's own space.
// Stands in for the drawn meshes of the entity until those carry their vertex positions here.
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
