// What the occlusion pass asks of a world: the first solid body along a ray, and whether a body
// is dynamic (crates let sound through, walls don't). The physics world answers in the game;
// tests script worlds of their own. Main thread only, between physics steps.
#pragma once

#include <glm/vec3.hpp>

#include "scene/Registry.h"

namespace qs {

class PhysicsWorld;

struct OcclusionHit {
  bool hit = false;
  Entity entity = NullEntity;  // null for a body without an entity
  float distance = 0.0f;       // from the ray's origin
};

class OcclusionRays {
 public:
  virtual ~OcclusionRays() = default;
  // The first solid body along the unit direction within the length, ignoring `skip`'s body;
  // hit false when there is none.
  virtual OcclusionHit Raycast(glm::vec3 origin, glm::vec3 direction, float length, Entity skip) const = 0;
  // True when the entity has a dynamic body.
  virtual bool IsDynamic(Entity entity) const = 0;
};

// The physics world's rays and body kinds.
class PhysicsRays final : public OcclusionRays {
 public:
  explicit PhysicsRays(const PhysicsWorld& world) : m_world(world) {}
  OcclusionHit Raycast(glm::vec3 origin, glm::vec3 direction, float length, Entity skip) const override;
  bool IsDynamic(Entity entity) const override;

 private:
  const PhysicsWorld& m_world;
};

}  // namespace qs
