// Teleporters: sensors that move whatever enters them to a destination in this level, or change
// the level, with a cooldown so that an arrival doesn't send the traveller straight back.
//
// Not built yet: no sensor events arrive without physics bodies, so nobody travels.
// Main thread only.
#pragma once

#include <vector>

#include "physics/PhysicsWorld.h"
#include "scene/Registry.h"

namespace qs {

struct GameContext;

// One teleport made since the frame loop last took them, for "on_teleport".
struct TeleportEvent {
  Entity entity = NullEntity;
  Entity teleporter = NullEntity;  // null for a script's teleport
  Entity destination = NullEntity;  // null when none (a level change)
};

class Teleporters {
 public:
  // At level start, before the player is made: binds the context, forgets cooldowns and overlaps.
  void Reset(GameContext& context);
  // Teleports what this frame's sensor events bring into a teleporter.
  void Update(const std::vector<PhysicsWorld::SensorEvent>& events);
  // The teleports made since the last call; the list is empty afterwards.
  std::vector<TeleportEvent> TakeLevelChanges();

 private:
  GameContext* m_context = nullptr;
  std::vector<TeleportEvent> m_events;
};

}  // namespace qs
