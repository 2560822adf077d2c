// The world's construction, reset and clear on Bullet, the body identifier table and the small
// accessors. Bodies are made in PhysicsBodies.cpp, the step is PhysicsStep.cpp, the contact events
// PhysicsContacts.cpp, queries and body control PhysicsQueries.cpp, the character and the grapple
// PhysicsCharacter.cpp.
#include "physics/PhysicsWorld.h"

#include <algorithm>
#include <atomic>

#include <glm/glm.hpp>
#include <cmath>
#include <mutex>

#include <BulletCollision/CollisionDispatch/btInternalEdgeUtility.h>

#include "app/core/Log.h"
#include "physics/BodyMotionRules.h"
#include "physics/BounceSolver.h"
#include "physics/PhysicsWorldImpl.h"
#include "physics/VehicleRecords.h"

namespace qs {

namespace {

// Friction combines as the geometric mean and restitution as the larger of the two, the rules
// the level's materials were tuned with (Bullet multiplies both by default).
btScalar CombineFriction(const btCollisionObject* a, const btCollisionObject* b) {
  return std::sqrt(a->getFriction() * b->getFriction());
}
btScalar CombineRestitution(const btCollisionObject* a, const btCollisionObject* b) {
  return CombinedRestitution(*a, *b);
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

// The broad phase's pair test: the layers' groups and masks, then the pairs a joint keeps apart.
class JointPairFilter : public btOverlapFilterCallback {
 public:
  explicit JointPairFilter(const PhysicsWorld::Impl& world) : m_world(world) {}
  bool needBroadphaseCollision(btBroadphaseProxy* p0, btBroadphaseProxy* p1) const override {
    if ((p0->m_collisionFilterGroup & p1->m_collisionFilterMask) == 0 ||
        (p1->m_collisionFilterGroup & p0->m_collisionFilterMask) == 0) {
      return false;
    }
    if (!m_world.joints) return true;
    const auto* a = static_cast<const btCollisionObject*>(p0->m_clientObject);
    const auto* b = static_cast<const btCollisionObject*>(p1->m_clientObject);
    if (!a || !b) return true;
    return !m_world.joints->IgnoresContact(static_cast<BodyId>(a->getUserIndex()), static_cast<BodyId>(b->getUserIndex()));
  }

 private:
  const PhysicsWorld::Impl& m_world;
};

constexpr uint32_t kIndexBits = 23;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;

}  // namespace

float BulletDamping(float perSecond) {
  const float perStep = std::max(0.0f, 1.0f - perSecond * kFixedStep);
  return std::clamp(1.0f - std::pow(perStep, 1.0f / kFixedStep), 0.0f, 1.0f);
}

// ---- body identifiers ----

void BodyIdTable::Touch() {
  static std::atomic<uint64_t> last{0};
  m_epoch = last.fetch_add(1, std::memory_order_relaxed) + 1;
}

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
  Touch();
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
  Touch();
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
  solver = std::make_unique<BounceSolver>();
}

PhysicsWorld::Impl::~Impl() {
  Clear();
  softBodies.reset();
  joints.reset();
  system.reset();
}

void PhysicsWorld::Impl::Reset() {
  if (resetHook && *resetHook) (*resetHook)();
  Clear();
  softBodies.reset();
  joints.reset();
  system.reset();
  // A fresh dispatcher, broad phase and solver too, so nothing of the last level (pair caches,
  // manifold pools, warm starts) reaches the next one and equal levels step alike.
  dispatcher = std::make_unique<btCollisionDispatcher>(collisionConfig.get());
  broadphase = std::make_unique<btDbvtBroadphase>();
  solver = std::make_unique<BounceSolver>();
  system = std::make_unique<CappedDynamicsWorld>(dispatcher.get(), broadphase.get(), solver.get(),
                                                 collisionConfig.get(), nullptr);
  // Polyhedra against mesh triangles by face clipping: a crate landing flat on a mesh floor gets
  // its four corners at once instead of tipping over the first one.
  system->getDispatchInfo().m_enableSatConvex = true;
  btContactSolverInfo& info = system->getSolverInfo();
  info.m_restitutionVelocityThreshold = 1.0f;  // slower approaches don't bounce
  system->setGravity(btVector3(0.0f, -9.81f, 0.0f));
  system->getWorldInfo().m_gravity = btVector3(0.0f, -9.81f, 0.0f);
  pairFilter = std::make_unique<JointPairFilter>(*this);
  system->getPairCache()->setOverlapFilterCallback(pairFilter.get());
  joints = std::make_unique<Joints>(
      *system,
      [this](Entity e) {
        auto it = bodies.find(e);
        return it != bodies.end() && it->second.inSimulation ? it->second.body : kInvalidBody;
      },
      [this](BodyId id) { return ids.Body(id); });
  softBodies = std::make_unique<SoftBodies>(*system, kLayerMoving, [this]() { return kMaxBodies - ids.Size(); });
  softBodies->SetComputeSystem(computeSystem, computeQueue, bufferHandle, failureText);
  accumulator = 0.0f;
}

void PhysicsWorld::Impl::Clear() {
  if (joints) joints->Clear();  // constraints go before the bodies they hold
  if (softBodies) softBodies->Clear();
  RemoveVehicles(NullEntity);
  ReleaseCharacter();
  if (system) {
    for (auto& [entity, record] : bodies) {
      if (record.inSimulation) RemoveFromSimulation(record.body);
      ids.Remove(record.body);
    }
  }
  bodies.clear();
  ids.Touch();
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

void PhysicsWorld::SetComputeSystem(std::shared_ptr<compute::System> system, std::shared_ptr<compute::Queue> queue,
                                    BufferHandleFn bufferHandle, FailureTextFn failureText) {
  m_impl->computeSystem = system;
  m_impl->computeQueue = queue;
  m_impl->bufferHandle = bufferHandle;
  m_impl->failureText = failureText;
  if (m_impl->softBodies) m_impl->softBodies->SetComputeSystem(system, queue, bufferHandle, failureText);
}

uint64_t PhysicsWorld::StepCount() const { return m_impl->stepCount; }

float PhysicsWorld::InterpolationAlpha() const {
  return std::clamp(m_impl->accumulator * 60.0f, 0.0f, 1.0f);
}

size_t PhysicsWorld::BodyCount() const { return m_impl->bodies.size(); }

btSoftRigidDynamicsWorld* PhysicsWorld::System() const { return m_impl->system.get(); }

void PhysicsWorld::RegisterBody(BodyId body, Entity entity) { m_impl->bodyEntities[body] = entity; }

void PhysicsWorld::UnregisterBody(BodyId body) { m_impl->bodyEntities.erase(body); }

Entity PhysicsWorld::HeldEntity() const { return m_impl->held; }

}  // namespace qs
