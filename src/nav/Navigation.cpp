// Navigation before the mesh builder exists: no mesh, no crowd.
#include "nav/Navigation.h"

#include "app/Log.h"

namespace qs {

void Navigation::SeedRandom(int seed) { m_seed = seed; }

bool Navigation::Build(Scene& scene, const std::optional<Aabb>& bounds, const TileFilter& tileFilter) {
  if (!m_toldNotBuilt) {
    m_toldNotBuilt = true;
    Log("warn ", "Navigation: not built yet; levels get no navigation mesh");
  }
  return false;
}

int32_t Navigation::RebuildArea(Scene& scene, glm::vec3 boxMin, glm::vec3 boxMax, const TileFilter& tileFilter) {
  return 0;
}

void Navigation::Update(Scene& scene, PhysicsWorld* physics, float dt) {}

}  // namespace qs
