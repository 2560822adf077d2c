// The virtual character's move: sweeps of its capsule that stop a padding short of each surface and
// slide the rest along it, walkable ground taking the weight (no creeping down a ramp), steep
// ground acting as a wall for horizontal motion and a slide for falling; then the ground probe,
// floor sticking, stair walking with its forward test, and the pushes on dynamic bodies.
#include "physics/CharacterVirtual.h"

#include <algorithm>
#include <cmath>

#include <glm/glm.hpp>

#include <btBulletDynamicsCommon.h>

#include "physics/PhysicsLayers.h"

namespace qs {

namespace {

const glm::vec3 kUp(0.0f, 1.0f, 0.0f);

glm::vec3 G(const btVector3& v) { return glm::vec3(v.x(), v.y(), v.z()); }
btVector3 B(glm::vec3 v) { return btVector3(v.x, v.y, v.z); }

bool Passes(const btCollisionObject* object, int16_t group, const CharacterVirtual::Filter& filter) {
  if (object == filter.skipA || object == filter.skipB) return false;
  if (object->getCollisionFlags() & btCollisionObject::CF_NO_CONTACT_RESPONSE) return false;  // sensors
  static const int mask = CollisionMaskOf(kLayerMoving);
  return (group & mask) != 0;
}

struct SweepCallback : btCollisionWorld::ClosestConvexResultCallback {
  SweepCallback(const btVector3& from, const btVector3& to, const CharacterVirtual::Filter& filter)
      : ClosestConvexResultCallback(from, to), m_filter(filter), m_direction((to - from).normalized()) {}
  bool needsCollision(btBroadphaseProxy* proxy) const override {
    return Passes(static_cast<const btCollisionObject*>(proxy->m_clientObject), proxy->m_collisionFilterGroup,
                  m_filter);
  }
  btScalar addSingleResult(btCollisionWorld::LocalConvexResult& r, bool normalInWorldSpace) override {
    const btVector3 n = normalInWorldSpace ? r.m_hitNormalLocal
                                           : r.m_hitCollisionObject->getWorldTransform().getBasis() * r.m_hitNormalLocal;
    if (n.dot(m_direction) > -1e-4f) return 1.0f;  // moving away from (or along) it: not in the way
    return ClosestConvexResultCallback::addSingleResult(r, normalInWorldSpace);
  }
  const CharacterVirtual::Filter& m_filter;
  btVector3 m_direction;
};

bool IsDynamicBody(const btCollisionObject* object);

// The contacts of a probe object with everything the filter lets through.
struct ContactCallback : btCollisionWorld::ContactResultCallback {
  ContactCallback(const btCollisionObject* probe, const CharacterVirtual::Filter& filter)
      : m_probe(probe), m_filter(filter) {}
  bool needsCollision(btBroadphaseProxy* proxy) const override {
    const auto* object = static_cast<const btCollisionObject*>(proxy->m_clientObject);
    return object != m_probe && Passes(object, proxy->m_collisionFilterGroup, m_filter);
  }
  btScalar addSingleResult(btManifoldPoint& cp, const btCollisionObjectWrapper* a, int, int,
                           const btCollisionObjectWrapper* b, int, int) override {
    CharacterVirtual::Contact c;
    // The normal on B points from B to A; it must point from the obstacle to the probe.
    const bool probeIsA = a->getCollisionObject() == m_probe;
    c.object = probeIsA ? b->getCollisionObject() : a->getCollisionObject();
    c.normal = probeIsA ? G(cp.m_normalWorldOnB) : -G(cp.m_normalWorldOnB);
    c.position = probeIsA ? G(cp.getPositionWorldOnB()) : G(cp.getPositionWorldOnA());
    c.distance = cp.getDistance();
    c.dynamic = IsDynamicBody(c.object);
    if (contacts.size() < 64) contacts.push_back(c);
    return 0.0f;
  }
  const btCollisionObject* m_probe;
  const CharacterVirtual::Filter& m_filter;
  std::vector<CharacterVirtual::Contact> contacts;
};

bool IsDynamicBody(const btCollisionObject* object) {
  const btRigidBody* body = btRigidBody::upcast(object);
  return body && !body->isStaticOrKinematicObject() && body->getInvMass() > 0.0f;
}

glm::vec3 Horizontal(glm::vec3 v) { return glm::vec3(v.x, 0.0f, v.z); }

// The character's own velocity after a surface turned it: the path may climb along the surface,
// but the velocity never gains upward speed from it, or walking over an edge would fling the
// character up once it leaves the edge.
glm::vec3 Unraised(glm::vec3 turned, glm::vec3 before) {
  turned.y = std::min(turned.y, std::max(0.0f, before.y));
  return turned;
}

}  // namespace

CharacterVirtual::CharacterVirtual(const Settings& settings, btCollisionWorld& world, btConvexShape* shape,
                                   float centreHeight, glm::vec3 feet)
    : m_settings(settings),
      m_world(&world),
      m_shape(shape),
      m_centreHeight(centreHeight),
      m_cosMaxSlope(std::cos(glm::radians(settings.maxSlopeDegrees))),
      m_position(feet) {}

bool CharacterVirtual::IsSlopeTooSteep(glm::vec3 normal) const { return glm::dot(normal, kUp) < m_cosMaxSlope; }

namespace {

// The closest hit on one object.
struct ObjectRayCallback : btCollisionWorld::ClosestRayResultCallback {
  ObjectRayCallback(const btVector3& from, const btVector3& to, const btCollisionObject* object)
      : ClosestRayResultCallback(from, to), m_object(object) {
    m_collisionFilterGroup = -1;
    m_collisionFilterMask = -1;
  }
  bool needsCollision(btBroadphaseProxy* proxy) const override { return proxy->m_clientObject == m_object; }
  const btCollisionObject* m_object;
};

}  // namespace

glm::vec3 CharacterVirtual::SurfaceNormal(const btCollisionObject* object, glm::vec3 point, glm::vec3 normal) const {
  // A contact on an edge has a normal between the faces; the face under the contact, just past it,
  // tells a step's edge (flat on top) from a steep slope.
  if (!object || !IsSlopeTooSteep(normal) || normal.y <= 1e-3f) return normal;
  const glm::vec3 nh = glm::normalize(Horizontal(normal));
  const glm::vec3 at = point - nh * 0.01f;
  ObjectRayCallback cb(B(at + kUp * 0.05f), B(at - kUp * 0.05f), object);
  m_world->rayTest(cb.m_rayFromWorld, cb.m_rayToWorld, cb);
  if (!cb.hasHit()) return normal;
  const glm::vec3 face = G(cb.m_hitNormalWorld);
  const float len = glm::length(face);
  return len > 0.0f ? face / len : normal;
}

CharacterVirtual::Hit CharacterVirtual::Sweep(glm::vec3 from, glm::vec3 delta, const Filter& filter) const {
  Hit out;
  const float length = glm::length(delta);
  if (length < 1e-7f) return out;
  const glm::vec3 centre = from + kUp * m_centreHeight;
  const btTransform a(btQuaternion::getIdentity(), B(centre));
  const btTransform b(btQuaternion::getIdentity(), B(centre + delta));
  SweepCallback cb(a.getOrigin(), b.getOrigin(), filter);
  m_world->convexSweepTest(m_shape, a, b, cb, 0.0f);
  if (!cb.hasHit()) return out;
  out.hit = true;
  out.distance = cb.m_closestHitFraction * length;
  out.point = G(cb.m_hitPointWorld);
  out.normal = glm::normalize(G(cb.m_hitNormalWorld));
  out.object = cb.m_hitCollisionObject;
  return out;
}

glm::vec3 CharacterVirtual::Slide(glm::vec3 v, glm::vec3 n, bool climb) const {
  const float ny = n.y;
  if (climb && ny >= m_cosMaxSlope) {
    // Walkable: the ground takes the weight; horizontal motion follows the slope. Into the slope
    // it is projected onto it, so a climb is slower than the flat by the slope's cosine rather
    // than faster; down the slope the feet follow it at the horizontal speed.
    const glm::vec3 h = Horizontal(v);
    const float into = glm::dot(h, n);
    glm::vec3 along = into < 0.0f ? h - n * into : h - kUp * (into / ny);
    if (v.y > 0.0f && glm::dot(v, n) >= 0.0f) along = v;
    return along;
  }
  if (ny > 1e-3f) {
    // Too steep: a wall for walking into it, a slide for falling onto it.
    const glm::vec3 nh = glm::normalize(Horizontal(n));
    glm::vec3 h = Horizontal(v);
    h -= std::min(0.0f, glm::dot(h, nh)) * nh;
    glm::vec3 vertical(0.0f, v.y, 0.0f);
    vertical -= (v.y < 0.0f ? glm::dot(vertical, n) : std::min(0.0f, glm::dot(vertical, n))) * n;
    return h + vertical;
  }
  return v - std::min(0.0f, glm::dot(v, n)) * n;
}

glm::vec3 CharacterVirtual::PushOut(glm::vec3 n, float amount) const {
  // Out along the normal, except that walkable ground lifts straight up and steep ground pushes
  // straight back: a push along a tilted normal would creep down ramps or ratchet up edges.
  if (n.y >= m_cosMaxSlope) return kUp * (amount / n.y);
  if (n.y > 1e-3f) {
    const glm::vec3 nh = Horizontal(n);
    const float len = glm::length(nh);
    return nh * (amount / (len * len));
  }
  return n * amount;
}

glm::vec3 CharacterVirtual::Move(glm::vec3 from, glm::vec3 delta, glm::vec3* velocity, bool record,
                                 const Filter& filter, bool climb) {
  const float padding = m_settings.padding;
  glm::vec3 position = from;
  glm::vec3 left = delta;
  for (int i = 0; i < m_settings.maxConstraintIterations; ++i) {
    const float length = glm::length(left);
    if (length < m_settings.minTimeRemaining * 0.01f) break;
    const glm::vec3 dir = left / length;
    // Look a padding further than the move, so a surface met head-on is kept a padding away. (The
    // ground the character stands on was taken out of the move beforehand; looking further for
    // grazing moves would take an edge ahead for a surface in the way.)
    const Hit hit = Sweep(position, dir * (length + padding), filter);
    const float facing = hit.hit ? -glm::dot(dir, hit.normal) : 0.0f;
    if (!hit.hit || (hit.distance - length) * facing >= padding) {
      position += left;
      break;
    }
    // Up to the surface (or the whole move when it ends short of it), then out to the padding.
    const float moved = std::min(hit.distance, length);
    const float gap = (hit.distance - moved) * facing;
    position += dir * moved + PushOut(hit.normal, padding - gap);
    left = Slide(left - dir * moved, hit.normal, climb);
    if (record) {
      Contact c;
      c.object = hit.object;
      c.position = hit.point;
      c.normal = hit.normal;
      c.distance = padding;
      c.hadCollision = true;
      c.dynamic = IsDynamicBody(hit.object);
      if (velocity) c.pushVelocity = *velocity;
      m_contacts.push_back(c);
    }
    if (velocity) {
      glm::vec3 bodyVelocity(0.0f);
      if (const btRigidBody* body = btRigidBody::upcast(hit.object)) {
        if (!body->isStaticObject()) {
          bodyVelocity = G(body->getVelocityInLocalPoint(B(hit.point) - body->getCenterOfMassPosition()));
        }
      }
      const glm::vec3 relative = *velocity - bodyVelocity;
      if (glm::dot(relative, hit.normal) < 0.0f) *velocity = bodyVelocity + Unraised(Slide(relative, hit.normal), relative);
    }
  }
  return position;
}

float CharacterVirtual::Touching() const { return m_settings.padding * 1.5f + 0.01f; }

void CharacterVirtual::Gather(const Filter& filter, std::vector<Contact>& out) const {
  // One contact test finds the ground the character stands on together with everything it
  // penetrates. The shape goes down a little so that the broad phase (whose boxes grow by the
  // contact threshold) offers the ground a padding below; a surface's true distance is the
  // lowered one plus the drop times its normal's up.
  const float drop = m_settings.padding * 0.5f;
  btCollisionObject probe;
  probe.setCollisionShape(m_shape);
  probe.setWorldTransform(btTransform(btQuaternion::getIdentity(), B(m_position + kUp * (m_centreHeight - drop))));
  ContactCallback cb(&probe, filter);
  cb.m_closestDistanceThreshold = Touching();
  m_world->contactTest(&probe, cb);
  for (Contact& c : cb.contacts) {
    c.distance += drop * c.normal.y;
    if (c.distance <= Touching()) out.push_back(c);
  }
}

void CharacterVirtual::RecoverFromPenetration(const Filter& filter) {
  for (int i = 0; i < m_settings.maxCollisionIterations; ++i) {
    m_nearby.clear();
    Gather(filter, m_nearby);
    const Contact* deepest = nullptr;
    for (const Contact& c : m_nearby) {
      if (!deepest || c.distance < deepest->distance) deepest = &c;
    }
    if (!deepest || deepest->distance >= -m_settings.collisionTolerance) return;
    m_position += deepest->normal * ((-deepest->distance + m_settings.padding) * m_settings.penetrationRecoverySpeed);
  }
}

void CharacterVirtual::Classify() {
  m_ground = GroundState::InAir;
  m_groundObject = nullptr;
  m_groundNormal = glm::vec3(0.0f);
  const float touching = Touching();
  bool steep = false, walkable = false, near = false;
  const Contact* support = nullptr;
  for (const Contact& c : m_contacts) {
    near = true;
    if (c.distance > touching) continue;
    if (glm::dot(c.position - m_position, kUp) >= m_settings.supportHeight) continue;
    if (!IsSlopeTooSteep(SurfaceNormal(c.object, c.position, c.normal))) {
      if (!walkable || c.normal.y > support->normal.y) support = &c;
      walkable = true;
    } else if (!walkable && c.normal.y > 1e-3f) {
      if (!steep) support = &c;
      steep = true;
    }
  }
  if (support) {
    m_groundObject = support->object;
    m_groundNormal = support->normal;
    m_groundPoint = support->position;
  }
  m_ground = walkable ? GroundState::OnGround
                      : steep ? GroundState::OnSteepGround : near ? GroundState::NotSupported : GroundState::InAir;
}

void CharacterVirtual::RefreshGround(const Filter& filter) {
  Gather(filter, m_contacts);
  Classify();
}

void CharacterVirtual::UpdateGroundVelocity() {
  m_groundVelocity = glm::vec3(0.0f);
  const btRigidBody* body = m_groundObject ? btRigidBody::upcast(m_groundObject) : nullptr;
  if (!body || body->isStaticObject() || !IsSupported()) return;
  m_groundVelocity = G(body->getVelocityInLocalPoint(B(m_groundPoint) - body->getCenterOfMassPosition()));
}

void CharacterVirtual::PushBodies(float dt, glm::vec3 gravity) {
  const float limit = m_settings.maxStrength * dt;
  // The character's weight rests on a dynamic body it stands on.
  if (m_ground == GroundState::OnGround && IsDynamicBody(m_groundObject)) {
    btRigidBody* body = btRigidBody::upcast(const_cast<btCollisionObject*>(m_groundObject));
    body->activate(true);
    body->applyImpulse(B(gravity * (m_settings.mass * dt)), B(m_groundPoint) - body->getCenterOfMassPosition());
  }
  for (const Contact& c : m_contacts) {
    if (!c.dynamic || !c.hadCollision) continue;
    btRigidBody* body = btRigidBody::upcast(const_cast<btCollisionObject*>(c.object));
    const glm::vec3 bodyVelocity = G(body->getVelocityInLocalPoint(B(c.position) - body->getCenterOfMassPosition()));
    const float into = -glm::dot(c.pushVelocity - bodyVelocity, c.normal);
    if (into <= 0.0f) continue;
    const float impulse = std::min(m_settings.mass * into, limit);
    body->activate(true);
    body->applyImpulse(B(-c.normal * impulse), B(c.position) - body->getCenterOfMassPosition());
  }
}

void CharacterVirtual::Update(float dt, glm::vec3 gravity, const Filter& filter) {
  m_contacts.clear();
  RecoverFromPenetration(filter);
  // The ground touching the character holds it already: the move starts along it instead of
  // running into it (which also saves sweeps). Only the flattest ground counts: a neighbouring
  // box's rounded edge beside it would tilt the walk upwards. Walls and edges are left for the
  // move to meet, so that stair walking sees them.
  const Contact* ground = nullptr;
  glm::vec3 moveVelocity = m_velocity;
  for (const Contact& c : m_nearby) {
    if (c.distance > Touching() || c.dynamic || IsSlopeTooSteep(c.normal)) continue;
    if (!ground || c.normal.y > ground->normal.y) ground = &c;
  }
  if (ground) {
    glm::vec3 bodyVelocity(0.0f);
    if (const btRigidBody* body = btRigidBody::upcast(ground->object)) {
      if (!body->isStaticObject()) {
        bodyVelocity = G(body->getVelocityInLocalPoint(B(ground->position) - body->getCenterOfMassPosition()));
      }
    }
    const glm::vec3 relative = m_velocity - bodyVelocity;
    if (glm::dot(relative, ground->normal) < 0.0f) {
      const glm::vec3 along = Slide(relative, ground->normal);
      moveVelocity = bodyVelocity + along;
      m_velocity = bodyVelocity + Unraised(along, relative);
    }
  }
  const glm::vec3 start = m_position;
  m_position = Move(m_position, moveVelocity * dt, &m_velocity, true, filter);
  SettleAfterClimb(start.y, filter);
  // The surfaces found before the move, as they lie from where it ended.
  const glm::vec3 moved = m_position - start;
  for (Contact c : m_nearby) {
    c.distance += glm::dot(moved, c.normal);  // moving along the normal is moving away
    if (c.distance <= Touching()) m_contacts.push_back(c);
  }
  Classify();
  PushBodies(dt, gravity);  // the caller's velocity already holds this step's gravity
}

void CharacterVirtual::SettleAfterClimb(float startHeight, const Filter& filter) {
  // A climb over an edge runs along the edge's tangent, which leaves the round of the edge below:
  // the character comes back down onto what it climbed, never lower than it started.
  const float climbed = m_position.y - startHeight;
  if (climbed <= 1e-4f || m_velocity.y > 0.0f) return;
  const float padding = m_settings.padding;
  const Hit floor = Sweep(m_position, -kUp * (climbed + 2.0f * padding), filter);
  if (!floor.hit || IsSlopeTooSteep(floor.normal)) return;
  m_position.y -= std::clamp(floor.distance - padding / floor.normal.y, 0.0f, climbed);
}

bool CharacterVirtual::CanWalkStairs(glm::vec3 horizontalVelocity) const {
  if (!IsSupported() || glm::dot(horizontalVelocity, horizontalVelocity) < 1e-8f) return false;
  const glm::vec3 dir = glm::normalize(horizontalVelocity);
  for (const Contact& c : m_contacts) {
    if (!c.hadCollision || !IsSlopeTooSteep(c.normal) || c.normal.y < -1e-3f) continue;
    const glm::vec3 nh = Horizontal(c.normal);
    if (glm::dot(nh, nh) < 1e-8f) continue;
    if (-glm::dot(glm::normalize(nh), dir) >= 0.258819f) return true;  // cos 75 degrees
  }
  return false;
}

bool CharacterVirtual::WalkStairs(glm::vec3 stepUp, glm::vec3 stepForward, glm::vec3 stepForwardTest,
                                  glm::vec3 stepDownExtra, const Filter& filter) {
  const float padding = m_settings.padding;
  // Up, as far as the ceiling lets it.
  const float upLength = glm::length(stepUp);
  const Hit up = Sweep(m_position, stepUp, filter);
  const float rise = up.hit ? std::max(0.0f, up.distance - padding) : upLength;
  if (rise < padding) return false;
  const glm::vec3 upPosition = m_position + glm::normalize(stepUp) * rise;
  // Forward at that height, without climbing: what still stands in the way is taller than the step.
  std::vector<Contact> saved = std::move(m_contacts);
  m_contacts.clear();
  const glm::vec3 forward = Move(upPosition, stepForward, nullptr, false, filter, false);
  m_contacts = std::move(saved);
  const float forwardLength = glm::length(Horizontal(forward - upPosition));
  if (forwardLength < 1e-4f) return false;
  // Down onto the step. The contact's own normal judges the landing: a block too tall is met by
  // the capsule's round side on its top edge, whose face alone would look like a tread.
  const glm::vec3 down = -kUp * rise + stepDownExtra;
  const Hit floor = Sweep(forward, down + glm::normalize(down) * padding, filter);
  if (!floor.hit || glm::dot(floor.point - forward, kUp) > m_settings.supportHeight) return false;
  // What the feet would stand on lies no higher than the step: a taller block's edge is a wall.
  const float stepHeight = glm::dot(stepUp, kUp) + 1e-3f;
  if (glm::dot(floor.point - m_position, kUp) > stepHeight) return false;
  if (IsSlopeTooSteep(floor.normal)) {
    // The edge of a step looks steep; the floor a little further on tells whether it is a step.
    if (glm::dot(stepForwardTest, stepForwardTest) < 1e-8f) return false;
    const glm::vec3 testFrom = Move(upPosition, stepForwardTest, nullptr, false, filter, false);
    if (glm::length(Horizontal(testFrom - upPosition)) <= forwardLength + 1e-4f) return false;
    const Hit test = Sweep(testFrom, down + glm::normalize(down) * padding, filter);
    if (!test.hit || IsSlopeTooSteep(test.normal) || glm::dot(test.point - m_position, kUp) > stepHeight) return false;
  }
  m_position = forward + glm::normalize(down) * std::max(0.0f, floor.distance - padding);
  return true;
}

bool CharacterVirtual::StickToFloor(glm::vec3 stepDown, const Filter& filter) {
  const float padding = m_settings.padding;
  const float length = glm::length(stepDown);
  if (length < 1e-6f) return false;
  const glm::vec3 dir = stepDown / length;
  // The first floor below, whatever its slope: a stair's nosing carries the feet as far as the
  // next tread does.
  const Hit floor = Sweep(m_position, stepDown + dir * padding, filter);
  if (!floor.hit) return false;
  m_position += dir * std::max(0.0f, floor.distance - padding);
  return true;
}

void CharacterVirtual::ExtendedUpdate(float dt, glm::vec3 gravity, const ExtendedSettings& extended,
                                      const Filter& filter) {
  const glm::vec3 start = m_position;
  const bool wasSupported = IsSupported();
  const glm::vec3 desiredVelocity = m_velocity;
  Update(dt, gravity, filter);

  // Walking off an edge or down a slope: follow the floor instead of hopping off it. Leaving a
  // stair's nosing counts as leaving the ground, and only what the feet did tells whether the
  // character rose (its velocity holds the step's gravity).
  if (wasSupported && !IsSupported() && glm::dot(m_position - start, kUp) <= 1e-6f &&
      glm::dot(extended.stickToFloorStepDown, extended.stickToFloorStepDown) > 0.0f) {
    if (StickToFloor(extended.stickToFloorStepDown, filter)) {
      m_contacts.clear();
      RefreshGround(filter);
    }
  }

  const glm::vec3 wanted = Horizontal(desiredVelocity) * dt;
  if (glm::dot(extended.walkStairsStepUp, extended.walkStairsStepUp) > 0.0f && CanWalkStairs(Horizontal(desiredVelocity))) {
    const float wantedLength = glm::length(wanted);
    const glm::vec3 dir = wanted / wantedLength;
    const float achieved = glm::dot(Horizontal(m_position - start), dir);
    const glm::vec3 stepForward = dir * std::max(extended.walkStairsMinStepForward, wantedLength - achieved);
    const glm::vec3 stepForwardTest = dir * extended.walkStairsStepForwardTest;
    std::vector<Contact> contacts = m_contacts;
    if (WalkStairs(extended.walkStairsStepUp, stepForward, stepForwardTest, extended.walkStairsStepDownExtra,
                   filter)) {
      m_contacts.clear();
      for (const Contact& c : contacts) {
        if (c.dynamic) m_contacts.push_back(c);  // the pushes already happened; keep them touched
      }
      RefreshGround(filter);
    }
  }
}

bool CharacterVirtual::SetShape(btConvexShape* shape, float centreHeight, float maxPenetration,
                                const Filter& filter) {
  btCollisionObject probe;
  probe.setCollisionShape(shape);
  probe.setWorldTransform(btTransform(btQuaternion::getIdentity(), B(m_position + kUp * centreHeight)));
  ContactCallback cb(&probe, filter);
  m_world->contactTest(&probe, cb);
  for (const Contact& c : cb.contacts) {
    if (c.distance < -maxPenetration) return false;
  }
  m_shape = shape;
  m_centreHeight = centreHeight;
  return true;
}

}  // namespace qs
