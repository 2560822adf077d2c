// The fixed step: a frame's time runs as whole 1/60 s steps (the rest carried to the next frame),
// each preceded by the kinematic follow, the held object, the character and buoyancy; after the
// steps the contact records become the frame's events and dynamic bodies' entities are placed
// between the last two steps.
#include <algorithm>
#include <array>

#include <glm/glm.hpp>
#include <chrono>
#include <cmath>

#include "physics/BodyMotionRules.h"
#include "physics/Buoyancy.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorldImpl.h"
#include "physics/VehicleRecords.h"
#include "scene/Scene.h"

namespace qs {

namespace {

// Seconds. A longer frame loses the excess, so a hitch of one second advances the world by 0.4 s,
// or 24 steps, and the game slows down instead of running ever more steps.
constexpr float kMaxFrameTime = 0.4f;
// Frame times that are whole steps in exact arithmetic must not lose a step to float rounding.
constexpr float kStepTolerance = 1e-5f;
constexpr float kFollowMaxSpeed = 50.0f;         // m/s; faster targets are jumped to
constexpr float kFollowMaxTurn = 26.17994f;      // rad/s (1500 degrees per second)
constexpr float kStillDistance = 1e-5f;           // a followed body this close to its entity's pose
constexpr float kStillTurn = 1e-5f;               // (m, rad) has not moved
constexpr float kHoldMaxSpeed = 15.0f;
constexpr float kCarryMaxSpeed = 20.0f;
constexpr float kCarryMaxSpin = 20.0f;
// Metres between body and hold point beyond which the object is let go.
constexpr float kCarryReach = 4.0f;
// In steps, a third of a second.
constexpr uint64_t kFluidContactLife = 20;

constexpr uint32_t Kind(BodyKind k) { return static_cast<uint32_t>(k); }

// (6, 8, 0) with a limit of 5 becomes (3, 4, 0). A zero vector passes through without a division.
glm::vec3 CapLength(glm::vec3 v, float limit) {
  const float len = glm::length(v);
  return len > limit ? v * (limit / len) : v;
}

// Shortest-arc slerp; a plain blend when the two are almost equal.
glm::quat Slerp(glm::quat a, glm::quat b, float t) {
  float d = glm::dot(a, b);
  // A quaternion and its negative are the same rotation; flipping one makes the blend take the
  // shorter way round.
  if (d < 0.0f) {
    b = -b;
    d = -d;
  }
  // Here sin(theta) is nearly zero and the division below would lose its precision or fail.
  if (d > 0.9999999f) return glm::normalize(a * (1.0f - t) + b * t);
  const float theta = std::acos(d);
  const float s = std::sin(theta);
  return a * (std::sin((1.0f - t) * theta) / s) + b * (std::sin(t * theta) / s);
}

void WorldBounds(const btRigidBody& body, glm::vec3& lo, glm::vec3& hi) {
  btVector3 a, b;
  body.getCollisionShape()->getAabb(body.getWorldTransform(), a, b);
  lo = ToGlm(a);
  hi = ToGlm(b);
}

// Brings each followed body to its entity's pose by the last step of the frame, spread evenly over
// the steps left, so that it pushes what it meets at a steady speed.
void FollowKinematicBodies(PhysicsWorld::Impl& w, Registry& reg, int remaining) {
  if (w.followedBodies == 0) return;
  for (auto& [entity, record] : w.bodies) {
    if ((record.kind != Kind(BodyKind::Kinematic) && record.kind != Kind(BodyKind::Trigger)) || !record.inSimulation) continue;
    if (!reg.Valid(entity)) continue;
    const WorldTransform* wt = reg.TryGet<WorldTransform>(entity);
    btRigidBody* body = w.ids.Body(record.body);
    if (!wt || !body || !body->isKinematicObject()) continue;
    const glm::vec3 target(wt->world[3]);
    const glm::quat targetRotation = RotationOf(wt->world);
    glm::vec3 position(0.0f);
    glm::quat rotation(1.0f, 0.0f, 0.0f, 0.0f);
    w.ReadPose(record.body, position, rotation);
    const float d = glm::length(target - position);
    // The absolute value treats a quaternion and its negative as one rotation. The cap at 1
    // matters because rounding could push the dot product above it, where acos gives NaN.
    const float a = 2.0f * std::acos(std::min(1.0f, std::abs(glm::dot(rotation, targetRotation))));
    const float span = remaining * kFixedStep;
    if (d <= kStillDistance && a <= kStillTurn) {
      MarkKinematicMoved(*body, false);
      continue;
    }
    // The limits apply to the time left in the frame: with 2 steps left the span is 1/30 s, so a
    // target more than 50 / 30 = 1.67 m away is jumped to.
    if (d > span * kFollowMaxSpeed || a > span * kFollowMaxTurn) {
      const btTransform t = w.BodyTransform(record.body, target, targetRotation);
      body->setWorldTransform(t);
      body->setInterpolationWorldTransform(t);  // no velocity from the jump
      body->setLinearVelocity(btVector3(0, 0, 0));
      body->setAngularVelocity(btVector3(0, 0, 0));
    } else {
      // Bullet derives the kinematic velocity from the last pose to this one over the step.
      const float t = 1.0f / static_cast<float>(remaining);
      // With 3 steps left and the target 3 m off, the shares are 1/3 of 3 m, 1/2 of 2 m and the
      // whole last metre: 1 m a step.
      body->setWorldTransform(w.BodyTransform(record.body, glm::mix(position, target, t),
                                              Slerp(rotation, targetRotation, t)));
    }
    MarkKinematicMoved(*body, true);
  }
}

// Steers the object through its velocities and not its pose, so it still collides with things on
// the way.
void CarryHeldObject(PhysicsWorld& world, PhysicsWorld::Impl& w, Registry& reg, float lead) {
  if (w.held == NullEntity) return;
  const PhysicsWorld::BodyRecord* record = w.RecordOf(w.held);
  btRigidBody* body = record ? w.ids.Body(record->body) : nullptr;
  if (!body || !reg.Valid(w.held)) {
    w.held = NullEntity;
    return;
  }
  const glm::vec3 p = ToGlm(body->getWorldTransform().getOrigin());
  const glm::vec3 target = world.holdPoint + w.holdVelocity * lead;
  // Closes the gap at 12 per second on top of the hold point's own speed: 0.5 m off asks for 6
  // m/s.
  body->setLinearVelocity(ToBt(CapLength((target - p) * 12.0f + w.holdVelocity, kCarryMaxSpeed)));

  glm::quat wanted = world.viewRotation * w.heldRelative;
  const float len = glm::length(wanted);
  wanted = len > 0.0f ? wanted / len : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
  const glm::quat q = ToGlm(body->getWorldTransform().getRotation());
  const float n = glm::dot(q, q);
  // The rotation that leads from the present pose to the wanted one. Dividing the conjugate by the
  // squared length inverts q even if it isn't quite of unit length.
  const glm::quat error = wanted * (n > 0.0f ? glm::conjugate(q) / n : q);
  glm::vec3 axis(error.x, error.y, error.z);
  // A negative w describes the longer way round, so the axis is turned over.
  if (error.w < 0.0f) axis = -axis;
  // The axis has the length of the sine of half the angle: an error of 0.2 rad gives 0.0998 * 60,
  // about 6 rad/s, or half the error in one step.
  body->setAngularVelocity(ToBt(CapLength(axis * 60.0f, kCarryMaxSpin)));
  body->activate(true);
  // Measured from the hold point itself, without the lead. An object left behind, say by a wall,
  // is dropped with the velocity just set.
  if (glm::length(world.holdPoint - p) > kCarryReach) w.held = NullEntity;
}

void ApplyOceanBuoyancy(PhysicsWorld& world, PhysicsWorld::Impl& w) {
  const PhysicsWorld::OceanSurface& ocean = world.oceanSurface;
  if (!ocean.enabled || !ocean.heightAt) return;
  for (auto& [entity, record] : w.bodies) {
    if (record.kind != Kind(BodyKind::Dynamic) || !record.inSimulation) continue;
    BodyIdTable::Slot* slot = w.ids.Find(record.body);
    if (!slot) continue;
    glm::vec3 lo, hi;
    WorldBounds(*slot->body, lo, hi);
    const glm::vec3 c = (lo + hi) * 0.5f;
    // The water is sampled once, under the centre of the body's box, so a wide body sees one
    // height and one normal.
    const float h = ocean.heightAt(c.x, c.z);
    if (lo.y >= h) continue;
    auto factor = world.buoyancy.find(entity);
    const glm::vec3 normal = ocean.normalAt ? ocean.normalAt(c.x, c.z) : glm::vec3(0.0f, 1.0f, 0.0f);
    const glm::vec3 flow = ocean.velocityAt ? ocean.velocityAt(c.x, c.z) : glm::vec3(0.0f);
    // An entity's own factor in world.buoyancy takes precedence over the default.
    ApplyBuoyancyImpulse(*slot->body, *slot->shape, glm::vec3(c.x, h, c.z), normal,
                         factor != world.buoyancy.end() ? factor->second : world.defaultBuoyancy, 0.5f, 0.05f,
                         flow, w.gravity, kFixedStep);
  }
}

void ApplyFluidBuoyancy(PhysicsWorld::Impl& w) {
  for (auto it = w.fluidContacts.begin(); it != w.fluidContacts.end();) {
    const PhysicsWorld::BodyRecord* record = w.RecordOf(it->first);
    const FluidContact& fc = it->second;
    // A contact that isn't renewed runs out: stamped at step 100, it still counts at step 120 and
    // is erased at 121. Erasing returns the next entry, so the loop advances only when it keeps
    // one.
    if (!record || record->kind != Kind(BodyKind::Dynamic) || w.stepCount - fc.stamp > kFluidContactLife) {
      it = w.fluidContacts.erase(it);
      continue;
    }
    BodyIdTable::Slot* slot = w.ids.Find(record->body);
    if (record->inSimulation && slot) {
      glm::vec3 lo, hi;
      WorldBounds(*slot->body, lo, hi);
      const glm::vec3 c = (lo + hi) * 0.5f;
      const glm::vec3 v = ToGlm(slot->body->getLinearVelocity());
      // Limits how far the flow may differ from the body's own horizontal motion: a flow of 5 m/s
      // past a body moving at 2 is passed on as 3. Fast streams therefore pull gradually.
      const glm::vec3 d = CapLength(glm::vec3(fc.flow.x - v.x, 0.0f, fc.flow.z - v.z), 1.0f);
      const glm::vec3 fluid(v.x + d.x, std::clamp(fc.flow.y, -1.0f, 1.0f), v.z + d.z);
      ApplyBuoyancyImpulse(*slot->body, *slot->shape, glm::vec3(c.x, fc.surfaceHeight, c.z), fc.normal,
                           fc.buoyancy, 1.5f, 1.5f, fluid, w.gravity, kFixedStep);
    }
    ++it;
  }
}

// Velocity caps, and the velocities the impact strengths of this step are measured with.
void PrepareDynamicBodies(PhysicsWorld::Impl& w) {
  for (BodyIdTable::Slot& s : w.ids.Slots()) {
    // Freed slots stay in the table without a body.
    if (!s.body || s.body->isStaticOrKinematicObject() || !s.body->isActive()) continue;
    btRigidBody& body = *s.body;
    // Capped before the velocities are recorded, so the recorded ones are those the step really
    // starts with.
    CapVelocities(body);
    s.linearBefore = ToGlm(body.getLinearVelocity());
    s.angularBefore = ToGlm(body.getAngularVelocity());
  }
}

void SnapshotPoses(PhysicsWorld::Impl& w) {
  for (BodyIdTable::Slot& slot : w.ids.Slots()) {
    if (!slot.record) continue;
    PhysicsWorld::BodyRecord& r = *slot.record;
    if (r.kind != Kind(BodyKind::Dynamic) || !r.inSimulation) continue;
    const btRigidBody* body = slot.body.get();
    if (r.snapshotValid && !body->isActive()) {  // asleep: it hasn't moved
      // Makes both poses equal. Otherwise the entity of a sleeping body would swing between its
      // last two poses as alpha changes from frame to frame.
      r.previousPosition = r.currentPosition;
      r.previousRotation = r.currentRotation;
      continue;
    }
    glm::vec3 p = r.currentPosition;
    glm::quat q = r.currentRotation;
    w.ReadPose(r.body, p, q);
    // The first snapshot has no earlier pose to blend from, so it uses the new one for both ends.
    r.previousPosition = r.snapshotValid ? r.currentPosition : p;
    r.previousRotation = r.snapshotValid ? r.currentRotation : q;
    r.currentPosition = p;
    r.currentRotation = q;
    r.snapshotValid = true;
  }
}

// Shows bodies up to one step late: with x at 1.0 and then 1.2, an alpha of 0.25 gives 1.05.
void InterpolateEntities(PhysicsWorld::Impl& w, Registry& reg, float alpha) {
  Storage<Transform>* locals = reg.FindStorage<Transform>();  // no storage changes size below
  if (!locals) return;
  for (BodyIdTable::Slot& slot : w.ids.Slots()) {
    if (!slot.record) continue;
    const Entity entity = slot.entity;
    PhysicsWorld::BodyRecord& r = *slot.record;
    if (r.kind != Kind(BodyKind::Dynamic) || !r.inSimulation || !reg.Valid(entity)) continue;
    Transform* t = locals->TryGet(entity);
    if (!t) continue;
    // Resting bodies get their pose exactly, without the rounding a blend would add.
    if (r.snapshotValid && r.previousPosition == r.currentPosition && r.previousRotation == r.currentRotation) {
      t->position = r.currentPosition;
      t->rotation = r.currentRotation;
    } else if (r.snapshotValid) {
      t->position = r.previousPosition + (r.currentPosition - r.previousPosition) * alpha;
      t->rotation = Slerp(r.previousRotation, r.currentRotation, alpha);
    } else {
      w.ReadPose(r.body, t->position, t->rotation);
    }
  }
}

}  // namespace

void PhysicsWorld::Step(float dt, Scene& scene, CharacterInput& input) {
  Impl& w = *m_impl;
  const auto start = std::chrono::steady_clock::now();
  Registry& reg = scene.registry;

  // Frames come faster than fixed steps: a jump pressed in a frame without a step would be lost.
  if (w.pendingJump) input.jumpRequest = true;
  // Cleared once it has been handed on; it is set again below if this frame runs no step either.
  w.pendingJump = false;

  // std::clamp hands a NaN back unchanged; such a frame takes no time.
  const float clamped = dt >= 0.0f ? std::min(dt, kMaxFrameTime) : 0.0f;
  w.accumulator += clamped;
  // A frame of 0.1 s allows 6 + 1 = 7 steps, one of 1/60 s the minimum of 4. The small subtraction
  // keeps rounding from turning 6 into 7 before the one is added.
  const int maxSteps = std::max(4, static_cast<int>(std::ceil(clamped * 60.0f - 1e-4f)) + 1);

  // The hold point's velocity, sampled once a frame over at least a millisecond.
  w.holdGathered += std::min(clamped, 0.25f);
  if (w.held == NullEntity || w.nothingHeldLastFrame) {
    // The first frame with an object only notes where the hold point is, so the distance from some
    // older point doesn't count as speed.
    w.holdVelocity = glm::vec3(0.0f);
    w.holdGathered = 0.0f;
    w.lastHoldPoint = holdPoint;
  } else if (w.accumulator + kStepTolerance >= kFixedStep && w.holdGathered > 0.001f) {
    const glm::vec3 v = CapLength((holdPoint - w.lastHoldPoint) / w.holdGathered, kHoldMaxSpeed);
    // Smooths jerky views: from rest, samples of 10 m/s give 6 and then 8.4.
    w.holdVelocity = w.holdVelocity * 0.4f + v * 0.6f;
    w.lastHoldPoint = holdPoint;
    w.holdGathered = 0.0f;
  }
  w.nothingHeldLastFrame = w.held == NullEntity;

  const int planned = std::min(maxSteps, static_cast<int>((w.accumulator + kStepTolerance) / kFixedStep));
  // The part of a step left over after the planned ones, in steps: 0.04 s is 2.4 steps, so 2 are
  // planned and 0.4 remains.
  const float remainder = std::max(0.0f, (w.accumulator - planned * kFixedStep) * 60.0f);

  int steps = 0;
  float clothMs = 0.0f;  // our soft-body work around Bullet's steps and after them
  while (w.system && steps < maxSteps && w.accumulator + kStepTolerance >= kFixedStep) {
    // The tolerance can start a step slightly early, which would leave a tiny negative rest.
    w.accumulator = std::max(0.0f, w.accumulator - kFixedStep);
    ++steps;
    const int remaining = std::max(1, planned - steps + 1);

    FollowKinematicBodies(w, reg, remaining);
    StepVehicles(*this, w, scene);
    // The lead is the time from the moment shown on screen to the end of this step. With 2 steps
    // planned and 0.4 left over it is -0.4/60 s, then 0.6/60 s; blending the two poses at 0.4 then
    // lands on the hold point.
    CarryHeldObject(*this, w, reg, (1.0f - remainder - static_cast<float>(planned - steps)) / 60.0f);
    if (w.character && !w.seated) StepCharacter(*this, w, input);
    ApplyOceanBuoyancy(*this, w);
    ApplyFluidBuoyancy(w);
    // Comes after the calls that change velocities, so it records what Bullet is about to start
    // from.
    PrepareDynamicBodies(w);
    const auto clothBefore = std::chrono::steady_clock::now();
    w.softBodies->Step(scene, kFixedStep);
    const auto clothBetween = std::chrono::steady_clock::now();
    // With zero substeps Bullet advances by exactly the time given and keeps no time of its own;
    // the accumulator here does that job.
    w.system->stepSimulation(kFixedStep, 0, kFixedStep);
    const auto clothAfter = std::chrono::steady_clock::now();
    w.softBodies->AfterStep(kFixedStep);
    // Adds the time before and after Bullet's step but not the step: 2 ms, then 5 ms of Bullet,
    // then 1 ms counts as 3.
    clothMs += std::chrono::duration<float, std::milli>(clothBetween - clothBefore + std::chrono::steady_clock::now() - clothAfter).count();
    w.joints->HoldChains();
    w.ScanContacts();
    w.joints->CheckBreaks(scene);
    ++w.stepCount;
    SnapshotPoses(w);
  }

  if (w.joints) w.joints->MakePending(scene);
  // Keeps the press for the next frame, since no step has seen it.
  if (steps == 0 && input.jumpRequest && w.character) w.pendingJump = true;
  w.DrainEvents();
  // Reached when the step limit ended the loop or there is no system. Whole steps still owed are
  // dropped and the fraction is kept for the blend.
  if (w.accumulator + kStepTolerance >= kFixedStep) w.accumulator = std::fmod(w.accumulator, kFixedStep);
  // Must follow the line above, because alpha is read from the accumulator.
  InterpolateEntities(w, reg, InterpolationAlpha());
  PoseVehicleWheels(w, scene);

  stats = Stats{};
  if (w.softBodies) {
    const auto clothStart = std::chrono::steady_clock::now();
    w.softBodies->Update(scene, static_cast<float>(steps) * kFixedStep, viewPosition);
    if (steps > 0 && w.softBodies->ClothCount() > 0) w.system->getWorldInfo().m_sparsesdf.GarbageCollect();
    stats.cloth_ms = clothMs + std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - clothStart).count();
    const std::array<int32_t, 3> cloth = w.softBodies->ClothLodCounts();
    const std::array<int32_t, 3> hair = w.softBodies->HairLodCounts();
    stats.cloths = static_cast<int32_t>(w.softBodies->ClothCount());
    stats.cloth_full = cloth[0];
    stats.cloth_reduced = cloth[1];
    stats.cloth_frozen = cloth[2];
    stats.hairs = static_cast<int32_t>(w.softBodies->HairCount());
    stats.hair_full = hair[0];
    stats.hair_reduced = hair[1];
    stats.hair_frozen = hair[2];
    // Includes the write time, so hair_write_ms is a part of it and not an addition.
    stats.hair_ms = w.softBodies->HairSimMs() + w.softBodies->HairWriteMs();
    stats.hair_write_ms = w.softBodies->HairWriteMs();
  }
  stats.step_ms = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace qs
