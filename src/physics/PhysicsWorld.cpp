// The world's construction, reset and clear on Bullet, the body identifier table, and the small
// queries and controls. Bodies are made in PhysicsBodies.cpp, the step is PhysicsStep.cpp and the
// contact events PhysicsContacts.cpp.
#include "physics/PhysicsWorld.h"

#include <algorithm>

#include <glm/glm.hpp>
#include <cmath>
#include <mutex>

#include <BulletCollision/CollisionDispatch/btInternalEdgeUtility.h>

#include "app/Log.h"
#include "physics/PhysicsWorldImpl.h"

namespace qs {

namespace {

// Friction combines as the geometric mean and restitution as the larger of the two, the rules
// the level's materials were tuned with (Bullet multiplies both by default).
btScalar CombineFriction(const btCollisionObject* a, const btCollisionObject* b) {
  return std::sqrt(a->getFriction() * b->getFriction());
}
btScalar CombineRestitution(const btCollisionObject* a, const btCollisionObject* b) {
  return std::max(a->getRestitution(), b->getRestitution());
}

// Contacts with a mesh body (flagged for this callback) take the face normal on inner edges, so
// bodies slide over a mesh floor as over one plane.
bool AdjustMeshContact(btManifoldPoint& cp, const btCollisionObjectWrapper* a, int partA, int indexA,
                       const btCollisionObjectWrapper* b, int partB, int indexB) {
  btAdjustInternalEdgeContacts(cp, b, a, partB, indexB);
  btAdjustInternalEdgeContacts(cp, a, b, partA, indexA);
  return true;
}

void InstallCallbacksOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    gCalculateCombinedFrictionCallback = &CombineFriction;
    gCalculateCombinedRestitutionCallback = &CombineRestitution;
    gContactAddedCallback = &AdjustMeshContact;
  });
}

constexpr uint32_t kIndexBits = 23;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;

}  // namespace

float BulletDamping(float perSecond) {
  const float perStep = std::max(0.0f, 1.0f - perSecond * kFixedStep);
  return std::clamp(1.0f - std::pow(perStep, 1.0f / kFixedStep), 0.0f, 1.0f);
}

// ---- body identifiers ----

BodyId BodyIdTable::Add(std::unique_ptr<btRigidBody> body, std::unique_ptr<BodyShape> shape,
                        ObjectLayer layer, bool sensor) {
  if (m_live >= kMaxBodies) return kInvalidBody;
  uint32_t index;
  if (!m_free.empty()) {
    index = m_free.back();
    m_free.pop_back();
  } else {
    index = static_cast<uint32_t>(m_slots.size());
    m_slots.emplace_back();
  }
  Slot& s = m_slots[index];
  s.body = std::move(body);
  s.shape = std::move(shape);
  s.layer = layer;
  s.sensor = sensor;
  s.linearBefore = s.angularBefore = glm::vec3(0.0f);
  s.entity = NullEntity;
  s.record = nullptr;
  ++m_live;
  const BodyId id = index | (static_cast<uint32_t>(s.sequence) << kIndexBits);
  s.body->setUserIndex(static_cast<int>(id));
  return id;
}

void BodyIdTable::Remove(BodyId id) {
  Slot* s = Find(id);
  if (!s) return;
  s->body.reset();
  s->shape.reset();
  s->record = nullptr;
  s->entity = NullEntity;
  s->sequence = static_cast<uint8_t>(s->sequence + 1);
  m_free.push_back(id & kIndexMask);
  --m_live;
}

BodyIdTable::Slot* BodyIdTable::Find(BodyId id) {
  if (id == kInvalidBody) return nullptr;
  const uint32_t index = id & kIndexMask;
  if (index >= m_slots.size()) return nullptr;
  Slot& s = m_slots[index];
  return (s.body && s.sequence == (id >> kIndexBits)) ? &s : nullptr;
}

const BodyIdTable::Slot* BodyIdTable::Find(BodyId id) const {
  return const_cast<BodyIdTable*>(this)->Find(id);
}

// ---- Impl ----

PhysicsWorld::Impl::Impl() {
  InstallCallbacksOnce();
  // Bullet steps on this thread; it needs no temporary allocator or job system of ours.
  collisionConfig = std::make_unique<btSoftBodyRigidBodyCollisionConfiguration>();
  dispatcher = std::make_unique<btCollisionDispatcher>(collisionConfig.get());
  broadphase = std::make_unique<btDbvtBroadphase>();
  solver = std::make_unique<btSequentialImpulseConstraintSolver>();
}

PhysicsWorld::Impl::~Impl() {
  Clear();
  system.reset();
}

void PhysicsWorld::Impl::Reset() {
  if (resetHook && *resetHook) (*resetHook)();
  Clear();
  system.reset();
  // A fresh dispatcher, broad phase and solver too, so nothing of the last level (pair caches,
  // manifold pools, warm starts) reaches the next one and equal levels step alike.
  dispatcher = std::make_unique<btCollisionDispatcher>(collisionConfig.get());
  broadphase = std::make_unique<btDbvtBroadphase>();
  solver = std::make_unique<btSequentialImpulseConstraintSolver>();
  system = std::make_unique<btSoftRigidDynamicsWorld>(dispatcher.get(), broadphase.get(), solver.get(),
                                                      collisionConfig.get(), nullptr);
  // Polyhedra against mesh triangles by face clipping: a crate landing flat on a mesh floor gets
  // its four corners at once instead of tipping over the first one.
  system->getDispatchInfo().m_enableSatConvex = true;
  btContactSolverInfo& info = system->getSolverInfo();
  info.m_restitutionVelocityThreshold = 1.0f;  // slower approaches don't bounce
  system->setGravity(btVector3(0.0f, -9.81f, 0.0f));
  system->getWorldInfo().m_gravity = btVector3(0.0f, -9.81f, 0.0f);
  accumulator = 0.0f;
}

void PhysicsWorld::Impl::Clear() {
  hasCharacter = false;
  player = NullEntity;
  listener.ignoredBody = kInvalidBody;
  if (system) {
    for (auto& [entity, record] : bodies) {
      if (record.inSimulation) RemoveFromSimulation(record.body);
      ids.Remove(record.body);
    }
  }
  bodies.clear();
  followedBodies = 0;
  bodyEntities.clear();
  characterSensors.clear();
  sensorEvents.clear();
  std::lock_guard<std::mutex> lock(listener.mutex);
  listener.sensorCounts.clear();
  listener.sensors.clear();
  listener.touching.clear();
}

void PhysicsWorld::Impl::AddToSimulation(BodyId id) {
  BodyIdTable::Slot* s = ids.Find(id);
  if (!s || !system) return;
  system->addRigidBody(s->body.get(), CollisionGroupOf(s->layer), CollisionMaskOf(s->layer));
  if (!s->body->isStaticObject()) s->body->activate(true);  // an awake static body keeps pairs awake
}

void PhysicsWorld::Impl::RemoveFromSimulation(BodyId id) {
  btRigidBody* body = ids.Body(id);
  if (body && system) system->removeRigidBody(body);
}

void PhysicsWorld::Impl::ReadPose(BodyId id, glm::vec3& position, glm::quat& rotation) const {
  const BodyIdTable::Slot* s = ids.Find(id);
  if (!s) return;
  const btTransform& t = s->body->getWorldTransform();
  rotation = ToGlm(t.getRotation());
  position = ToGlm(t.getOrigin()) - rotation * s->shape->centerOfMass;
}

btTransform PhysicsWorld::Impl::BodyTransform(BodyId id, glm::vec3 position, glm::quat rotation) const {
  const BodyIdTable::Slot* s = ids.Find(id);
  const glm::vec3 com = s ? s->shape->centerOfMass : glm::vec3(0.0f);
  return btTransform(ToBt(rotation), ToBt(position + rotation * com));
}

// ---- the world ----

PhysicsWorld::PhysicsWorld() : m_impl(std::make_unique<Impl>()) { m_impl->resetHook = &resetHook; }

PhysicsWorld::~PhysicsWorld() {
  if (resetHook) resetHook();
  m_impl->Clear();
  buoyancy.clear();
  m_impl.reset();
}

void PhysicsWorld::SetComputeSystem(void* system, void* queue, BufferHandleFn bufferHandle,
                                    FailureTextFn failureText) {
  m_impl->computeSystem = system;
  m_impl->computeQueue = queue;
  m_impl->bufferHandle = bufferHandle;
  m_impl->failureText = failureText;
}

uint64_t PhysicsWorld::StepCount() const { return m_impl->stepCount; }

float PhysicsWorld::InterpolationAlpha() const {
  return std::clamp(m_impl->accumulator * 60.0f, 0.0f, 1.0f);
}

size_t PhysicsWorld::BodyCount() const { return m_impl->bodies.size(); }

btSoftRigidDynamicsWorld* PhysicsWorld::System() const { return m_impl->system.get(); }

void PhysicsWorld::RegisterBody(BodyId body, Entity entity) { m_impl->bodyEntities[body] = entity; }

void PhysicsWorld::UnregisterBody(BodyId body) { m_impl->bodyEntities.erase(body); }

// ---- the character, a moving point for now ----

bool PhysicsWorld::IsSeated() const { return false; }
bool PhysicsWorld::IsOnGround() const { return false; }
bool PhysicsWorld::IsGrappling() const { return false; }

glm::vec3 PhysicsWorld::CharacterPosition() const {
  const Impl& w = *m_impl;
  if (!w.hasCharacter) return glm::vec3(0.0f);
  const float alpha = InterpolationAlpha();
  return w.previousCharacterPosition + (w.currentCharacterPosition - w.previousCharacterPosition) * alpha;
}

glm::vec3 PhysicsWorld::CharacterVelocity() const {
  return m_impl->hasCharacter ? m_impl->characterVelocity : glm::vec3(0.0f);
}

void PhysicsWorld::CreateCharacter(glm::vec3 position, Entity player) {
  Impl& w = *m_impl;
  w.hasCharacter = true;
  w.player = player;
  w.crouched = false;
  w.previousCharacterPosition = w.currentCharacterPosition = position;
  w.characterVelocity = glm::vec3(0.0f);
}

void PhysicsWorld::RemoveCharacter() {
  Impl& w = *m_impl;
  w.hasCharacter = false;
  w.player = NullEntity;
  w.crouched = false;
  w.characterVelocity = glm::vec3(0.0f);
}

void PhysicsWorld::TeleportCharacter(glm::vec3 position) {
  Impl& w = *m_impl;
  if (!w.hasCharacter) return;
  w.previousCharacterPosition = w.currentCharacterPosition = position;
  w.characterVelocity = glm::vec3(0.0f);
}

bool PhysicsWorld::SetCrouching(bool crouch) {
  Impl& w = *m_impl;
  if (w.hasCharacter) w.crouched = crouch;  // a point always fits
  return w.crouched;
}

void PhysicsWorld::SetLodView(float tanHalfFovY, float orthoHalfHeight, bool enabled) {}

// ---- queries and control ----

namespace {

// The closest solid body: sensors and the two skipped bodies are passed over, no layer is.
struct SolidRayCallback : btCollisionWorld::ClosestRayResultCallback {
  SolidRayCallback(const btVector3& from, const btVector3& to, const btCollisionObject* skipA,
                   const btCollisionObject* skipB)
      : ClosestRayResultCallback(from, to), m_skipA(skipA), m_skipB(skipB) {}
  bool needsCollision(btBroadphaseProxy* proxy) const override {
    const auto* object = static_cast<const btCollisionObject*>(proxy->m_clientObject);
    if (object == m_skipA || object == m_skipB) return false;
    return (object->getCollisionFlags() & btCollisionObject::CF_NO_CONTACT_RESPONSE) == 0;
  }
  const btCollisionObject* m_skipA;
  const btCollisionObject* m_skipB;
};

}  // namespace

PhysicsWorld::RayHit PhysicsWorld::Raycast(glm::vec3 origin, glm::vec3 direction, float length,
                                           Entity exclude) const {
  const Impl& w = *m_impl;
  RayHit hit;
  if (!w.system || glm::length(direction) <= 0.0f) return hit;
  const glm::vec3 ray = glm::normalize(direction) * length;
  const BodyRecord* excluded = exclude != NullEntity ? w.RecordOf(exclude) : nullptr;
  SolidRayCallback cb(ToBt(origin), ToBt(origin + ray), w.ids.Body(w.listener.ignoredBody),
                      excluded ? w.ids.Body(excluded->body) : nullptr);
  w.system->rayTest(cb.m_rayFromWorld, cb.m_rayToWorld, cb);
  if (!cb.hasHit()) return hit;
  const float f = cb.m_closestHitFraction;
  hit.entity = w.EntityOf(static_cast<BodyId>(cb.m_collisionObject->getUserIndex()));
  hit.point = origin + f * ray;
  hit.normal = glm::normalize(ToGlm(cb.m_hitNormalWorld));
  hit.distance = length * f;
  hit.hit = true;
  return hit;
}

bool PhysicsWorld::HasBody(Entity entity) const { return m_impl->bodies.count(entity) != 0; }

void PhysicsWorld::SetBodyTransform(Entity entity, glm::vec3 position, glm::quat rotation) {
  Impl& w = *m_impl;
  auto it = w.bodies.find(entity);
  if (it == w.bodies.end()) return;
  BodyRecord& r = it->second;
  r.snapshotValid = false;
  btRigidBody* body = w.ids.Body(r.body);
  if (!body) return;
  const btTransform t = w.BodyTransform(r.body, position, rotation);
  body->setWorldTransform(t);
  body->setInterpolationWorldTransform(t);
  if (r.kind == static_cast<uint32_t>(BodyKind::Dynamic)) {
    body->setLinearVelocity(btVector3(0, 0, 0));
    body->setAngularVelocity(btVector3(0, 0, 0));
  }
  if (w.system && r.inSimulation) w.system->updateSingleAabb(body);
  body->activate(true);
}

bool PhysicsWorld::Grab(Entity entity) {
  Impl& w = *m_impl;
  const BodyRecord* r = w.RecordOf(entity);
  if (!r || r->kind != static_cast<uint32_t>(BodyKind::Dynamic) || !r->inSimulation) return false;
  btRigidBody* body = w.ids.Body(r->body);
  if (!body) return false;
  w.held = entity;
  const glm::quat q = ToGlm(body->getWorldTransform().getRotation());
  const float n = glm::dot(viewRotation, viewRotation);
  const glm::quat inverseView = n > 0.0f ? glm::conjugate(viewRotation) / n : glm::quat(1, 0, 0, 0);
  w.heldRelative = glm::normalize(inverseView * q);
  body->activate(true);
  return true;
}

void PhysicsWorld::Drop(glm::vec3 velocity) {
  Impl& w = *m_impl;
  if (const BodyRecord* r = w.held != NullEntity ? w.RecordOf(w.held) : nullptr) {
    if (btRigidBody* body = w.ids.Body(r->body)) {
      body->setLinearVelocity(ToBt(velocity));
      body->activate(true);
    }
  }
  w.held = NullEntity;
}

Entity PhysicsWorld::HeldEntity() const { return m_impl->held; }

}  // namespace qs
