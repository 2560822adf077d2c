// Breakable objects: an impact hard enough, or a direct request, breaks an object into its pieces
// (its direct children tagged as pieces), which fly apart from the point of impact, shrink away
// after the object's lifetime and are destroyed; the object's script hears "on_break".
//
//   std::vector<BreakRecord> broke = FindBreaks(scene, physics, scripts, physics.TakeImpacts(), now, allow);
//
// Main thread only.
#pragma once

#include <cstdint>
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

// Breaks what this frame's impacts break, where `allow` lets the entity break (empty: always), and
// ages the released pieces (shrinking for a second from their expiry, then destroyed); `now` is
// the game time in seconds. Impacts touching the held object, or naming dead entities, break
// nothing. Returns the broken objects in impact order.
std::vector<BreakRecord> FindBreaks(Scene& scene, PhysicsWorld& physics, ScriptSystem& scripts,
                                    const std::vector<PhysicsWorld::Impact>& impacts, float now,
                                    const std::function<bool(Entity)>& allow);

// Breaks one breakable object now at the point with the impulse; true when it broke (false for an
// entity that is dead, no breakable or already broke). An object without pieces still breaks and
// logs "'<name>' broke, but it has no pieces (was it exported with Breakable on?)".
bool BreakObject(Scene& scene, PhysicsWorld& physics, ScriptSystem& scripts, Entity entity,
                 glm::vec3 point, float impulse, float now);

// The pieces' random sequence: seeded from the game time in milliseconds and the entity, so one
// object broken at one time always scatters the same way.
class BreakRandom {
 public:
  BreakRandom(float now, Entity entity);
  // The next number in [0, 1).
  float Next();

 private:
  uint32_t m_state;
};

// The launch speed (m/s) of a piece r metres from the impact point, before the object's velocity
// and the jitter: clamp(3 impulse / max(1, mass), 2.5, 25) / (0.5 r + 1).
float PieceLaunchSpeed(float impulse, float mass, float r);

}  // namespace qs
