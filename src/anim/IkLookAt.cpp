// The head look-at: a world-space turn of the head's forward axis toward the goal, limited to the
// max angle, eased at 10 per second and shared out over the upper spine, the neck and the head.
#include <algorithm>
#include <array>
#include <cmath>

#include "anim/IkPose.h"

namespace qs {

void Scene::UpdateLookAt(CharacterIK& ik, float dt) {
  IkTarget& look = ik.look_target;
  look.UpdateWeight(dt);
  const HumanoidRig& rig = ik.rig;
  if (!ik.head_forward_captured) {
    ik.head_forward = glm::inverse(anim::WorldRotation(*this, rig.head)) * anim::RigFacing(*this, rig);
    ik.head_forward_captured = true;
  }
  glm::quat turn = anim::kIdentity;
  if (look.enabled) {
    const glm::vec3 forward = anim::WorldRotation(*this, rig.head) * ik.head_forward;
    turn = RotationBetween(forward, anim::TargetPoint(*this, look) - anim::WorldPosition(*this, rig.head));
    const float limit = glm::radians(std::clamp(ik.max_angle, 0.0f, 170.0f));
    const float angle = anim::TurnAngle(turn);
    if (angle > limit) turn = anim::Slerp(anim::kIdentity, turn, limit / angle);
  }
  ik.look_rotation = anim::NormalisedOrIdentity(anim::Slerp(ik.look_rotation, turn, std::min(10.0f * dt, 1.0f)));
  if (!anim::Active(look.current_weight)) return;

  const glm::quat v = anim::Slerp(anim::kIdentity, ik.look_rotation, look.current_weight);
  Entity upper = NullEntity;
  for (Entity e : rig.spine_chain)
    if (e != rig.neck) upper = e;
  std::array<std::pair<Entity, float>, 3> shares{{{upper, 0.2f}, {rig.neck, 0.3f}, {rig.head, 0.0f}}};
  float given = 0.0f;
  for (size_t i = 0; i < 2; ++i)
    if (shares[i].first != NullEntity) given += shares[i].second;
  shares[2].second = 1.0f - given;
  for (const auto& [joint, share] : shares) {
    if (joint == NullEntity) continue;
    SetWorldRotation(joint, anim::Slerp(anim::kIdentity, v, share) * anim::WorldRotation(*this, joint));
  }
}

}  // namespace qs
