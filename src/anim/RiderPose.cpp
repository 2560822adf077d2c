// The rider's pose on a vehicle: hand and foot targets per kind of vehicle (or the vehicle's own
// Hand.L ... Foot.R markers), the steering wheel's rim, a pull toward the hands when the arms fall
// short, two-bone limbs, hands turned to grip and curled fingers. Writes local rotations only,
// except the one body move it asks of the caller.
#include "anim/VehicleRider.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "anim/AnimationInternal.h"
#include "anim/HumanoidRig.h"
#include "anim/IkMath.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"

namespace qs {

namespace {

constexpr float kPi = 3.14159265f;
constexpr float kReachShare = 0.92f;  // of the arm's length that a relaxed arm reaches
constexpr float kMaxPull = 0.35f;     // metres the body may move toward the hands in one frame
constexpr float kWheelRadius = 0.17f;
constexpr float kGripSpread = 1.05f;  // radians either side of the wheel's top

enum TargetSlot { kHandL = 0, kHandR = 1, kFootL = 2, kFootR = 3 };

glm::vec3 CachedPosition(const Scene& scene, Entity e) {
  return glm::vec3(scene.registry.Get<WorldTransform>(e).world[3]);
}
glm::quat CachedRotation(const Scene& scene, Entity e) { return RotationOf(scene.registry.Get<WorldTransform>(e).world); }

bool Lives(const Scene& scene, Entity e) {
  return e != NullEntity && scene.registry.Valid(e) && scene.registry.AllOf<Transform, WorldTransform>(e);
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The vehicle's Hand.L, Hand.R, Foot.L and Foot.R markers and its "Seat...": the last of the five
// name tests that matches decides; a later find replaces an earlier one.
void FindVehicleTargets(Scene& scene, Entity vehicle, AvatarRig& rig) {
  rig.seated_on = vehicle;
  rig.vehicle_targets = {NullEntity, NullEntity, NullEntity, NullEntity};
  const Storage<Parent>* parents = scene.registry.FindStorage<Parent>();
  if (!parents) return;
  Vehicle& v = scene.registry.Get<Vehicle>(vehicle);
  const std::vector<Entity> entities = parents->Entities();
  for (size_t i = entities.size(); i-- > 0;) {
    const Entity e = entities[i];
    const NameComponent* name = scene.registry.TryGet<NameComponent>(e);
    if (!name || !scene.registry.Valid(e)) continue;
    int slot = -1;  // 4: the seat
    const std::string& n = name->name;
    if (n.find("Hand.L") != std::string::npos) slot = kHandL;
    if (n.find("Hand.R") != std::string::npos) slot = kHandR;
    if (n.find("Foot.L") != std::string::npos) slot = kFootL;
    if (n.find("Foot.R") != std::string::npos) slot = kFootR;
    if (StartsWith(n, "Seat")) slot = 4;
    if (slot < 0) continue;
    const Entity parent = scene.ParentOf(e);
    if (parent == NullEntity || !scene.IsAncestorOrSelf(vehicle, parent)) continue;
    if (slot == 4) v.seat = e;
    else rig.vehicle_targets[size_t(slot)] = e;
  }
}

// The hand's local axis (+X, -X, +Y, -Y, +Z, -Z, the first best) whose world direction lies
// nearest to the vector.
glm::vec3 NearestHandAxis(const glm::quat& handRotation, glm::vec3 v) {
  static const glm::vec3 kAxes[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  glm::vec3 best = kAxes[0];
  float bestDot = -1e30f;
  for (const glm::vec3& axis : kAxes) {
    const float d = glm::dot(handRotation * axis, v);
    if (d > bestDot) {
      bestDot = d;
      best = axis;
    }
  }
  return best;
}

// Takes a hand's grip frame from the pose it has now: along the forearm, across toward the other
// hand, each snapped to the hand's own axes. A hand in line with the other gets none.
void TakeGripFrame(const Scene& scene, AvatarRig& rig, size_t side) {
  GripFrame& grip = rig.grips[side];
  const Entity forearm = rig.arms[side][1], hand = rig.arms[side][2], other = rig.arms[1 - side][2];
  if (grip.valid || !Lives(scene, forearm) || !Lives(scene, hand) || !Lives(scene, other)) return;
  const glm::vec3 handAt = CachedPosition(scene, hand);
  const glm::vec3 along = handAt - CachedPosition(scene, forearm);
  if (glm::length(along) < 0.0001f) return;
  const glm::vec3 alongUnit = glm::normalize(along);
  glm::vec3 across = CachedPosition(scene, other) - handAt;
  across -= alongUnit * glm::dot(across, alongUnit);
  if (glm::length(across) < 0.0001f) return;
  const glm::quat handRotation = CachedRotation(scene, hand);
  grip.along = NearestHandAxis(handRotation, along);
  grip.across = NearestHandAxis(handRotation, across);
  grip.valid = std::fabs(glm::dot(grip.along, grip.across)) < 0.5f;
}

// The rotation that takes the frame (a, c, a x c) onto (b, d, b x d); both pairs orthonormal.
glm::quat FrameToFrame(glm::vec3 a, glm::vec3 c, glm::vec3 b, glm::vec3 d) {
  const glm::mat3 from(a, c, glm::cross(a, c));
  const glm::mat3 to(b, d, glm::cross(b, d));
  return glm::quat_cast(to * glm::transpose(from));
}

// Fingers whose rotation still holds last frame's curl go back to their own pose, so the curl is
// taken from that pose again rather than piled on.
void UncurlFingers(Scene& scene, AvatarRig& rig) {
  for (std::vector<FingerSegment>& fingers : rig.fingers)
    for (FingerSegment& segment : fingers) {
      if (!segment.curl_written || !Lives(scene, segment.joint)) continue;
      Transform& t = scene.registry.Get<Transform>(segment.joint);
      if (t.rotation == segment.curled) t.rotation = segment.uncurled;
    }
}

void CurlFingers(Scene& scene, std::vector<FingerSegment>& fingers, glm::vec3 across) {
  for (FingerSegment& segment : fingers) {
    if (!Lives(scene, segment.joint) || !Lives(scene, segment.child)) continue;
    const glm::vec3 bone = CachedPosition(scene, segment.child) - CachedPosition(scene, segment.joint);
    glm::vec3 axis = glm::cross(bone, across);
    if (glm::length(axis) < 0.000001f) continue;
    axis = glm::inverse(CachedRotation(scene, segment.joint)) * glm::normalize(axis);
    Transform& t = scene.registry.Get<Transform>(segment.joint);
    const float degrees = segment.thumb ? 25.0f : 55.0f;
    segment.uncurled = t.rotation;
    t.rotation = anim::NormalisedOrIdentity(t.rotation * glm::angleAxis(degrees * kPi / 180.0f, glm::normalize(axis)));
    segment.curled = t.rotation;
    segment.curl_written = true;
  }
}

}  // namespace

void PoseRiderSteered(Scene& scene, float steer, Entity vehicle, AvatarRig& rig, const MoveRiderBody& moveBody) {
  Registry& registry = scene.registry;
  if (vehicle == NullEntity || !registry.Valid(vehicle) || !registry.AllOf<Vehicle, WorldTransform>(vehicle)) return;
  UncurlFingers(scene, rig);
  if (vehicle != rig.seated_on) FindVehicleTargets(scene, vehicle, rig);
  const Vehicle& v = registry.Get<Vehicle>(vehicle);

  // The vehicle's frame: x right, y up, z backward.
  const glm::quat V = RotationOf(registry.Get<WorldTransform>(vehicle).world);
  glm::vec3 seat = VehicleEyePoint(scene, vehicle);
  if (registry.Valid(v.seat))
    if (const WorldTransform* s = registry.TryGet<WorldTransform>(v.seat)) seat = glm::vec3(s->world[3]);
  const glm::vec3 right = V * glm::vec3(1, 0, 0), up = V * glm::vec3(0, 1, 0), forward = V * glm::vec3(0, 0, -1);
  std::array<glm::vec3, 2> along, across;
  along.fill(glm::normalize(forward - up));
  across.fill(glm::normalize(-(forward + up)));
  std::array<glm::vec3, 2> hands{seat, seat};
  std::array<glm::vec3, 2> feet{seat, seat};
  bool posesLegs = true;
  auto at = [&](glm::vec3 offset) { return seat + V * offset; };

  switch (static_cast<VehicleKind>(v.kind)) {
    case VehicleKind::Motorbike: {
      hands = {at({-0.3f, -0.4f, -0.42f}), at({0.3f, -0.4f, -0.42f})};
      feet = {at({-0.21f, -1.2f, 0.05f}), at({0.21f, -1.2f, 0.05f})};
      if (Lives(scene, v.steering_part)) {
        const glm::quat delta =
            V * registry.Get<Transform>(v.steering_part).rotation * glm::inverse(v.steering_rest) * glm::inverse(V);
        const glm::vec3 pivot = CachedPosition(scene, v.steering_part);
        for (size_t s = 0; s < 2; ++s) {
          hands[s] = pivot + delta * (hands[s] - pivot);
          along[s] = delta * along[s];
          across[s] = delta * across[s];
        }
      }
      break;
    }
    case VehicleKind::Horse:
      hands = {at({-0.09f, -0.54f, -0.42f}), at({0.09f, -0.54f, -0.42f})};
      feet = {at({-0.3f, -1.17f, 0.02f}), at({0.3f, -1.17f, 0.02f})};
      break;
    case VehicleKind::Tracked:
      hands = {at({-0.32f, -0.42f, -0.38f}), at({0.32f, -0.42f, -0.38f})};
      posesLegs = false;
      break;
    default: {  // a steering wheel: car, plane, rocket
      const glm::vec3 n = glm::normalize(glm::vec3(0.0f, 0.42f, 0.9f));
      const float wheel = SteeringWheelAngle(steer);
      for (size_t s = 0; s < 2; ++s) {
        const float a = s == 0 ? wheel - kGripSpread : wheel + kGripSpread;
        const glm::vec3 r(std::sin(a), n.z * std::cos(a), -n.y * std::cos(a));
        hands[s] = at(glm::vec3(0.0f, -0.36f, -0.42f) + kWheelRadius * r);
        along[s] = V * r;
        across[s] = -glm::normalize(V * (n + r));
      }
      feet = {at({-0.2f, -0.75f, -0.6f}), at({0.14f, -0.75f, -0.6f})};
      break;
    }
  }
  for (size_t s = 0; s < 2; ++s) {
    if (Lives(scene, rig.vehicle_targets[s])) hands[s] = CachedPosition(scene, rig.vehicle_targets[s]);
    if (Lives(scene, rig.vehicle_targets[2 + s])) {
      feet[s] = CachedPosition(scene, rig.vehicle_targets[2 + s]);
      posesLegs = true;
    }
  }

  TakeGripFrame(scene, rig, 0);
  TakeGripFrame(scene, rig, 1);

  const auto& arms = rig.arms;
  if (Lives(scene, arms[0][2]) && Lives(scene, arms[1][2]) && Lives(scene, arms[0][0]) && Lives(scene, arms[1][0]) &&
      Lives(scene, arms[0][1])) {
    const float reach = glm::length(CachedPosition(scene, arms[0][1]) - CachedPosition(scene, arms[0][0])) +
                        glm::length(CachedPosition(scene, arms[0][2]) - CachedPosition(scene, arms[0][1]));
    const float excess = glm::length(hands[1] - CachedPosition(scene, arms[1][0])) - kReachShare * reach;
    const glm::vec3 shoulders = 0.5f * (CachedPosition(scene, arms[0][0]) + CachedPosition(scene, arms[1][0]));
    const glm::vec3 grips = 0.5f * (hands[0] + hands[1]);
    if (excess > 0.0f && glm::length(grips - shoulders) > 0.0001f) {
      if (moveBody) moveBody(std::min(kMaxPull, excess) * glm::normalize(grips - shoulders));
      scene.UpdateWorldTransforms();
    }
  }

  const bool horse = static_cast<VehicleKind>(v.kind) == VehicleKind::Horse;
  for (size_t s = 0; s < 2; ++s) {
    const float side = s == 0 ? -1.0f : 1.0f;
    if (Lives(scene, arms[s][0]) && Lives(scene, arms[s][1]) && Lives(scene, arms[s][2])) {
      const glm::vec3 shoulder = CachedPosition(scene, arms[s][0]);
      scene.SolveTwoBoneIk(arms[s][0], arms[s][1], arms[s][2], hands[s],
                           shoulder + 0.45f * side * right - 0.5f * up - 0.1f * forward);
    }
    const auto& leg = rig.legs[s];
    if (posesLegs && Lives(scene, leg[0]) && Lives(scene, leg[1]) && Lives(scene, leg[2])) {
      const glm::vec3 hip = CachedPosition(scene, leg[0]);
      const glm::vec3 pole = horse ? hip + 0.5f * forward + 0.7f * side * right
                                   : hip + 0.8f * forward + 0.3f * up + 0.12f * side * right;
      scene.SolveTwoBoneIk(leg[0], leg[1], leg[2], feet[s], pole);
    }
  }
  scene.UpdateWorldTransforms();

  for (size_t s = 0; s < 2; ++s) {
    const Entity forearm = arms[s][1], hand = arms[s][2];
    if (!rig.grips[s].valid || !Lives(scene, forearm) || !Lives(scene, hand)) continue;
    const glm::vec3 a = glm::normalize(along[s]);
    glm::vec3 c = across[s] - a * glm::dot(across[s], a);
    if (glm::length(c) < 1e-6f) continue;
    c = glm::normalize(c);
    const glm::quat world = FrameToFrame(rig.grips[s].along, rig.grips[s].across, a, c);
    registry.Get<Transform>(hand).rotation =
        anim::NormalisedOrIdentity(glm::inverse(CachedRotation(scene, forearm)) * world);
    CurlFingers(scene, rig.fingers[s], c);
  }
  scene.UpdateWorldTransforms();
}

void Scene::PoseRider(const PhysicsWorld& physics, Entity vehicle, AvatarRig& rig,
                      const std::function<void(glm::vec3)>& moveBody) {
  PoseRiderSteered(*this, physics.GetVehicleInfo(vehicle).steerAngle, vehicle, rig, moveBody);
}

}  // namespace qs
