// Teleporters: trigger volumes that move whatever may use them to a destination in this level (an
// object, or a fixed point with a facing) or send the player to another level. A per-entity
// cooldown keeps an arrival from bouncing straight back; every teleport is listed for
// "on_teleport". Scripts teleport through the same Teleport call.
// Main thread only.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "physics/PhysicsWorld.h"
#include "scene/Registry.h"

namespace qs {

struct GameContext;
struct Teleporter;

// Where a teleport goes: an object, a fixed point, or (level not empty) another level's spawn.
struct TeleportTarget {
  bool valid = false;
  Entity destination = NullEntity;  // null for a fixed point or a level change
  glm::vec3 position{0.0f};
  bool has_yaw = false;
  float yaw = 0.0f;  // degrees, atan2(z, x) of the facing direction
  std::string level;
  std::string spawn;
};

struct TeleportCooldown {
  float busy_until = 0.0f;              // game-clock seconds
  Entity arrival_teleporter = NullEntity;  // the pad it arrived on, null when none
  float teleport_time = 0.0f;           // game-clock seconds
};

// One body inside a teleporter's sensor.
struct TeleportOverlap {
  Entity teleporter = NullEntity;
  Entity other = NullEntity;
  bool armed = false;
};

// One teleport made since the frame loop last took them, for "on_teleport".
struct TeleportEvent {
  Entity entity = NullEntity;
  Entity teleporter = NullEntity;   // null for a script's teleport
  Entity destination = NullEntity;  // null when none (a fixed point or a level change)
};

struct YawResult {
  bool has_yaw = false;
  float yaw = 0.0f;  // degrees
};

// The heading of a direction on the ground plane; none when it is nearly vertical.
YawResult YawOfDirection(glm::vec3 direction);
// The heading a rotation faces: its turned +Y when that lies mostly flat (a pad tipped on its
// side), else its turned -Z.
YawResult FacingYaw(const glm::quat& rotation);

class Teleporters {
 public:
  // At level start, before the player is made: binds the context, forgets cooldowns and overlaps.
  void Reset(GameContext& context);
  // Teleports what this frame's sensor events bring into a teleporter.
  void Update(const std::vector<PhysicsWorld::SensorEvent>& events);
  // The teleports made since the last call; the list is empty afterwards.
  std::vector<TeleportEvent> TakeLevelChanges();
  // Moves the entity (the seat for a seated player) to the target, or queues the player's level
  // change; false, changing nothing, when it may not go.
  bool Teleport(Entity entity, const TeleportTarget& target, Entity teleporter, bool keep, float cooldown);
  // The entity as a destination: its position and facing; a trigger's floor.
  TeleportTarget Destination(Entity entity) const;
  TeleportTarget TargetOf(const Teleporter& teleporter) const;

  const std::unordered_map<Entity, TeleportCooldown>& Cooldowns() const { return m_cooldowns; }
  const std::vector<TeleportOverlap>& Overlaps() const { return m_overlaps; }

 private:
  GameContext* m_context = nullptr;
  std::unordered_map<Entity, TeleportCooldown> m_cooldowns;
  std::vector<TeleportOverlap> m_overlaps;
  std::vector<TeleportEvent> m_events;
};

}  // namespace qs
