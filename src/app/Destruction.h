// The World stage's destruction step: breaks what scripts asked to break and what this frame's
// physics impacts broke. In a connected session the host decides for replicated objects: a client
// asks the host and breaks them only when the host's announcement comes back.
//
//   qs::NetworkSession session(network);
//   qs::UpdateDestruction({session, scene, physics, scripts, context});   // once a frame
//
// Main thread only.
#pragma once

#include <functional>
#include <vector>

#include <glm/vec3.hpp>

#include "app/NetworkStage.h"
#include "physics/Breakables.h"
#include "physics/PhysicsWorld.h"

namespace qs {

// What the destruction step works on. The two breaking calls are qs::BreakObject and
// qs::FindBreaks on the stage's scene, physics and scripts unless given.
struct DestructionStage {
  NetSession& network;
  Scene& scene;
  PhysicsWorld& physics;
  ScriptSystem& scripts;
  GameContext& context;
  // Breaks one object now; true when it broke.
  std::function<bool(Entity entity, glm::vec3 point, float force, float now)> break_object = {};
  // Breaks what the impacts break where `allow` lets it; the objects that broke.
  std::function<std::vector<BreakRecord>(const std::vector<PhysicsWorld::Impact>& impacts, float now,
                                         const std::function<bool(Entity)>& allow)>
      find_breaks = {};
};

// One destruction step at the context's game time: the scripts' break requests (emptied), then
// the breaks asked of or announced to this side, then the impacts; breaks of replicated objects
// are announced by the side that decides them. Requests for entities that are gone are dropped.
void UpdateDestruction(const DestructionStage& stage);

}  // namespace qs
