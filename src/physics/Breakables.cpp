// Breakables before breaking exists: no object breaks.
#include "physics/Breakables.h"

namespace qs {

std::vector<BreakRecord> FindBreaks(Scene& scene, PhysicsWorld& physics, ScriptSystem& scripts,
                                    const std::vector<PhysicsWorld::Impact>& impacts, float now,
                                    const std::function<bool(Entity)>& allow) {
  return {};
}

bool BreakObject(Scene& scene, PhysicsWorld& physics, ScriptSystem& scripts, Entity entity,
                 glm::vec3 point, float impulse, float now) {
  return false;
}

}  // namespace qs
