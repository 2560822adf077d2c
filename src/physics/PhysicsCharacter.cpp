// The player's character in the world: the two shared capsules, the inner body that bodies hit
// and rays skip, crouching, sitting, teleports, and each fixed step's velocity (input, ground,
// jumps, air steering, kept momentum, requests, the grapple's rope, flying, move-to), the move,
// the bodies it touched and the sensors it stands in. The rope wraps around the level's corners.
#include <algorithm>
#include <cmath>

#include <glm/glm.hpp>

#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorldImpl.h"

namespace qs {

namespace {

const glm::vec3 kUp(0.0f, 1.0f, 0.0f);
constexpr float kRadius = 0.3f;
constexpr float kStandingHeight = 1.8f;
constexpr float kCrouchingHeight = 1.2f;
constexpr float kRopeHeight = 1.3f;  // where the rope holds the character, above its feet
constexpr float kMaxGroundSpeed = 25.0f;
constexpr float kMaxRopePull = 30.0f;
constexpr float kMaxMoveToSpeed = 20.0f;
constexpr float kMinRope = 1.0f, kMaxRope = 500.0f;

// Only shortens: a vector within the limit, zero included, comes back unchanged, so with a limit
// that isn't negative there is no division by zero.
glm::vec3 CapLength(glm::vec3 v, float limit) {
  const float len = glm::length(v);
  return len > limit ? v * (limit / len) : v;
}

// A body's own speed limit, so a script's velocity or impulse of 3e38 moves the player no faster
// than a crate.
constexpr float kMaxCharacterSpeed = 500.0f;  // m/s

// v held to the limit; scaled down first, so a length that would overflow a float still has a
// direction. Not finite: no velocity.
glm::vec3 HeldToSpeed(glm::vec3 v, float limit) {
  const float largest = std::max({std::abs(v.x), std::abs(v.y), std::abs(v.z)});
  if (!std::isfinite(largest)) return glm::vec3(0.0f);
  // For (3e38, 3e38, 0) the squared length would overflow. Divided by the largest part it is (1,
  // 1, 0), cut to length 1 it is about (0.707, 0.707, 0), and a limit of 500 gives about 354 on
  // each axis.
  return largest > limit ? CapLength(v / largest, 1.0f) * limit : CapLength(v, limit);
}

// A capsule of radius 0.3 m and total height h; the character places it h/2 above its feet.
std::unique_ptr<btCapsuleShape> MakeCharacterShape(float h) {
  // Bullet's capsule height is the straight part between the two round ends, so both radii come
  // off: 1.8 m standing gives 1.2, and 1.2 m crouching gives 0.6.
  return std::make_unique<btCapsuleShape>(kRadius, h - 2.0f * kRadius);
}

float CentreHeight(bool crouched) { return (crouched ? kCrouchingHeight : kStandingHeight) * 0.5f; }

// Every sensor the shape overlaps.
struct SensorOverlapCallback : btCollisionWorld::ContactResultCallback {
  explicit SensorOverlapCallback(const btCollisionObject* probe) : m_probe(probe) {
    m_collisionFilterGroup = -1;
    m_collisionFilterMask = -1;
  }
  // Replaces Bullet's own test of groups and masks, so sensors on every layer are found. Only
  // objects without contact response pass, and never the probe itself.
  bool needsCollision(btBroadphaseProxy* proxy) const override {
    const auto* object = static_cast<const btCollisionObject*>(proxy->m_clientObject);
    return object != m_probe && (object->getCollisionFlags() & btCollisionObject::CF_NO_CONTACT_RESPONSE);
  }
  btScalar addSingleResult(btManifoldPoint& cp, const btCollisionObjectWrapper* a, int, int,
                           const btCollisionObjectWrapper* b, int, int) override {
    // Bullet also reports points that are near but not touching; those are no overlap.
    if (cp.getDistance() >= 0.0001f) return 0.0f;
    // The probe can arrive as either of the two objects. The set folds several contact points on
    // one sensor into one entry.
    const btCollisionObject* other = a->getCollisionObject() == m_probe ? b->getCollisionObject() : a->getCollisionObject();
    sensors.insert(static_cast<BodyId>(other->getUserIndex()));
    return 0.0f;
  }
  const btCollisionObject* m_probe;
  std::unordered_set<BodyId> sensors;
};

void PlaceInnerBody(PhysicsWorld::Impl& w) {
  btRigidBody* inner = w.ids.Body(w.innerBody);
  if (!inner || !w.character) return;
  const btTransform t(btQuaternion::getIdentity(), ToBt(w.character->Position() + kUp * w.character->CentreHeight()));
  // The limit is a squared length, so a shift of up to a thousandth of a millimetre counts as
  // standing still.
  const bool moved = (t.getOrigin() - inner->getWorldTransform().getOrigin()).length2() > 1e-12f;
  inner->setWorldTransform(t);
  inner->setInterpolationWorldTransform(t);  // no velocity: it never shoves bodies by moving
  // Refreshes the body's broad-phase box at once, so queries made before the next step find it at
  // its new place.
  if (w.system) w.system->updateSingleAabb(inner);
  MarkKinematicMoved(*inner, moved);
}

// The inner body meets what its layer meets, except static bodies: a kinematic body and a static
// one have nothing to do with each other, and each pair would cost a narrow-phase test a step.
void SetInnerLayer(PhysicsWorld::Impl& w, ObjectLayer layer) {
  BodyIdTable::Slot* slot = w.ids.Find(w.innerBody);
  if (!slot || !w.system) return;
  // Bullet takes the group and mask when a body is added, so changing the layer means taking the
  // body out and adding it again. For a new character it isn't in the world yet and is only added.
  if (slot->body->isInWorld()) w.system->removeRigidBody(slot->body.get());
  slot->layer = layer;
  w.system->addRigidBody(slot->body.get(), CollisionGroupOf(layer),
                         CollisionMaskOf(layer) & ~CollisionGroupOf(kLayerStatic));
}

// Compares the sensors overlapped now with those of the last step and sends only the differences.
// If 4 and 7 were overlapped and now 7 and 9 are, sensor 9 gets an enter event, 4 a leave event
// and 7 nothing.
void UpdateSensorOverlap(PhysicsWorld::Impl& w) {
  // A temporary object that is never added to the world, so it can't push or be hit.
  btCollisionObject probe;
  probe.setCollisionShape(w.character->Shape());
  probe.setWorldTransform(
      btTransform(btQuaternion::getIdentity(), ToBt(w.character->Position() + kUp * w.character->CentreHeight())));
  SensorOverlapCallback cb(&probe);
  w.system->contactTest(&probe, cb);
  for (BodyId sensor : cb.sensors) {
    if (w.characterSensors.count(sensor)) continue;
    // A sensor whose entity can't be found any more gives no event. RemoveEntity also erases it
    // from the remembered set.
    const Entity e = w.EntityOf(sensor);
    if (e != NullEntity) w.sensorEvents.push_back({e, w.player, true});
  }
  for (const auto& [sensor, count] : w.characterSensors) {
    if (cb.sensors.count(sensor)) continue;
    const Entity e = w.EntityOf(sensor);
    if (e != NullEntity) w.sensorEvents.push_back({e, w.player, false});
  }
  w.characterSensors.clear();
  // The map serves as a set here; its value is always 1.
  for (BodyId sensor : cb.sensors) w.characterSensors[sensor] = 1;
}

void RecordTouched(PhysicsWorld::Impl& w) {
  if (!w.listener.pairRecording.load()) return;
  for (const CharacterVirtual::Contact& c : w.character->Contacts()) {
    // Contacts that were only near, and static objects, aren't recorded.
    if (!c.hadCollision || c.object->isStaticObject()) continue;
    const Entity e = w.EntityOf(static_cast<BodyId>(c.object->getUserIndex()));
    if (e != NullEntity) w.touchedByPlayer.insert(e);
  }
}

// Length of the rope from the anchor to the last wrap point, 0 without wraps. The last stretch to
// the character is not included; ApplyRope measures that apart.
float RopePathLength(const GrappleState& g) {
  float path = 0.0f;
  glm::vec3 from = g.anchor;
  for (const GrappleWrap& wrap : g.wraps) {
    path += glm::length(wrap.point - from);
    from = wrap.point;
  }
  return path;
}

}  // namespace

// ---- the character's life ----

CharacterVirtual::Filter PhysicsWorld::Impl::CharacterFilter() const {
  CharacterVirtual::Filter f;
  // The inner body sits inside the character's own capsule and would block every move; the held
  // object is skipped as well.
  f.skipA = ids.Body(innerBody);
  if (held != NullEntity) {
    if (const BodyRecord* r = RecordOf(held)) f.skipB = ids.Body(r->body);
  }
  return f;
}

void PhysicsWorld::Impl::ReleaseCharacter() {
  // May be called without a character. The inner body leaves the world before the table gives it
  // up, so the world never keeps a pointer to a body that is gone. The two capsules stay for the
  // next character.
  character.reset();
  if (BodyIdTable::Slot* slot = ids.Find(innerBody)) {
    if (system) system->removeRigidBody(slot->body.get());
    ids.Remove(innerBody);
  }
  innerBody = kInvalidBody;
  listener.ignoredBody = kInvalidBody;
  player = NullEntity;
  ids.Touch();
  grapple.hooked = false;
  crouched = seated = keepMomentum = velocitySet = false;
  requestedVelocity = glm::vec3(0.0f);
  characterSensors.clear();
}

void PhysicsWorld::CreateCharacter(glm::vec3 position, Entity player) {
  Impl& w = *m_impl;
  // The old character goes first in any case, so a position that isn't finite leaves the world
  // with none.
  w.ReleaseCharacter();
  w.pendingJump = false;
  if (!w.system || !Finite(position)) return;
  // Both capsules are made once and shared. The character and the inner body only point at them,
  // so they must outlive both.
  if (!w.standingCapsule) {
    w.standingCapsule = MakeCharacterShape(kStandingHeight);
    w.crouchingCapsule = MakeCharacterShape(kCrouchingHeight);
  }
  w.character = std::make_unique<CharacterVirtual>(CharacterVirtual::Settings{}, *w.system, w.standingCapsule.get(),
                                                   CentreHeight(false), position);

  // The inner body: kinematic, on the moving layer, so falling and pushed bodies meet the player.
  btRigidBody::btRigidBodyConstructionInfo info(0.0f, nullptr, w.standingCapsule.get());
  info.m_startWorldTransform = btTransform(btQuaternion::getIdentity(), ToBt(position + kUp * CentreHeight(false)));
  auto body = std::make_unique<btRigidBody>(info);
  body->setCollisionFlags((body->getCollisionFlags() & ~btCollisionObject::CF_STATIC_OBJECT) |
                          btCollisionObject::CF_KINEMATIC_OBJECT);
  auto shape = std::make_unique<BodyShape>();
  shape->collision = w.standingCapsule.get();
  shape->kind = ColliderShape::Capsule;
  w.innerBody = w.ids.Add(std::move(body), std::move(shape), kLayerMoving, false);
  SetInnerLayer(w, kLayerMoving);
  w.listener.ignoredBody = w.innerBody;

  w.player = player;
  w.ids.Touch();
  // Setting both ends of the interpolation keeps the drawn character from sliding in from an
  // earlier place.
  w.previousCharacterPosition = w.currentCharacterPosition = position;
  w.grapple = GrappleState{};
}

void PhysicsWorld::RemoveCharacter() { m_impl->ReleaseCharacter(); }

bool PhysicsWorld::IsSeated() const { return m_impl->character && m_impl->seated; }

bool PhysicsWorld::IsOnGround() const {
  return m_impl->character && m_impl->character->Ground() == CharacterVirtual::GroundState::OnGround;
}

glm::vec3 PhysicsWorld::CharacterPosition() const {
  const Impl& w = *m_impl;
  if (!w.character) return glm::vec3(0.0f);
  // The drawn position lies between the last two fixed steps: from 2.0 to 2.4 with an alpha of
  // 0.25 gives 2.1.
  const float alpha = InterpolationAlpha();
  return w.previousCharacterPosition + (w.currentCharacterPosition - w.previousCharacterPosition) * alpha;
}

glm::vec3 PhysicsWorld::CharacterVelocity() const {
  return m_impl->character ? m_impl->character->LinearVelocity() : glm::vec3(0.0f);
}

void PhysicsWorld::SetCharacterVelocity(glm::vec3 v) {
  Impl& w = *m_impl;
  if (!w.character || !Finite(v)) return;
  // Takes effect in the next fixed step, where `velocitySet` first clears the character's own
  // velocity, so this value replaces it. An AddCharacterVelocity in between adds to it.
  w.requestedVelocity = v;
  w.velocitySet = true;
  w.keepMomentum = true;
}

void PhysicsWorld::AddCharacterVelocity(glm::vec3 v) {
  Impl& w = *m_impl;
  // Requests add up until the next fixed step uses them once and sets them back to zero.
  if (w.character && Finite(v)) w.requestedVelocity += v;
}

void PhysicsWorld::TeleportCharacter(glm::vec3 position) {
  Impl& w = *m_impl;
  if (!w.character || !Finite(position)) return;
  w.character->SetPosition(position);
  w.character->SetLinearVelocity(glm::vec3(0.0f));
  // The inner body moves along at once instead of waiting for the next step, so nothing meets it
  // at the old place.
  PlaceInnerBody(w);
  w.previousCharacterPosition = w.currentCharacterPosition = position;
  w.grapple.hooked = false;
  w.requestedVelocity = glm::vec3(0.0f);
}

// Returns the state after the call, not the one asked for: when the new capsule is refused, the
// character stays as it was and the old state comes back.
bool PhysicsWorld::SetCrouching(bool crouch) {
  Impl& w = *m_impl;
  if (!w.character || w.crouched == crouch) return w.crouched;
  btCapsuleShape* shape = crouch ? w.crouchingCapsule.get() : w.standingCapsule.get();
  const float padding = w.character->GetSettings().padding;
  if (!w.character->SetShape(shape, CentreHeight(crouch), 1.5f * padding, w.CharacterFilter())) return w.crouched;
  // The body and its entry in the table must both point at the new capsule.
  if (BodyIdTable::Slot* slot = w.ids.Find(w.innerBody)) {
    slot->body->setCollisionShape(shape);
    slot->shape->collision = shape;
  }
  w.crouched = crouch;
  // Needed although the feet haven't moved: the centre goes from 0.9 m to 0.6 m above them or
  // back.
  PlaceInnerBody(w);
  return w.crouched;
}

void PhysicsWorld::SetSeated(bool seated) {
  Impl& w = *m_impl;
  if (!w.character || w.seated == seated) return;
  w.seated = seated;
  SetInnerLayer(w, seated ? kLayerNothing : kLayerMoving);
  w.character->SetLinearVelocity(glm::vec3(0.0f));
}

void PhysicsWorld::SetLodView(float tanHalfFovY, float orthoHalfHeight, bool enabled) {
  m_impl->lodView = {tanHalfFovY, orthoHalfHeight, enabled};
  if (m_impl->softBodies) m_impl->softBodies->SetLodView(tanHalfFovY, orthoHalfHeight, enabled);
}

// ---- the grapple ----

void PhysicsWorld::AttachGrapple(glm::vec3 point, float length, Entity entity) {
  Impl& w = *m_impl;
  // Starting from a fresh state drops the old wraps and reel speed; bad input therefore leaves the
  // rope unhooked.
  w.grapple = GrappleState{};
  if (!Finite(point) || !std::isfinite(length)) return;
  w.grapple.hooked = w.character != nullptr;
  w.grapple.anchor = w.grapple.previousAnchor = point;
  w.grapple.length = std::min(kMaxRope, std::max(kMinRope, length));
  const BodyRecord* r = entity != NullEntity ? w.RecordOf(entity) : nullptr;
  if (const btRigidBody* body = r ? w.ids.Body(r->body) : nullptr) {
    glm::vec3 p;
    glm::quat q;
    w.ReadPose(r->body, p, q);
    (void)body;
    w.grapple.entity = entity;
    const float n = glm::dot(q, q);
    // Keeps the anchor in the body's own frame, so ApplyRope can carry it along. Dividing by n
    // makes this a true inverse even if q isn't quite of unit length. With the body at (10, 0, 0)
    // unturned, the point (10, 2, 0) becomes (0, 2, 0).
    w.grapple.localAnchor = (glm::conjugate(q) / n) * (point - p);
  }
}

void PhysicsWorld::ReleaseGrapple() { m_impl->grapple.hooked = false; }

bool PhysicsWorld::IsGrappling() const { return m_impl->grapple.hooked; }

float PhysicsWorld::GrappleLength() const { return m_impl->grapple.length; }

void PhysicsWorld::SetGrappleLength(float length) {
  if (std::isfinite(length)) m_impl->grapple.length = std::clamp(length, kMinRope, kMaxRope);
}

void PhysicsWorld::SetGrappleReel(float speed) {
  // In metres per second: positive reels in, negative pays out, 0 holds the length.
  if (std::isfinite(speed)) m_impl->grapple.reel = speed;
}

std::vector<glm::vec3> PhysicsWorld::GrappleRopePoints() const {
  const GrappleState& g = m_impl->grapple;
  std::vector<glm::vec3> points;
  if (!g.hooked) return points;
  const float alpha = InterpolationAlpha();
  // Only the anchor is interpolated, since it may ride on a moving body; wrap points stay where
  // they were set. The character's end of the rope isn't in the list.
  points.push_back(g.previousAnchor + (g.anchor - g.previousAnchor) * alpha);
  for (const GrappleWrap& wrap : g.wraps) points.push_back(wrap.point);
  return points;
}

namespace {

// Drops the wrap points the rope has swung back past, then wraps it around what now lies between
// the last fixed point and the rope point.
void UpdateGrappleWraps(PhysicsWorld& world, PhysicsWorld::Impl& w, glm::vec3 rope) {
  GrappleState& g = w.grapple;
  while (!g.wraps.empty()) {
    const glm::vec3 s = g.wraps.back().point;
    const glm::vec3 p = g.wraps.size() > 1 ? g.wraps[g.wraps.size() - 2].point : g.anchor;
    // While reeling in, a corner closer than 1.2 m is dropped, so the character isn't drawn onto
    // it.
    if (g.reel > 0.0f && glm::length(s - rope) < 1.2f) {
      g.wraps.pop_back();
      continue;
    }
    // The stored normal tells which way the rope bent when it wrapped; a negative product means it
    // now bends the other way. With p at 0, s at (2, 0, 0) and the rope at (3, -1, 0) the normal
    // is (0, 0, -2). Swung to (3, 1, 0) the cross product is (0, 0, 2), the product -4, and the
    // wrap goes.
    if (glm::dot(glm::cross(s - p, rope - s), g.wraps.back().normal) >= 0.0f) break;
    g.wraps.pop_back();
  }
  if (g.wraps.size() >= kMaxGrappleWraps) return;
  const glm::vec3 last = g.wraps.empty() ? g.anchor : g.wraps.back().point;
  const glm::vec3 d = rope - last;
  const float e = glm::length(d);
  if (e < 0.5f) return;
  const glm::vec3 u = d / e;
  // Starts 5 cm off the last point, to clear the surface it lies on, and ends 25 cm short of the
  // rope point. At a distance of 2 m it covers 0.05 to 1.75. The 0.5 m check above keeps its
  // length positive.
  const PhysicsWorld::RayHit hit = world.Raycast(last + 0.05f * u, u, e - 0.3f, NullEntity);
  if (!hit.hit || hit.distance < 0.1f) return;
  if (hit.entity != NullEntity && world.IsDynamic(hit.entity)) return;  // never around moving objects
  // Held 4 cm off the surface, so that later rays from this point don't start inside it.
  const glm::vec3 wrap = hit.point + 0.04f * hit.normal;
  const glm::vec3 n = glm::cross(wrap - last, rope - wrap);
  // A nearly straight rope gives no usable normal, and without one the unwrap test above couldn't
  // tell the sides apart.
  if (glm::length(n) >= 0.0001f) g.wraps.push_back({wrap, n});
}

// The rope's part of the velocity; returns the correction that pulls the character back in.
glm::vec3 ApplyRope(PhysicsWorld& world, PhysicsWorld::Impl& w, glm::vec3& desired, glm::vec3& base) {
  GrappleState& g = w.grapple;
  // Saved even for a fixed anchor, so drawing interpolates from the last step's place to this
  // one's.
  g.previousAnchor = g.anchor;
  if (g.entity != NullEntity) {
    const PhysicsWorld::BodyRecord* r = w.RecordOf(g.entity);
    // The rope lets go when the body it hangs on was removed or disabled; both velocities are left
    // as they came in.
    if (!r || !r->inSimulation || !w.ids.Body(r->body)) {
      g.hooked = false;
      return glm::vec3(0.0f);
    }
    glm::vec3 p;
    glm::quat q;
    w.ReadPose(r->body, p, q);
    g.anchor = p + q * g.localAnchor;
  }
  const glm::vec3 rope = w.character->Position() + kUp * kRopeHeight;
  // Must run before the lengths are measured, because it changes the wraps that the path is made
  // of.
  UpdateGrappleWraps(world, w, rope);
  const glm::vec3 last = g.wraps.empty() ? g.anchor : g.wraps.back().point;
  const float dist = glm::length(rope - last);
  const float path = RopePathLength(g);
  if (g.reel > 0.0f) {
    // Reeling starts from the rope in use, not from its slack: with length 20, path 4 and distance
    // 8 it shortens from 12. It stops at the path plus 1 m, here 5.
    g.length = std::max(path + 1.0f, std::min(g.length, path + dist) - g.reel * kFixedStep);
  } else if (g.reel < 0.0f) {
    g.length = std::min(kMaxRope, g.length - g.reel * kFixedStep);
  }
  // What is left for the last stretch, at least 0.5 m. A distance within it means a slack rope,
  // which changes nothing.
  const float free = std::max(0.5f, g.length - path);
  if (dist <= free || dist <= 0.001f) return glm::vec3(0.0f);
  const glm::vec3 u = (rope - last) / dist;
  glm::vec3 v = desired + base;
  // Takes away only the speed outward along the rope; swinging and moving inward stay. With u =
  // (1, 0, 0), (3, 0, 4) becomes (0, 0, 4).
  v -= std::max(0.0f, glm::dot(v, u)) * u;
  // Guarantees an inward speed of at least the reel speed: with a reel of 5, a speed of 0 along u
  // becomes -5, while -7 stays.
  if (g.reel > 0.0f && glm::dot(v, u) > -g.reel) v -= (glm::dot(v, u) + g.reel) * u;
  // Closes half of the overstretch in one step, so 0.2 m too far is pulled in by 0.1 m, at no more
  // than 30 m/s.
  const glm::vec3 correction = -std::min(kMaxRopePull, (dist - free) * 0.5f / kFixedStep) * u;
  base = correction + v;
  // All of the velocity is now in `base`; the caller adds the two, so keeping `desired` would
  // count it twice.
  desired = glm::vec3(0.0f);
  return correction;
}

}  // namespace

// ---- the fixed step ----

void StepCharacter(PhysicsWorld& world, PhysicsWorld::Impl& w, PhysicsWorld::CharacterInput& input) {
  // Needs an existing character. The velocity is built in layers and later ones win: ground or
  // air, requests, rope, flying, move-to. `input` is changed, as a jump is used up here.
  CharacterVirtual& c = *w.character;
  const glm::vec3 g = w.gravity;
  const float dt = kFixedStep;

  c.UpdateGroundVelocity();
  const glm::vec3 cur = c.LinearVelocity();
  const glm::vec3 vert = glm::dot(cur, kUp) * kUp;
  const glm::vec3 h = cur - vert;
  const glm::vec3 ground = CapLength(c.GroundVelocity(), kMaxGroundSpeed);
  const bool onGround = c.Ground() == CharacterVirtual::GroundState::OnGround;

  glm::vec3 base;
  // Just after a jump the character may still count as on the ground while rising. Comparing with
  // the ground's own upward speed keeps that jump from being cancelled, even on a rising platform.
  if (onGround && vert.y - ground.y < 0.1f) {
    base = ground;
    if (input.jumpRequest) base += input.jumpSpeed * kUp;
    input.jumpRequest = false;
  } else {
    base = vert;  // a jump asked for in the air waits for the ground
  }
  base += g * dt;

  const glm::vec3 wanted = Finite(input.desiredVelocity) ? input.desiredVelocity : glm::vec3(0.0f);
  glm::vec3 desired = wanted;
  // In the air only a fifteenth of the gap to the wanted velocity is closed per step: from 0
  // towards 6 m/s the first step gives 0.4.
  if (!onGround) desired = h + (desired - h) / 15.0f;
  // When neither case holds, the flag stays as it is, so the swing carries on after the rope is
  // released, until the character lands.
  if (w.grapple.hooked) {
    w.keepMomentum = true;
  } else if (onGround) {
    w.keepMomentum = false;
  }
  // With kept momentum the horizontal speed stays whole and the input only nudges it: a wanted 6
  // m/s adds 0.08 per step.
  if (w.keepMomentum && !onGround) desired = wanted / 75.0f + h;

  if (w.velocitySet) {
    desired = base = glm::vec3(0.0f);
    w.velocitySet = false;
  }
  if (glm::dot(w.requestedVelocity, w.requestedVelocity) > 1e-12f) {
    base += w.requestedVelocity;
    w.requestedVelocity = glm::vec3(0.0f);
    w.keepMomentum = true;
  }

  glm::vec3 correction(0.0f);
  // Comes after the requests, so an impulse can't carry the character out past the end of the
  // rope.
  if (w.grapple.hooked) correction = ApplyRope(world, w, desired, base);

  if (input.flyMode) {
    // Flying closes a twelfth of the gap per step on all axes, the vertical included, and discards
    // what was worked out above.
    base = cur + (wanted - cur) / 12.0f;
    desired = correction = glm::vec3(0.0f);
    w.keepMomentum = false;
  }
  if (input.moveTo && Finite(input.moveToPoint)) {
    // Close to the point, distance over dt lands exactly on it in one step; farther away the speed
    // is capped. Coming after flying, it wins when both are set.
    base = CapLength((input.moveToPoint - c.Position()) / dt, kMaxMoveToSpeed);
    desired = correction = glm::vec3(0.0f);
    w.keepMomentum = false;
  }
  const bool free = input.flyMode || input.moveTo;
  c.SetLinearVelocity(HeldToSpeed(desired + base, kMaxCharacterSpeed));

  CharacterVirtual::ExtendedSettings extended;
  // Otherwise the step down to the floor would work against flying, move-to or the pull of the
  // rope.
  if (free || glm::dot(correction, correction) > 1e-12f) extended.stickToFloorStepDown = glm::vec3(0.0f);
  c.ExtendedUpdate(dt, free ? glm::vec3(0.0f) : g, extended, w.CharacterFilter());
  // The pull back is meant to correct the position only; left in, it would build up as momentum
  // from step to step.
  if (glm::dot(correction, correction) > 0.0f) c.SetLinearVelocity(c.LinearVelocity() - correction);

  w.previousCharacterPosition = w.currentCharacterPosition;
  w.currentCharacterPosition = c.Position();
  // These three follow the move, since they use the new position and the contacts this move found.
  PlaceInnerBody(w);
  RecordTouched(w);
  UpdateSensorOverlap(w);
}

}  // namespace qs
