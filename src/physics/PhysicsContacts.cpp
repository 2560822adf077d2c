// Contact events: after every step a scan of the contact manifolds finds the body pairs that
// started or stopped touching; those become trigger enters and leaves (counted per pair, so a
// body touching several parts of a trigger enters once), impacts with their strength, and the
// dynamic pairs the network asks for. Once a frame the raw records get their entities.
#include <algorithm>

#include <glm/glm.hpp>
#include <cmath>

#include "physics/PhysicsWorldImpl.h"

namespace qs {

namespace {

constexpr float kImpactThreshold = 10.0f;  // N s
constexpr float kImmovableMass = 1e9f;
constexpr size_t kMaxImpacts = 4096;
constexpr size_t kMaxContactPairs = 4096;

uint64_t SensorKey(BodyId sensor, BodyId other) { return (static_cast<uint64_t>(sensor) << 32) | other; }

bool IsDynamic(const btRigidBody& body) { return !body.isStaticOrKinematicObject() && body.getInvMass() > 0.0f; }

struct BodyMotion {
  glm::vec3 linear{0.0f};
  glm::vec3 angular{0.0f};
  glm::vec3 com{0.0f};
  float mass = kImmovableMass;
};

// Velocities as they were when the contact began: a dynamic body's from before the step (the
// solver has already answered the contact by now), a kinematic body's from its move this step.
BodyMotion MotionOf(const BodyIdTable::Slot* slot) {
  BodyMotion m;
  if (!slot) return m;
  const btRigidBody& body = *slot->body;
  m.com = ToGlm(body.getWorldTransform().getOrigin());
  if (IsDynamic(body)) {
    m.linear = slot->linearBefore;
    m.angular = slot->angularBefore;
    m.mass = 1.0f / body.getInvMass();
  } else if (body.isKinematicObject()) {
    m.linear = ToGlm(body.getLinearVelocity());
    m.angular = ToGlm(body.getAngularVelocity());
  }
  return m;
}

void ContactAdded(PhysicsWorld::Impl& w, const btPersistentManifold& manifold) {
  SensorListener& l = w.listener;
  const BodyId a = static_cast<BodyId>(manifold.getBody0()->getUserIndex());
  const BodyId b = static_cast<BodyId>(manifold.getBody1()->getUserIndex());
  const BodyIdTable::Slot* sa = w.ids.Find(a);
  const BodyIdTable::Slot* sb = w.ids.Find(b);
  const bool sensorA = sa && sa->sensor, sensorB = sb && sb->sensor;
  if (sensorA || sensorB) {
    const BodyId sensor = sensorA ? a : b, other = sensorA ? b : a;
    if (other == l.ignoredBody || (sensorA && sensorB)) return;
    // A trigger at rest (a scripted zone lying on the floor) reports only bodies that can move;
    // a moving one sweeping over a static wall still sees it.
    const BodyIdTable::Slot* so = sensorA ? sb : sa;
    const btRigidBody& zone = *(sensorA ? sa : sb)->body;
    const bool zoneMoving = zone.getLinearVelocity().length2() > 1e-8f || zone.getAngularVelocity().length2() > 1e-8f;
    if (so && so->body->isStaticObject() && !zoneMoving) return;
    std::lock_guard<std::mutex> lock(l.mutex);
    int32_t& count = l.sensorCounts[SensorKey(sensor, other)];
    if (count++ == 0) l.sensors.push_back({sensor, other, true});
    return;
  }
  if (l.pairRecording.load() && sa && sb && IsDynamic(*sa->body) && IsDynamic(*sb->body)) {
    std::lock_guard<std::mutex> lock(l.mutex);
    l.pairs.push_back({a, b});
  }
  if (manifold.getNumContacts() == 0) return;
  const btManifoldPoint& point = manifold.getContactPoint(0);
  const glm::vec3 p = ToGlm(point.getPositionWorldOnA());
  const BodyMotion ma = MotionOf(sa), mb = MotionOf(sb);
  const glm::vec3 va = ma.linear + glm::cross(ma.angular, p - ma.com);
  const glm::vec3 vb = mb.linear + glm::cross(mb.angular, p - mb.com);
  const float speed = std::abs(glm::dot(va - vb, ToGlm(point.m_normalWorldOnB)));
  const float reduced = (ma.mass >= kImmovableMass && mb.mass >= kImmovableMass)
                            ? 0.0f
                            : ma.mass * mb.mass / (ma.mass + mb.mass);
  const float impulse = speed * reduced;
  if (impulse >= kImpactThreshold) {
    std::lock_guard<std::mutex> lock(l.mutex);
    l.impacts.push_back({a, b, p, impulse});
  }
}

void ContactRemoved(SensorListener& l, BodyId a, BodyId b) {
  std::lock_guard<std::mutex> lock(l.mutex);
  for (const uint64_t key : {SensorKey(a, b), SensorKey(b, a)}) {
    auto it = l.sensorCounts.find(key);
    if (it == l.sensorCounts.end()) continue;
    if (--it->second <= 0) {
      l.sensors.push_back({static_cast<BodyId>(key >> 32), static_cast<BodyId>(key & 0xFFFFFFFFu), false});
      l.sensorCounts.erase(it);
    }
  }
}

}  // namespace

void PhysicsWorld::Impl::ScanContacts() {
  // Bullet keeps its manifolds in place from step to step (new ones are appended, a freed one takes
  // the last one's place), so a world at rest repeats the sequence of pairs and needs no sort.
  auto keyOf = [](const btPersistentManifold* m) {
    const BodyId a = static_cast<BodyId>(m->getBody0()->getUserIndex());
    const BodyId b = static_cast<BodyId>(m->getBody1()->getUserIndex());
    return (static_cast<uint64_t>(std::min(a, b)) << 32) | std::max(a, b);
  };
  std::vector<uint64_t>& keys = listener.orderScratch;
  keys.clear();
  const int count = dispatcher->getNumManifolds();
  for (int i = 0; i < count; ++i) {
    const btPersistentManifold* m = dispatcher->getManifoldByIndexInternal(i);
    if (m->getNumContacts() != 0) keys.push_back(keyOf(m));
  }
  if (keys == listener.order) return;  // the same pairs as many times: nothing began or ended
  std::swap(listener.order, keys);

  std::vector<SensorListener::Touch>& now = listener.scratch;
  now.clear();
  for (int i = 0; i < count; ++i) {
    const btPersistentManifold* m = dispatcher->getManifoldByIndexInternal(i);
    if (m->getNumContacts() != 0) now.push_back({keyOf(m), i, m});
  }
  std::sort(now.begin(), now.end(),
            [](const auto& x, const auto& y) { return x.key < y.key || (x.key == y.key && x.count < y.count); });
  size_t kept = 0;
  for (size_t i = 0; i < now.size(); ++i) {
    if (kept > 0 && now[kept - 1].key == now[i].key) {
      ++now[kept - 1].count;
    } else {
      now[kept] = now[i];
      now[kept++].count = 1;
    }
  }
  now.resize(kept);

  const std::vector<SensorListener::Touch>& before = listener.touching;
  auto removed = [&](uint64_t key, int32_t times) {
    for (int32_t k = 0; k < times; ++k) {
      ContactRemoved(listener, static_cast<BodyId>(key >> 32), static_cast<BodyId>(key & 0xFFFFFFFFu));
    }
  };
  size_t i = 0, j = 0;
  while (i < before.size() || j < now.size()) {
    if (j == now.size() || (i < before.size() && before[i].key < now[j].key)) {
      removed(before[i].key, before[i].count);
      ++i;
    } else if (i == before.size() || now[j].key < before[i].key) {
      for (int32_t k = 0; k < now[j].count; ++k) ContactAdded(*this, *now[j].manifold);
      ++j;
    } else {
      const int32_t change = now[j].count - before[i].count;
      for (int32_t k = 0; k < change; ++k) ContactAdded(*this, *now[j].manifold);
      if (change < 0) removed(now[j].key, -change);
      ++i;
      ++j;
    }
  }
  std::swap(listener.touching, listener.scratch);
}

void PhysicsWorld::Impl::DrainEvents() {
  std::lock_guard<std::mutex> lock(listener.mutex);
  for (const RawSensorRecord& r : listener.sensors) {
    const Entity sensor = EntityOf(r.sensor), other = EntityOf(r.other);
    if (sensor != NullEntity && other != NullEntity) sensorEvents.push_back({sensor, other, r.entered});
  }
  listener.sensors.clear();
  for (const RawImpact& r : listener.impacts) impacts.push_back({EntityOf(r.a), EntityOf(r.b), r.point, r.impulse});
  listener.impacts.clear();
  if (impacts.size() > kMaxImpacts) impacts.erase(impacts.begin(), impacts.end() - kMaxImpacts);
  for (const RawContactPair& r : listener.pairs) {
    const Entity a = EntityOf(r.a), b = EntityOf(r.b);
    if (a != NullEntity && b != NullEntity && contactPairs.size() < kMaxContactPairs) contactPairs.push_back({a, b});
  }
  listener.pairs.clear();
}

std::vector<PhysicsWorld::SensorEvent> PhysicsWorld::TakeSensorEvents() {
  return std::exchange(m_impl->sensorEvents, {});
}

std::vector<Entity> PhysicsWorld::TakeBrokenJoints() {
  return m_impl->joints ? m_impl->joints->TakeBroken() : std::vector<Entity>{};
}

std::vector<PhysicsWorld::Impact> PhysicsWorld::TakeImpacts() { return std::exchange(m_impl->impacts, {}); }

std::vector<PhysicsWorld::ContactPair> PhysicsWorld::TakeContactPairs() {
  return std::exchange(m_impl->contactPairs, {});
}

std::vector<Entity> PhysicsWorld::TakeTouchedByPlayer() {
  std::vector<Entity> out(m_impl->touchedByPlayer.begin(), m_impl->touchedByPlayer.end());
  m_impl->touchedByPlayer.clear();
  return out;
}

bool PhysicsWorld::SetOwnershipTracking(bool on) {
  const bool previous = m_impl->listener.pairRecording.exchange(on);
  if (on) return previous;
  m_impl->contactPairs.clear();
  m_impl->touchedByPlayer.clear();
  std::lock_guard<std::mutex> lock(m_impl->listener.mutex);
  m_impl->listener.pairs.clear();
  return false;
}

}  // namespace qs
