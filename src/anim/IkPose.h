// What the IK features share beside the maths: the saved pose a feature blends its result over,
// a goal's point, and the facing of a rig from its thighs. Internal to src/anim.
#pragma once

#include <utility>
#include <vector>

#include "anim/CharacterIK.h"
#include "anim/IkMath.h"

namespace qs::anim {

// Transforms taken before a feature writes; each entity once.
class SavedPose {
 public:
  void Save(const Scene& scene, Entity e) {
    if (e == NullEntity || !scene.registry.AllOf<Transform>(e)) return;
    for (const auto& [saved, t] : m_saved)
      if (saved == e) return;
    m_saved.emplace_back(e, scene.registry.Get<Transform>(e));
  }
  // Mixes the feature's result back toward the saved pose; nothing at a weight of 1 or more.
  void Blend(Scene& scene, float w) const {
    if (!(w < 1.0f)) return;
    for (const auto& [e, saved] : m_saved) {
      Transform* t = scene.registry.TryGet<Transform>(e);
      if (!t) continue;
      t->rotation = NormalisedOrIdentity(Slerp(saved.rotation, t->rotation, w));
      t->position = w * t->position + (1.0f - w) * saved.position;
    }
  }

 private:
  std::vector<std::pair<Entity, Transform>> m_saved;
};

// The live target entity's world position, else the target point.
inline glm::vec3 TargetPoint(const Scene& scene, const IkTarget& target) {
  if (target.target_entity != NullEntity && scene.registry.Valid(target.target_entity))
    return WorldPosition(scene, target.target_entity);
  return target.target_point;
}

// Horizontal forward of the body: at right angles to the line from the left thigh to the right.
inline glm::vec3 RigFacing(const Scene& scene, const HumanoidRig& rig) {
  const glm::vec3 across = WorldPosition(scene, rig.legs[1][0]) - WorldPosition(scene, rig.legs[0][0]);
  const float w = std::sqrt(across.x * across.x + across.z * across.z);
  return w > 1e-5f ? glm::vec3(across.z, 0.0f, -across.x) / w : glm::vec3(0.0f, 0.0f, -1.0f);
}

inline bool Active(float weight) { return weight > 0.001f; }

}  // namespace qs::anim
