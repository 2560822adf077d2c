// Navigation: the level's navigation mesh built from its static geometry, and the crowd of agents
// (entities with a NavAgent) that walk it to their targets.
//
// Not built yet: no mesh is ever built (Build says so once and answers false), so agents stand
// still. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <glm/vec3.hpp>

#include "nav/Aabb.h"

namespace qs {

class Scene;
class PhysicsWorld;

class Navigation {
 public:
  // Whether a tile with this box may be built now (world streaming passes its loaded cells).
  using TileFilter = std::function<bool(glm::vec3 tileMin, glm::vec3 tileMax)>;

  // Seeds the generator of random points on the mesh.
  void SeedRandom(int seed);
  // Builds the level's navigation mesh (covering `bounds` when given) and puts its agents into the
  // crowd; true when a mesh, a query and a crowd exist afterwards.
  bool Build(Scene& scene, const std::optional<Aabb>& bounds, const TileFilter& tileFilter);
  // Rebuilds the tiles under the box; the number of tile layers added (0 when none).
  int32_t RebuildArea(Scene& scene, glm::vec3 boxMin, glm::vec3 boxMax, const TileFilter& tileFilter);
  // The per-frame step: obstacles and the crowd; physics may be null.
  void Update(Scene& scene, PhysicsWorld* physics, float dt);

 private:
  int m_seed = 0;
  bool m_toldNotBuilt = false;
};

}  // namespace qs
