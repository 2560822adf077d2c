// Foot placement: a downward ray under each foot finds the ground (passing through the character's
// own colliders), the pelvis drops to let the lower foot reach it, each leg bends its foot onto the
// ground and a planted foot tilts with the slope.
#include <algorithm>
#include <array>
#include <cmath>

#include "anim/AnimationInternal.h"
#include "anim/IkPose.h"
#include "physics/PhysicsWorld.h"

namespace qs {

namespace {

constexpr int kMaxCasts = 4;  // per foot; a foot still inside its own colliders then has no ground
constexpr float kMaxTilt = 0.61086524f;  // 35 degrees
constexpr float kTiltFade = 0.2f;        // metres of lift over which the tilt fades out

struct FootGround {
  bool found = false;
  float offset = 0.0f;
  glm::vec3 normal{0.0f, 1.0f, 0.0f};
};

// The entity is the top entity or hangs below it.
bool IsOwnBody(const Scene& scene, Entity hit, Entity top) {
  int links = 0;
  for (Entity e = hit; e != NullEntity && links <= anim::kMaxChainEntities; e = scene.ParentOf(e), ++links)
    if (e == top) return true;
  return false;
}

}  // namespace

void Scene::PlaceFeet(const PhysicsWorld* physics, CharacterIK& ik, Entity top, float dt) {
  const float wanted = ik.feet_enabled ? std::clamp(ik.feet_weight, 0.0f, 1.0f) : 0.0f;
  ik.feet_current_weight += std::clamp(wanted - ik.feet_current_weight, -4.0f * dt, 4.0f * dt);
  if (!anim::Active(ik.feet_current_weight) || !physics) {
    ik.feet_settled = false;
    return;
  }
  const HumanoidRig& rig = ik.rig;
  const float h0 = anim::WorldPosition(*this, top).y;
  const glm::vec3 forward = anim::RigFacing(*this, rig);

  std::array<glm::vec3, 2> feet;
  std::array<float, 2> lifts;
  std::array<FootGround, 2> ground;
  for (size_t i = 0; i < 2; ++i) {
    int casts = 0;
    feet[i] = anim::WorldPosition(*this, rig.legs[i][2]);
    lifts[i] = std::max(0.0f, feet[i].y - h0);
    glm::vec3 origin(feet[i].x, h0 + ik.max_step + 0.3f, feet[i].z);
    float length = 2.0f * ik.max_step + 0.3f;
    while (length > 0.0f && casts < kMaxCasts) {
      ++casts;
      const PhysicsWorld::RayHit hit = physics->Raycast(origin, glm::vec3(0.0f, -1.0f, 0.0f), length, NullEntity);
      if (!hit.hit) break;
      if (hit.entity != NullEntity && IsOwnBody(*this, hit.entity, top)) {
        origin.y = hit.point.y - 0.01f;
        length -= 0.01f + hit.distance;
        continue;
      }
      ground[i].found = true;
      ground[i].offset = std::clamp(lifts[i] + hit.point.y - feet[i].y, -ik.max_step, ik.max_step);
      ground[i].normal = hit.normal;
      break;
    }
  }
  if (!ground[0].found && !ground[1].found) return;

  const float ease = ik.feet_settled ? std::min(12.0f * dt, 1.0f) : 1.0f;
  ik.feet_settled = true;
  const float left = ground[0].found ? ground[0].offset : 0.0f;
  const float right = ground[1].found ? ground[1].offset : 0.0f;
  ik.pelvis_offset += (std::min({left, right, 0.0f}) - ik.pelvis_offset) * ease;
  ik.foot_offsets[0] += (left - ik.foot_offsets[0]) * ease;
  ik.foot_offsets[1] += (right - ik.foot_offsets[1]) * ease;

  anim::SavedPose saved;
  saved.Save(*this, rig.hips);
  for (const std::array<Entity, 4>& leg : rig.legs)
    for (size_t k = 0; k < 3; ++k) saved.Save(*this, leg[k]);

  SetWorldPosition(rig.hips, anim::WorldPosition(*this, rig.hips) + glm::vec3(0.0f, ik.pelvis_offset, 0.0f));
  for (size_t i = 0; i < 2; ++i) {
    const std::array<Entity, 4>& leg = rig.legs[i];
    const glm::vec3 pole = anim::WorldPosition(*this, leg[1]) + 0.5f * forward;
    SolveLimbIk(leg[0], leg[1], leg[2], feet[i] + glm::vec3(0.0f, ik.foot_offsets[i], 0.0f), pole);
    if (!ground[i].found) continue;
    glm::quat tilt = RotationBetween(glm::vec3(0.0f, 1.0f, 0.0f), ground[i].normal);
    const float angle = anim::TurnAngle(tilt);
    if (angle > kMaxTilt) tilt = anim::Slerp(anim::kIdentity, tilt, kMaxTilt / angle);
    const float fade = 1.0f - std::clamp(lifts[i] / kTiltFade, 0.0f, 1.0f);
    SetWorldRotation(leg[2], anim::Slerp(anim::kIdentity, tilt, fade) * anim::WorldRotation(*this, leg[2]));
  }
  saved.Blend(*this, ik.feet_current_weight);
}

}  // namespace qs
