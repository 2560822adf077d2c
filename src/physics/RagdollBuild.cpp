// Building a started ragdoll: where each part lies relative to its bone and in the world, then one
// Bullet body per part and a hinge or cone joint to its parent. Bullet has no ragdoll object of
// its own, so the bodies and joints are kept together in RagdollBodies.
#include <algorithm>
#include <cmath>

#include <BulletDynamics/ConstraintSolver/btConeTwistConstraint.h>
#include <BulletDynamics/ConstraintSolver/btHingeConstraint.h>
#include <glm/geometric.hpp>
#include <glm/gtx/quaternion.hpp>

#include "app/core/Log.h"
#include "physics/BodyMotionRules.h"
#include "physics/JointFriction.h"
#include "physics/PhysicsWorldImpl.h"
#include "physics/RagdollInstance.h"
#include "scene/Scene.h"

namespace qs {

namespace {

constexpr float kMaxStartSpeed = 20.0f;  // m/s and rad/s
constexpr float kMassRatio = 5.0f;       // heaviest neighbour over lightest, for a stable chain
constexpr float kPi = 3.14159265358979f;

float Radians(float degrees) { return degrees * kPi / 180.0f; }

// The shortest turn of +Y onto dir (a unit vector).
glm::quat TurnUpOnto(glm::vec3 dir) {
  const float d = dir.y;
  if (d >= 0.99999988f) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
  // Opposite directions leave the axis of the half turn undefined, so X is picked; this quaternion
  // has w = 0 and x = 1 and takes +Y to -Y.
  if (d < -0.99999988f) return glm::quat(0.0f, 1.0f, 0.0f, 0.0f);
  return glm::normalize(glm::rotation(glm::vec3(0.0f, 1.0f, 0.0f), dir));
}

// Keeps the direction and shortens the vector to the limit: a speed of 50 is scaled by 0.4 to 20.
// A NaN or infinite length gives zero, so no such value reaches a body.
glm::vec3 Capped(glm::vec3 v) {
  const float len = glm::length(v);
  if (!std::isfinite(len)) return glm::vec3(0.0f);
  return len > kMaxStartSpeed ? v * (kMaxStartSpeed / len) : v;
}

// The angular velocity that turns from onto to in dt, along the shorter arc.
glm::vec3 TurnRate(glm::quat from, glm::quat to, float dt) {
  glm::quat q = to * glm::conjugate(from);
  // q and -q are the same rotation, but a negative w gives an angle above 180 degrees: w = -0.5
  // would read as 240 degrees, and negated it reads as 120 the other way round.
  if (q.w < 0.0f) q = -q;
  const float angle = 2.0f * std::acos(std::min(1.0f, q.w));
  // Returning here for a tiny turn also keeps the division by the sine below away from zero.
  if (!(angle > 0.00001f)) return glm::vec3(0.0f);
  const glm::vec3 axis = glm::vec3(q.x, q.y, q.z) / std::sin(angle / 2.0f);
  return axis * angle / dt;
}

// A joint frame in a body's frame: origin at the world point, axes x, y, z (world, orthonormal).
btTransform FrameIn(const RagdollPose& body, glm::vec3 point, glm::vec3 x, glm::vec3 y, glm::vec3 z) {
  const glm::quat inv = glm::conjugate(body.rotation);
  const glm::vec3 lx = inv * x, ly = inv * y, lz = inv * z;
  // btMatrix3x3 takes its elements row by row, so the three local axes are spread over the rows to
  // end up as columns.
  const btMatrix3x3 basis(lx.x, ly.x, lz.x, lx.y, ly.y, lz.y, lx.z, ly.z, lz.z);
  return btTransform(basis, ToBt(inv * (point - body.position)));
}

// Bullet's capsule stands along Y and its height argument is the distance between the cap centres,
// so the whole shape reaches halfHeight + r each way, as the bounds say. The collision pointer is
// a plain view of the shape that owned keeps alive, so the two must stay together.
std::unique_ptr<BodyShape> PartShape(bool sphere, float r, float halfHeight) {
  auto shape = std::make_unique<BodyShape>();
  if (sphere) {
    shape->owned.push_back(std::make_unique<btSphereShape>(r));
    shape->kind = ColliderShape::Sphere;
    shape->boundsMin = glm::vec3(-r);
    shape->boundsMax = glm::vec3(r);
  } else {
    shape->owned.push_back(std::make_unique<btCapsuleShape>(r, 2.0f * halfHeight));
    shape->kind = ColliderShape::Capsule;
    shape->boundsMin = glm::vec3(-r, -r - halfHeight, -r);
    shape->boundsMax = glm::vec3(r, r + halfHeight, r);
  }
  shape->collision = shape->owned.back().get();
  return shape;
}

}  // namespace

// Works out each part's rest pose and current pose, fills the instance's pose arrays from them,
// then makes bodies, joints and registrations in that order. Mirror instances and empty
// definitions stop after the arrays, so those have to be complete before the first return.
void Ragdolls::Impl::Build(Scene& scene, PhysicsWorld& physics, Instance& r, float dt) {
  r.pending = false;
  const RagdollDef& def = *r.def;
  const size_t n = def.parts.size();
  const glm::mat4 A = r.armature != NullEntity ? scene.WorldMatrix(r.armature) : glm::mat4(1.0f);
  const glm::vec3 aScale = MatrixScale(A);
  // A part has one radius, so an uneven armature scale is averaged: (1, 2, 3) scales the radii by
  // 2.
  const float s = (aScale.x + aScale.y + aScale.z) / 3.0f;

  std::vector<RagdollPose> restPose(n), current(n);
  std::vector<float> lengths(n);
  r.partInBone.resize(n);
  r.boneInPart.resize(n);
  r.boneScales.resize(n);
  r.radii.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const RagdollDef::Part& p = def.parts[i];
    // The rest pose is placed under the armature's present world matrix, so it shares a space with
    // the current pose, while the joints below it keep their rest transforms.
    const glm::mat4 boneRest = A * ArmatureSpaceMatrix(scene, r.partBones[i], r.armature);
    const glm::vec3 a = glm::vec3(A * glm::vec4(p.a, 1.0f)), b = glm::vec3(A * glm::vec4(p.b, 1.0f));
    lengths[i] = glm::length(b - a);
    // A part whose ends coincide has no direction; +Y avoids a division by zero and gives it an
    // unturned rest rotation.
    const glm::vec3 dir = lengths[i] > 0.000001f ? (b - a) / lengths[i] : glm::vec3(0.0f, 1.0f, 0.0f);
    restPose[i] = {(a + b) / 2.0f, TurnUpOnto(dir)};
    // The fixed offset from bone to part, taken in the rest pose. Multiplying any later bone pose
    // by it gives the part's pose, as the current pose below and the start pose further down both
    // do; boneInPart goes the other way.
    r.partInBone[i] = DecomposePose(boneRest).Inverse() * restPose[i];
    r.boneInPart[i] = r.partInBone[i].Inverse();
    const glm::mat4 boneNow = scene.WorldMatrix(r.partBones[i]);
    r.boneScales[i] = MatrixScale(boneNow);
    r.radii[i] = s * p.radius;
    current[i] = DecomposePose(boneNow) * r.partInBone[i];
  }
  r.positions.resize(n);
  r.rotations.resize(n);
  for (size_t i = 0; i < n; ++i) {
    r.positions[i] = current[i].position;
    r.rotations[i] = current[i].rotation;
  }
  const glm::vec3 worldForward = glm::normalize(glm::mat3(A) * def.forward);
  // Stored in the frame of part 0, so turning it by that part's rotation gives the facing
  // direction back in the world.
  r.localForward = n ? glm::conjugate(restPose[0].rotation) * worldForward : worldForward;
  r.prevPositions = r.targetPositions = r.positions;
  r.prevRotations = r.targetRotations = r.rotations;
  if (n) {
    const glm::vec3 owner = glm::vec3(scene.WorldMatrix(r.owner)[3]);
    r.ownerOffset = {owner.x - r.positions[0].x, owner.z - r.positions[0].z};
  }
  if (r.options.mirror || n == 0) return;

  PhysicsWorld::Impl& w = physics.Internals();
  if (!world) world = &physics;  // not attached: the bodies must still be removable from where they live
  const uint32_t group = nextGroup++;
  // Checked before anything is created, so either all n parts get a body or none does and the
  // instance is marked frozen.
  if (!w.system || w.ids.Size() + n > kMaxBodies) {
    Log("warn ", "Ragdoll: out of physics bodies");
    r.frozen = true;
    return;
  }

  // Bullet has no ragdoll stabiliser: neighbouring parts keep within one mass ratio instead.
  std::vector<float> masses(n);
  for (size_t i = 0; i < n; ++i) {
    // The parent's mass is already final here because parents come earlier in the list. Under a
    // parent of 9.8 kg, a 0.42 kg child is raised to 9.8 / 5 = 1.96 kg, so the masses need not add
    // up to def.mass.
    masses[i] = std::max(0.2f, def.parts[i].mass * def.mass);
    const int32_t parent = def.parts[i].parent;
    if (parent >= 0) masses[i] = std::clamp(masses[i], masses[size_t(parent)] / kMassRatio, masses[size_t(parent)] * kMassRatio);
  }

  auto made = std::make_unique<RagdollBodies>();
  made->group = group;
  // The floor keeps a zero or very small dt from dividing the start velocities by next to nothing.
  const float step = std::max(dt, 1.0f / 240.0f);
  std::vector<btRigidBody*> bodies(n);
  for (size_t i = 0; i < n; ++i) {
    const RagdollDef::Part& p = def.parts[i];
    const float radius = std::max(0.01f, r.radii[i]);
    // The capsule measures length + radius from tip to tip: a 0.4 part of radius 0.05 gets a half
    // height of 0.175 and a total of 0.45. Short parts fall back to 0.01, and spheres ignore the
    // value.
    std::unique_ptr<BodyShape> shape = PartShape(p.sphere, radius, std::max(0.01f, (lengths[i] - radius) / 2.0f));
    btVector3 inertia(0, 0, 0);
    shape->collision->calculateLocalInertia(masses[i], inertia);
    btRigidBody::btRigidBodyConstructionInfo info(masses[i], nullptr, shape->collision, inertia);
    info.m_startWorldTransform = btTransform(ToBt(current[i].rotation), ToBt(current[i].position));
    info.m_friction = 0.8f;
    info.m_restitution = 0.05f;
    info.m_linearDamping = BulletDamping(0.05f);
    info.m_angularDamping = BulletDamping(0.6f);
    auto body = std::make_unique<btRigidBody>(info);
    body->setInterpolationWorldTransform(info.m_startWorldTransform);
    // Moving more than one radius in a step switches on Bullet's swept test, so a fast thin limb
    // does not skip through a surface.
    body->setCcdMotionThreshold(radius);
    body->setCcdSweptSphereRadius(0.5f * radius);
    ApplySleepRule(*body);

    // Both poses use the same bone offset, so their difference is the bone's own motion: 0.05 m in
    // a step of 1/60 s starts the body at 3 m/s.
    const RagdollPose start = r.startBonePoses[i] * r.partInBone[i];
    body->setLinearVelocity(ToBt(Capped((current[i].position - start.position) / step)));
    body->setAngularVelocity(ToBt(Capped(TurnRate(start.rotation, current[i].rotation, step))));
    // The plain pointer is taken before ownership moves to the id table on the next line; the
    // joints need it.
    bodies[i] = body.get();
    made->bodies.push_back(w.ids.Add(std::move(body), std::move(shape), kLayerMoving, false));
  }

  for (size_t i = 0; i < n; ++i) {
    const RagdollDef::Part& p = def.parts[i];
    if (p.parent < 0) {
      // An empty slot for the root keeps joints[i] matched to part i. The frictions list has no
      // such slots, as only cone joints add to it.
      made->joints.emplace_back();
      continue;
    }
    // Both joint frames come from the rest poses, not the current ones, so zero angle means the
    // rest pose even when the bodies start out bent.
    const RagdollPose& parentRest = restPose[size_t(p.parent)];
    const glm::vec3 anchor = glm::vec3(A * glm::vec4(p.a, 1.0f));
    const glm::vec3 d = restPose[i].rotation * glm::vec3(0.0f, 1.0f, 0.0f);
    const float friction = 0.5f * masses[i];
    btRigidBody& parentBody = *bodies[size_t(p.parent)];
    if (p.hinge) {
      glm::vec3 h = glm::mat3(A) * p.axis;
      // The hinge axis must be square to the limb for the frame to be orthonormal, so its part
      // along d is removed. An axis that lay along the limb leaves nothing, and HingeAxis supplies
      // another.
      h -= d * glm::dot(h, d);
      h = glm::length(h) < 0.00001f ? HingeAxis(d, worldForward) : glm::normalize(h);
      const glm::vec3 y = glm::cross(h, d);
      auto hinge = std::make_unique<btHingeConstraint>(parentBody, *bodies[i], FrameIn(parentRest, anchor, d, y, h),
                                                       FrameIn(restPose[i], anchor, d, y, h));
      // The clamps keep zero inside the range, so the rest angle is within the limits: a min of 10
      // becomes 0.
      hinge->setLimit(Radians(std::clamp(p.min, -179.0f, 0.0f)), Radians(std::clamp(p.max, 0.0f, 179.0f)));
      // Joint friction: a motor held at zero speed with the friction torque's impulse per step.
      hinge->enableAngularMotor(true, 0.0f, friction * kFixedStep);
      made->joints.push_back(std::move(hinge));
    } else {
      const glm::vec3 plane = HingeAxis(d, worldForward);
      // Bullet twists this joint about the frame's X axis, which is the limb here, and equal swing
      // limits make the cone round.
      const glm::vec3 z = glm::cross(d, plane);
      auto cone = std::make_unique<btConeTwistConstraint>(parentBody, *bodies[i], FrameIn(parentRest, anchor, d, plane, z),
                                                          FrameIn(restPose[i], anchor, d, plane, z));
      const float swing = Radians(std::clamp(p.swing, 0.0f, 170.0f));
      cone->setLimit(swing, swing, Radians(std::clamp(p.twist, 0.0f, 170.0f)));
      made->joints.push_back(std::move(cone));
      made->frictions.push_back(std::make_unique<JointFriction>(parentBody, *bodies[i], friction, kFixedStep));
    }
  }

  for (size_t i = 0; i < n; ++i) {
    w.AddToSimulation(made->bodies[i]);
    physics.RegisterBody(made->bodies[i], r.partBones[i]);
  }
  // Parent and child never collide: the joint's own collision switch keeps them apart.
  for (auto& joint : made->joints)
    if (joint) w.system->addConstraint(joint.get(), true);
  for (auto& friction : made->frictions) w.system->addConstraint(friction.get(), true);
  // Moving the holder leaves the constraints where they are on the heap, so the pointers given to
  // the world stay good.
  r.ragdoll = std::move(made);
  r.captureStep = physics.StepCount();

  if (r.options.impulse != glm::vec3(0.0f)) {
    Entity target = r.entity;
    // With no part of that bone name the push goes to r.entity.
    for (size_t i = n; i-- > 0;) {
      if (def.parts[i].bone == r.options.bone) {
        target = r.partBones[i];
        break;
      }
    }
    PushInstance(r, target, r.options.impulse, r.options.hasPoint ? std::optional(r.options.point) : std::nullopt);
  }
}

}  // namespace qs
