// Queries and body control: rays, velocities, spins, impulses, bounds, teleports, 2D locks,
// carrying, and the switch between dynamic and kinematic for remote peers. The player entity's
// velocity and impulse go to the character, which is no rigid body.
#include <algorithm>
#include <cmath>
#include <type_traits>

#include <glm/glm.hpp>

#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorldImpl.h"
#include "scene/Scene.h"

namespace qs {

namespace {

// Divides an impulse given to the player into a change of velocity: an impulse of 160 adds 160 /
// 80 = 2 m/s.
constexpr float kCharacterMass = 80.0f;

constexpr float kRayTie = 1e-4f;  // metres: hits nearer to each other than this are one seam

// The closest solid body: sensors and the two skipped bodies are passed over, no layer is. Where
// surfaces meet at the hit point (a floor and a ramp at their seam), Bullet reports whichever its
// broadphase tree visits first, and that order changes as the world steps. So hits within kRayTie
// of the nearest are one answer, settled by geometry: the surface met most squarely, then the
// lower body id.
struct SolidRayCallback : btCollisionWorld::ClosestRayResultCallback {
  SolidRayCallback(const btVector3& from, const btVector3& to, const btCollisionObject* skipA,
                   const btCollisionObject* skipB)
      : ClosestRayResultCallback(from, to), m_skipA(skipA), m_skipB(skipB) {
    // All bits are set so that no layer shuts a body out; needsCollision below decides without
    // looking at them.
    m_collisionFilterGroup = -1;
    m_collisionFilterMask = -1;
    const btScalar length = (to - from).length();
    // Bullet reports hits as fractions of the ray, so the tie is converted from metres: on a 10 m
    // ray it is 1e-4 / 10 = 1e-5. A ray of no length gets zeros here instead of a division by
    // zero.
    m_tie = length > 0.0f ? kRayTie / length : 0.0f;
    m_direction = length > 0.0f ? (to - from) / length : btVector3(0, 0, 0);
  }
  // Replaces Bullet's group and mask test. The skipped bodies are compared by address alone, so a
  // null one simply matches nothing.
  bool needsCollision(btBroadphaseProxy* proxy) const override {
    const auto* object = static_cast<const btCollisionObject*>(proxy->m_clientObject);
    if (object == m_skipA || object == m_skipB) return false;
    return (object->getCollisionFlags() & btCollisionObject::CF_NO_CONTACT_RESPONSE) == 0;
  }
  // Bullet calls this for each hit and ignores anything beyond the fraction it returns. On a 10 m
  // ray, take a hit at 0.5 with squareness 0.9, then one at 0.500005 with squareness 1.0: the
  // second is within 1e-5, so it ties and wins. m_fraction becomes 0.500005 while m_nearest stays
  // 0.5.
  btScalar addSingleResult(btCollisionWorld::LocalRayResult& result, bool normalInWorldSpace) override {
    const btScalar f = result.m_hitFraction;
    btVector3 normal = normalInWorldSpace ? result.m_hitNormalLocal
                                          : result.m_collisionObject->getWorldTransform().getBasis() *
                                                result.m_hitNormalLocal;
    const btScalar n = normal.length();
    // 1 is a surface met head on and 0 one that is grazed. A normal of no length gets -1, so it
    // loses a tie to a surface that faces the ray.
    const btScalar squareness = n > 0.0f ? -normal.dot(m_direction) / n : -1.0f;
    // The first hit counts as nearer whatever its fraction, so Beats is not reached before there
    // is a chosen body to compare with.
    const bool nearer = m_collisionObject == nullptr || f < m_nearest - m_tie;
    const bool tied = !nearer && f <= m_nearest + m_tie;
    if (nearer || (tied && Beats(squareness, result.m_collisionObject))) {
      m_fraction = f;
      m_squareness = squareness;
      m_collisionObject = result.m_collisionObject;
      m_hitNormalWorld = normal;
      m_hitPointWorld.setInterpolate3(m_rayFromWorld, m_rayToWorld, f);
    }
    // A tied hit that loses still pulls m_nearest in when it lies closer, so the window is
    // measured from the nearest hit and not from the chosen one.
    if (nearer || tied) m_nearest = nearer ? f : std::min(m_nearest, f);
    // Bullet offers only hits nearer than this, so it is held open by the tie.
    m_closestHitFraction = std::min<btScalar>(1.0f, m_nearest + m_tie);
    return m_closestHitFraction;
  }

  btScalar m_fraction = 1.0f;  // of the chosen hit

 private:
  // Squareness is compared exactly, and equal values fall to the user index, which holds the body
  // id. Two hits on the same body with equal squareness leave the first one standing.
  bool Beats(btScalar squareness, const btCollisionObject* object) const {
    if (squareness != m_squareness) return squareness > m_squareness;
    return object->getUserIndex() < m_collisionObject->getUserIndex();
  }

  const btCollisionObject* m_skipA;
  const btCollisionObject* m_skipB;
  btScalar m_tie = 0.0f;
  btVector3 m_direction;
  // Fraction of the nearest hit so far, which can be up to a tie smaller than m_fraction.
  btScalar m_nearest = 1.0f;
  btScalar m_squareness = -1.0f;
};

// A null record is of no kind. A true answer therefore also proves the record exists, which
// callers rely on when they read r->body straight afterwards.
bool IsKind(const PhysicsWorld::BodyRecord* r, BodyKind kind) { return r && r->kind == static_cast<uint32_t>(kind); }

}  // namespace

// The direction may have any length above zero. With direction (0, -2, 0) and length 10 the ray is
// (0, -10, 0), and a hit at fraction 0.25 gives a distance of 2.5. Unusable input returns the
// default RayHit, just as a miss does.
PhysicsWorld::RayHit PhysicsWorld::Raycast(glm::vec3 origin, glm::vec3 direction, float length,
                                           Entity exclude) const {
  const Impl& w = *m_impl;
  RayHit hit;
  if (!w.system || !Finite(origin) || !Finite(direction) || !std::isfinite(length) || !(length > 0.0f)) return hit;
  const float dirLength = glm::length(direction);
  // Finite components can still overflow when squared: (1e30, 0, 0) has an infinite length in
  // float.
  if (!(dirLength > 0.0f) || !std::isfinite(dirLength)) return hit;
  const glm::vec3 ray = direction / dirLength * length;
  const BodyRecord* excluded = exclude != NullEntity ? w.RecordOf(exclude) : nullptr;
  // w.innerBody is passed over by every ray; the excluded entity adds a second body only if it has
  // a record.
  SolidRayCallback cb(ToBt(origin), ToBt(origin + ray), w.ids.Body(w.innerBody),
                      excluded ? w.ids.Body(excluded->body) : nullptr);
  w.system->rayTest(cb.m_rayFromWorld, cb.m_rayToWorld, cb);
  if (!cb.hasHit()) return hit;
  const float f = cb.m_fraction;
  hit.entity = w.EntityOf(static_cast<BodyId>(cb.m_collisionObject->getUserIndex()));
  hit.point = origin + f * ray;
  const float n = cb.m_hitNormalWorld.length();
  hit.normal = n > 0.0f ? ToGlm(cb.m_hitNormalWorld) / n : glm::vec3(0.0f);
  hit.distance = length * f;
  hit.hit = true;
  return hit;
}

bool PhysicsWorld::HasBody(Entity entity) const { return m_impl->bodies.count(entity) != 0; }

bool PhysicsWorld::IsDynamic(Entity entity) const { return IsKind(m_impl->RecordOf(entity), BodyKind::Dynamic); }

// Spares the table lookup on repeated calls: the hint keeps a pointer to the body's own floats, so
// later reads see the current velocities. On false the two outputs are left untouched.
bool PhysicsWorld::DynamicMotion(Entity entity, MotionHint& hint, glm::vec3& velocity, glm::vec3& spin) const {
  static_assert(std::is_same_v<btScalar, float>, "hints point at a body's floats");
  // The body declares its angular velocity right after its linear one.
  static_assert(sizeof(btVector3) == MotionHint::kAngularAt * sizeof(float), "one pointer reaches both velocities");
  const Impl& w = *m_impl;
  // Adding or removing a body, or switching its kind, changes the epoch. That is what keeps the
  // pointer from being read after its body is gone, so new code that does any of these must call
  // Touch too.
  if (hint.epoch != w.ids.Epoch() || hint.entity != entity) {
    const BodyRecord* r = w.RecordOf(entity);
    const btRigidBody* body = r ? w.ids.Body(r->body) : nullptr;
    hint.entity = entity;
    hint.epoch = w.ids.Epoch();
    hint.dynamic = IsKind(r, BodyKind::Dynamic);
    hint.player = entity != NullEntity && entity == w.player;
    hint.velocities = body ? &body->getLinearVelocity().x() : nullptr;
    // A library laid out otherwise is asked through its getters, its hint never held.
    if (body && &body->getAngularVelocity().x() != hint.velocities + MotionHint::kAngularAt) {
      // Touch hands out numbers from 1 upwards, so an epoch of 0 forces a fresh lookup on the next
      // call.
      hint.epoch = 0;
      if (!hint.dynamic) return false;
      velocity = hint.player ? CharacterVelocity() : ToGlm(body->getLinearVelocity());
      spin = ToGlm(body->getAngularVelocity());
      return true;
    }
  }
  if (!hint.dynamic) return false;
  hint.Read(velocity, spin);
  // Only the linear velocity is replaced for the player; the spin still comes from its body.
  if (hint.player) velocity = CharacterVelocity();
  return true;
}

uint64_t PhysicsWorld::MotionEpoch() const { return m_impl->ids.Epoch(); }

glm::vec3 PhysicsWorld::GetVelocity(Entity entity) const {
  const Impl& w = *m_impl;
  // Without the NullEntity test, asking about no entity would match w.player whenever that is
  // NullEntity as well.
  if (entity != NullEntity && entity == w.player) return CharacterVelocity();
  const BodyRecord* r = w.RecordOf(entity);
  const btRigidBody* body = r ? w.ids.Body(r->body) : nullptr;
  return body ? ToGlm(body->getLinearVelocity()) : glm::vec3(0.0f);
}

glm::vec3 PhysicsWorld::GetSpin(Entity entity) const {
  const Impl& w = *m_impl;
  const BodyRecord* r = w.RecordOf(entity);
  const btRigidBody* body = r ? w.ids.Body(r->body) : nullptr;
  return body ? ToGlm(body->getAngularVelocity()) : glm::vec3(0.0f);
}

// Computes the box from the shape at the body's current pose, so it is right straight after a
// teleport and may differ from the interpolated pose the entity shows. On false, min and max keep
// their old values.
bool PhysicsWorld::GetBounds(Entity entity, glm::vec3& min, glm::vec3& max) const {
  const Impl& w = *m_impl;
  const BodyRecord* r = w.RecordOf(entity);
  const btRigidBody* body = r ? w.ids.Body(r->body) : nullptr;
  if (!body) return false;
  btVector3 lo, hi;
  body->getCollisionShape()->getAabb(body->getWorldTransform(), lo, hi);
  min = ToGlm(lo);
  max = ToGlm(hi);
  return true;
}

// For the player the value is stored as a request. It replaces what AddImpulse has gathered, so an
// impulse must come after it to count: 5 m/s set and then an impulse of 80 leaves 6 m/s requested.
void PhysicsWorld::SetVelocity(Entity entity, glm::vec3 velocity) {
  Impl& w = *m_impl;
  if (!Finite(velocity)) return;
  if (entity != NullEntity && entity == w.player) {
    if (!w.character) return;
    w.requestedVelocity = velocity;
    w.velocitySet = true;
    w.keepMomentum = true;
    return;
  }
  const BodyRecord* r = w.RecordOf(entity);
  if (!IsKind(r, BodyKind::Dynamic)) return;
  if (btRigidBody* body = w.ids.Body(r->body)) {
    body->setLinearVelocity(ToBt(velocity));
    // Bullet doesn't move a sleeping body, so a new velocity would have no effect until something
    // else woke it.
    body->activate(true);
  }
}

void PhysicsWorld::AddImpulse(Entity entity, glm::vec3 impulse) {
  Impl& w = *m_impl;
  if (!Finite(impulse)) return;
  if (entity != NullEntity && entity == w.player) {
    if (w.character) w.requestedVelocity += impulse / kCharacterMass;
    return;
  }
  const BodyRecord* r = w.RecordOf(entity);
  if (!IsKind(r, BodyKind::Dynamic)) return;
  if (btRigidBody* body = w.ids.Body(r->body)) {
    // Applied at the centre of mass: it changes the velocity by impulse over mass and adds no
    // spin.
    body->applyCentralImpulse(ToBt(impulse));
    body->activate(true);
  }
}

void PhysicsWorld::SetSpin(Entity entity, glm::vec3 spin) {
  Impl& w = *m_impl;
  if (!Finite(spin)) return;
  const BodyRecord* r = w.RecordOf(entity);
  if (!IsKind(r, BodyKind::Dynamic)) return;
  if (btRigidBody* body = w.ids.Body(r->body)) {
    body->setAngularVelocity(ToBt(spin));
    body->activate(true);
  }
}

// Teleports a body of any kind. The rotation need not be of unit length, but a zero one is refused
// because it can't be normalized.
void PhysicsWorld::SetBodyTransform(Entity entity, glm::vec3 position, glm::quat rotation) {
  Impl& w = *m_impl;
  if (!Finite(position) || !Finite(rotation)) return;
  const float n = glm::length(rotation);
  if (!(n > 0.0f)) return;
  rotation /= n;
  auto it = w.bodies.find(entity);
  if (it == w.bodies.end()) return;
  BodyRecord& r = it->second;
  // The next snapshot then takes the new pose as both previous and current, so the entity doesn't
  // slide across the gap. Until that step, InterpolateEntities reads the body's pose directly.
  r.snapshotValid = false;
  btRigidBody* body = w.ids.Body(r.body);
  if (!body) return;
  // Bullet places a body by its centre of mass. With the centre at (0, 0.5, 0), no rotation and
  // position (1, 2, 3), the transform's origin is (1, 2.5, 3).
  const btTransform t = w.BodyTransform(r.body, position, rotation);
  body->setWorldTransform(t);
  // Bullet derives a kinematic body's velocity from this transform to the world one, so leaving it
  // behind would turn the jump into a huge speed.
  body->setInterpolationWorldTransform(t);
  if (r.kind == static_cast<uint32_t>(BodyKind::Dynamic)) {
    body->setLinearVelocity(btVector3(0, 0, 0));
    body->setAngularVelocity(btVector3(0, 0, 0));
  }
  // Moves the broadphase box at once, so a ray cast before the next step finds the body in its new
  // place. A body outside the simulation has no such box.
  if (w.system && r.inSimulation) w.system->updateSingleAabb(body);
  body->activate(true);
}

void PhysicsWorld::SetLock2D(Scene& scene, Entity entity, Lock2D mode) {
  Impl& w = *m_impl;
  PhysicsBody* pb = scene.registry.TryGet<PhysicsBody>(entity);
  if (!pb) return;
  // Stored before the body is looked at, so the choice is kept even if there is no dynamic body to
  // apply it to now.
  pb->plane_lock = static_cast<uint8_t>(mode);
  const BodyRecord* r = w.RecordOf(entity);
  if (!IsKind(r, BodyKind::Dynamic)) return;
  btRigidBody* body = w.ids.Body(r->body);
  if (!body) return;
  // Ones leave an axis free and zeros lock it. Plane moves in x and y and turns about z alone, so
  // a velocity of (3, 4, 5) becomes (3, 4, 0) below.
  btVector3 linear(1, 1, 1), angular(1, 1, 1);
  switch (mode) {
    case Lock2D::Plane: linear = btVector3(1, 1, 0); angular = btVector3(0, 0, 1); break;
    case Lock2D::Fixed: linear = btVector3(1, 1, 0); angular = btVector3(0, 0, 0); break;
    case Lock2D::Top: linear = btVector3(1, 0, 1); angular = btVector3(0, 1, 0); break;
    case Lock2D::TopFixed: linear = btVector3(1, 0, 1); angular = btVector3(0, 0, 0); break;
    default: break;
  }
  // Bullet treats a mass of zero as static, hence the floor.
  const float mass = std::max(0.01f, pb->mass);
  btVector3 inertia(0, 0, 0);
  // Worked out from the shape again on each call, not from the body's present inertia, so leaving
  // a locked mode gives the rotation back.
  body->getCollisionShape()->calculateLocalInertia(mass, inertia);
  body->setMassProps(mass, inertia * angular);  // a locked rotation has no inertia to turn
  body->setLinearFactor(linear);
  body->setAngularFactor(angular);
  const bool top = mode == Lock2D::Top || mode == Lock2D::TopFixed;
  // The rates are per second and BulletDamping converts them: 2.0 gives 1 - (1 - 2/60)^60, about
  // 0.87, which Bullet spreads over a second as a factor of 0.967 a step.
  body->setDamping(BulletDamping(top ? 2.0f : 0.05f), BulletDamping(top ? 3.0f : 0.05f));
  body->updateInertiaTensor();
  // The factors scale forces and impulses but leave existing velocity alone, so motion along a
  // locked axis has to be removed here.
  body->setLinearVelocity(body->getLinearVelocity() * linear);
  body->setAngularVelocity(body->getAngularVelocity() * angular);
  body->activate(true);
}

bool PhysicsWorld::Grab(Entity entity) {
  Impl& w = *m_impl;
  const BodyRecord* r = w.RecordOf(entity);
  if (!IsKind(r, BodyKind::Dynamic) || !r->inSimulation) return false;
  btRigidBody* body = w.ids.Body(r->body);
  if (!body) return false;
  w.held = entity;
  const glm::quat q = ToGlm(body->getWorldTransform().getRotation());
  const float n = glm::dot(viewRotation, viewRotation);
  const glm::quat inverseView = n > 0.0f ? glm::conjugate(viewRotation) / n : glm::quat(1, 0, 0, 0);
  // Keeps the body's rotation as seen from the view; CarryHeldObject multiplies the view back in.
  // About one axis, a view at 90 degrees and a body at 120 store 30, so turning the view to 100
  // asks for 130.
  w.heldRelative = glm::normalize(inverseView * q);
  body->activate(true);
  return true;
}

void PhysicsWorld::Drop(glm::vec3 velocity) {
  Impl& w = *m_impl;
  if (const BodyRecord* r = w.held != NullEntity ? w.RecordOf(w.held) : nullptr) {
    btRigidBody* body = w.ids.Body(r->body);
    // A velocity that isn't finite is ignored, but the object is still let go and keeps the motion
    // it had.
    if (body && Finite(velocity)) {
      body->setLinearVelocity(ToBt(velocity));
      body->activate(true);
    }
  }
  w.held = NullEntity;
}

void PhysicsWorld::MakeKinematic(Entity entity) {
  Impl& w = *m_impl;
  auto it = w.bodies.find(entity);
  if (it == w.bodies.end() || it->second.kind != static_cast<uint32_t>(BodyKind::Dynamic)) return;
  BodyRecord& r = it->second;
  BodyIdTable::Slot* slot = w.ids.Find(r.body);
  if (!slot) return;
  btRigidBody& body = *slot->body;
  // Setting the mass to zero below wipes these values, so they are saved first for RestoreDynamic.
  // Bullet stores inverses: 0.25 is saved as 4 kg, and an inverse of 0, as on a locked axis, is
  // saved as 0 and stays locked.
  slot->dynamicMass = body.getInvMass() > 0.0f ? 1.0f / body.getInvMass() : 0.0f;
  const btVector3 inv = body.getInvInertiaDiagLocal();
  slot->dynamicInertia = glm::vec3(inv.x() > 0 ? 1 / inv.x() : 0, inv.y() > 0 ? 1 / inv.y() : 0, inv.z() > 0 ? 1 / inv.z() : 0);
  body.setMassProps(0.0f, btVector3(0, 0, 0));
  body.setCollisionFlags(body.getCollisionFlags() | btCollisionObject::CF_KINEMATIC_OBJECT);
  body.setLinearVelocity(btVector3(0, 0, 0));
  body.setAngularVelocity(btVector3(0, 0, 0));
  body.setInterpolationWorldTransform(body.getWorldTransform());
  body.activate(true);  // the follow puts it to sleep whenever its peer's pose stands still
  r.kind = static_cast<uint32_t>(BodyKind::Kinematic);
  // Cached motion hints remember whether the body was dynamic and must be dropped.
  w.ids.Touch();
  // Tells a body switched here from one built kinematic, which RestoreDynamic refuses to touch.
  r.remote = true;
  // FollowKinematicBodies does nothing while this is zero. The kind checks at the top of both
  // switches keep a repeated call from counting a body twice.
  ++w.followedBodies;
  SetVehicleActive(entity, false);
  if (w.held == entity) w.held = NullEntity;
}

void PhysicsWorld::RestoreDynamic(Entity entity) {
  Impl& w = *m_impl;
  auto it = w.bodies.find(entity);
  if (it == w.bodies.end() || it->second.kind != static_cast<uint32_t>(BodyKind::Kinematic) || !it->second.remote) return;
  BodyRecord& r = it->second;
  BodyIdTable::Slot* slot = w.ids.Find(r.body);
  if (!slot) return;
  btRigidBody& body = *slot->body;
  body.setCollisionFlags(body.getCollisionFlags() & ~btCollisionObject::CF_KINEMATIC_OBJECT);
  body.setMassProps(slot->dynamicMass, ToBt(slot->dynamicInertia));
  body.updateInertiaTensor();
  // Bullet hands out the world's gravity when a body is added, but not to a kinematic one, so a
  // body added in that state would otherwise float.
  if (w.system && r.inSimulation) body.setGravity(w.system->getGravity());
  // activate alone can't lift a body out of the states that disable sleeping or simulation;
  // forcing the state can.
  body.forceActivationState(ACTIVE_TAG);
  body.activate(true);
  r.kind = static_cast<uint32_t>(BodyKind::Dynamic);
  w.ids.Touch();
  r.remote = false;
  // SnapshotPoses skips kinematic bodies, so the stored poses date from before the switch and
  // would drag the entity back there.
  r.snapshotValid = false;
  --w.followedBodies;
  SetVehicleActive(entity, true);
}

// The joints are created by Reset; before that this does nothing, and BreakJoint answers false.
void PhysicsWorld::ApplyJoint(Scene& scene, Entity entity) {
  if (m_impl->joints) m_impl->joints->Apply(scene, entity);
}

bool PhysicsWorld::BreakJoint(Scene& scene, Entity entity) {
  return m_impl->joints && m_impl->joints->Break(scene, entity, false);
}

}  // namespace qs
