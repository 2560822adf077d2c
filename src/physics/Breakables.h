// Breakable objects: an impact hard enough, or a direct request, breaks an object into its pieces,
// which fall apart and later fade away; scripts hear "on_break".
//
// Not built yet: nothing breaks (there are no impacts without bodies). Main thread only.
#pragma once

#include <functional>
#include <vector>

#include <glm/vec3.hpp>

#include "physics/PhysicsWorld.h"
#include "scene/Registry.h"

namespace qs {

class Scene;
class ScriptSystem;

// An object that broke and the impact that broke it, for the network to pass on.
struct BreakRecord {
  Entity entity = NullEntity;
  glm::vec3 point{0.0f};
  float impulse = 0.0f;
};

// Breaks what this frame's impacts break, where `allow` lets the entity break (empty: always);
// `now` is the game time in seconds. Returns the broken objects.
std::vector<BreakRecord> FindBreaks(Scene& scene, PhysicsWorld& physics, ScriptSystem& scripts,
                                    const std::vector<PhysicsWorld::Impact>& impacts, float now,
                                    const std::function<bool(Entity)>& allow);

// Breaks one breakable object now at the point with the impulse; true when it broke (false for an
// entity that is no breakable or already broke).
bool BreakObject(Scene& scene, PhysicsWorld& physics, ScriptSystem& scripts, Entity entity,
                 glm::vec3 point, float impulse, float now);

}  // namespace qs
