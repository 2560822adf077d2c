// The physics world's private state on Bullet: the soft-rigid dynamics world, the body identifier
// table, the body records and maps, the contact listener's raw lists and the per-frame event
// lists. Only the physics folder includes this; everyone else goes through PhysicsWorld.h.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <btBulletDynamicsCommon.h>
#include <BulletSoftBody/btSoftBodyRigidBodyCollisionConfiguration.h>
#include <BulletSoftBody/btSoftRigidDynamicsWorld.h>

#include "physics/CharacterVirtual.h"
#include "physics/ColliderShapes.h"
#include "physics/Joints.h"
#include "physics/PhysicsLayers.h"
#include "physics/PhysicsWorld.h"
#include "physics/SoftBodies.h"
#include "physics/VehicleConstraint.h"

namespace qs {

class Scene;

inline constexpr uint32_t kMaxBodies = 65536;
inline constexpr float kFixedStep = 1.0f / 60.0f;

inline glm::vec3 ToGlm(const btVector3& v) { return glm::vec3(v.x(), v.y(), v.z()); }
inline btVector3 ToBt(glm::vec3 v) { return btVector3(v.x, v.y, v.z); }
inline glm::quat ToGlm(const btQuaternion& q) { return glm::quat(q.w(), q.x(), q.y(), q.z()); }
inline btQuaternion ToBt(glm::quat q) { return btQuaternion(q.x, q.y, q.z, q.w); }

// Identifiers of the bodies in the world: the slot index in the low 23 bits and a sequence in the
// high 8 bits, so an identifier of a destroyed body never names its slot's next body.
class BodyIdTable {
 public:
  BodyIdTable() { Touch(); }
  struct Slot {
    std::unique_ptr<btRigidBody> body;  // null for a free slot
    std::unique_ptr<BodyShape> shape;
    ObjectLayer layer = kLayerStatic;
    bool sensor = false;
    uint8_t sequence = 0;
    glm::vec3 linearBefore{0.0f};  // velocities at the start of the step, for impact strength
    glm::vec3 angularBefore{0.0f};
    // The entity's record when the body is an entity's (records never move in their map), so the
    // per-step passes walk this dense table instead of the map.
    Entity entity = NullEntity;
    PhysicsWorld::BodyRecord* record = nullptr;
    // A dynamic body's mass and inertia while it is made kinematic for a remote peer.
    float dynamicMass = 0.0f;
    glm::vec3 dynamicInertia{0.0f};
  };

  // Takes the body and its shape; the invalid identifier when kMaxBodies bodies exist.
  BodyId Add(std::unique_ptr<btRigidBody> body, std::unique_ptr<BodyShape> shape, ObjectLayer layer, bool sensor);
  // Destroys the body (which must be out of the world); nothing for an unknown identifier.
  void Remove(BodyId id);
  // The slot of a live body, or null.
  Slot* Find(BodyId id);
  const Slot* Find(BodyId id) const;
  btRigidBody* Body(BodyId id) const {
    const Slot* s = Find(id);
    return s ? s->body.get() : nullptr;
  }
  size_t Size() const { return m_live; }
  std::vector<Slot>& Slots() { return m_slots; }
  // Moves on whenever a body comes or goes, and with Touch when an entity's record or the player
  // changes, to a value no table of any world has had, so a PhysicsWorld::MotionHint outlives no
  // change.
  uint64_t Epoch() const { return m_epoch; }
  void Touch();

 private:
  uint64_t m_epoch = 0;
  std::vector<Slot> m_slots;
  std::vector<uint32_t> m_free;
  size_t m_live = 0;
};

// Raw contact records, kept by body identifier until the step's drain names their entities.
struct RawSensorRecord {
  BodyId sensor = kInvalidBody;
  BodyId other = kInvalidBody;
  bool entered = false;
};
struct RawImpact {
  BodyId a = kInvalidBody;
  BodyId b = kInvalidBody;
  glm::vec3 point{0.0f};
  float impulse = 0.0f;
};
struct RawContactPair {
  BodyId a = kInvalidBody;
  BodyId b = kInvalidBody;
};

// The contact listener: contacts added and removed come from a scan of the contact manifolds
// after every step (Bullet has no per-contact callbacks worth their globals).
struct SensorListener {
  BodyId ignoredBody = kInvalidBody;  // the character's inner body: raises no trigger records
  std::mutex mutex;                   // guards everything below
  std::vector<RawSensorRecord> sensors;
  std::vector<RawImpact> impacts;
  std::atomic<bool> pairRecording{false};
  std::vector<RawContactPair> pairs;
  std::map<uint64_t, int32_t> sensorCounts;  // sensor id << 32 | other id -> touching sub-shape pairs

  // Body pairs touching after the last step (low id << 32 | high id) with their manifold counts.
  struct Touch {
    uint64_t key;
    int32_t count;  // during the scan: the manifold's index, for a stable order
    const btPersistentManifold* manifold;  // the first manifold of the pair in this step
  };
  std::vector<Touch> touching;
  std::vector<Touch> scratch;
  // The keys of the manifolds with contacts, in the dispatcher's order, at the last scan.
  std::vector<uint64_t> order;
  std::vector<uint64_t> orderScratch;
};

// A fluid's hold on a floating body, written by the fluid coupling and read by the step.
struct FluidContact {
  float surfaceHeight = 0.0f;
  glm::vec3 flow{0.0f};
  float buoyancy = 1.0f;
  uint64_t stamp = 0;
  glm::vec3 normal{0.0f, 1.0f, 0.0f};
};

// The grapple's rope: hooked to a world point or a body, with the points it wraps around.
struct GrappleWrap {
  glm::vec3 point{0.0f};
  glm::vec3 normal{0.0f};  // the bend's side, not normalised
};
struct GrappleState {
  bool hooked = false;
  glm::vec3 anchor{0.0f};
  glm::vec3 previousAnchor{0.0f};
  Entity entity = NullEntity;  // the body the hook holds, null for a fixed point
  glm::vec3 localAnchor{0.0f};
  float length = 1.0f;  // 1..500 m
  float reel = 0.0f;    // m/s: above 0 reels in, below 0 pays out
  std::vector<GrappleWrap> wraps;  // rope order from the anchor, at most 16
};
inline constexpr size_t kMaxGrappleWraps = 16;

struct PhysicsWorld::Impl {
  Impl();
  ~Impl();

  SensorListener listener;
  std::unique_ptr<btSoftBodyRigidBodyCollisionConfiguration> collisionConfig;
  std::unique_ptr<btCollisionDispatcher> dispatcher;
  std::unique_ptr<btDbvtBroadphase> broadphase;
  std::unique_ptr<btSequentialImpulseConstraintSolver> solver;
  std::unique_ptr<btSoftRigidDynamicsWorld> system;  // null until the first reset
  // The level's joints, made afresh with every system (and gone before it).
  std::unique_ptr<Joints> joints;
  // The level's cloth (and hair), made afresh with every system (and gone before it).
  std::unique_ptr<SoftBodies> softBodies;
  std::unique_ptr<btOverlapFilterCallback> pairFilter;  // group and mask, then the joints' pairs
  BodyIdTable ids;

  // The player's character, its inner body (in the identifier table, no entity) and its state.
  std::unique_ptr<btCapsuleShape> standingCapsule;  // made once, shared by every character
  std::unique_ptr<btCapsuleShape> crouchingCapsule;
  std::unique_ptr<CharacterVirtual> character;
  BodyId innerBody = kInvalidBody;
  bool crouched = false;
  bool seated = false;
  bool keepMomentum = false;
  bool velocitySet = false;
  glm::vec3 requestedVelocity{0.0f};
  Entity player = NullEntity;
  GrappleState grapple;
  struct LodView {
    float tanHalfFovY = 0.0f;
    float orthoHalfHeight = 0.0f;
    bool enabled = true;
  } lodView;  // for the soft bodies' levels of detail

  std::unordered_map<Entity, BodyRecord> bodies;
  size_t followedBodies = 0;  // records of the kinematic and trigger kinds, which follow entities
  std::unordered_map<BodyId, Entity> bodyEntities;
  std::unordered_map<BodyId, int32_t> characterSensors;
  std::vector<SensorEvent> sensorEvents;
  std::vector<Impact> impacts;
  std::vector<ContactPair> contactPairs;
  std::unordered_set<Entity> touchedByPlayer;

  float accumulator = 0.0f;
  glm::vec3 previousCharacterPosition{0.0f};
  glm::vec3 currentCharacterPosition{0.0f};
  glm::vec3 gravity{0.0f, -9.81f, 0.0f};
  uint64_t stepCount = 0;
  // A jump asked for in a frame that ran no fixed step, kept for the next frame's steps.
  bool pendingJump = false;
  std::function<void()>* resetHook = nullptr;
  std::unordered_map<Entity, FluidContact> fluidContacts;

  std::shared_ptr<compute::System> computeSystem;
  std::shared_ptr<compute::Queue> computeQueue;
  BufferHandleFn bufferHandle = nullptr;
  FailureTextFn failureText = nullptr;

  // Vehicles (VehicleRecords.h); the wheel tester is made with the first wheeled vehicle.
  std::vector<std::unique_ptr<VehicleRecord>> vehicles;
  std::vector<std::unique_ptr<HorseRecord>> horses;
  std::vector<std::unique_ptr<FlyerRecord>> flyers;
  std::shared_ptr<const VehicleCollisionTester> vehicleTester;

  // The carried object.
  Entity held = NullEntity;
  glm::vec3 lastHoldPoint{0.0f};
  glm::vec3 holdVelocity{0.0f};
  float holdGathered = 0.0f;
  glm::quat heldRelative{1.0f, 0.0f, 0.0f, 0.0f};
  bool nothingHeldLastFrame = true;

  // Destroys the character and its inner body; harmless without one.
  void ReleaseCharacter();
  // The character's body filter: its inner body and the held object's body.
  CharacterVirtual::Filter CharacterFilter() const;

  // Makes a new system after dropping everything of the old one.
  void Reset();
  // Removes and destroys every body and empties the maps and the sensor state.
  void Clear();
  // Takes the entity's vehicles out of the system and forgets them (every one for null).
  void RemoveVehicles(Entity entity);

  // Makes one body and its records, not yet in the simulation; {id, made}.
  std::pair<BodyId, bool> CreateBody(Scene& scene, Entity entity, bool animated);
  // Puts a body into the simulation with its layer's group and mask, activated.
  void AddToSimulation(BodyId id);
  void RemoveFromSimulation(BodyId id);

  Entity EntityOf(BodyId id) const {
    auto it = bodyEntities.find(id);
    return it == bodyEntities.end() ? NullEntity : it->second;
  }
  const BodyRecord* RecordOf(Entity e) const {
    auto it = bodies.find(e);
    return it == bodies.end() ? nullptr : &it->second;
  }
  // The pose of the body's entity origin (the library's body sits at the centre of mass).
  void ReadPose(BodyId id, glm::vec3& position, glm::quat& rotation) const;
  // The body's world transform for an entity origin pose.
  btTransform BodyTransform(BodyId id, glm::vec3 position, glm::quat rotation) const;

  // Records contacts added and removed since the last scan; once after every step.
  void ScanContacts();
  // Turns the raw records into the entity-level lists; once a frame after the steps.
  void DrainEvents();
};

// One fixed step of the player's character: its velocity from the input, the ground, the requests
// and the grapple rope, the move, the touched bodies and the sensors it is in.
void StepCharacter(PhysicsWorld& world, PhysicsWorld::Impl& w, PhysicsWorld::CharacterInput& input);

// True when every component is a finite number.
inline bool Finite(glm::vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
inline bool Finite(glm::quat q) { return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w); }

// A kinematic body wakes what it touches while it is awake, so it sleeps whenever it did not move
// in a step (with no velocity left to push with) and is woken when it moves.
inline void MarkKinematicMoved(btRigidBody& body, bool moved) {
  if (moved) {
    body.activate(true);
  } else if (body.getActivationState() != ISLAND_SLEEPING) {
    body.setLinearVelocity(btVector3(0, 0, 0));
    body.setAngularVelocity(btVector3(0, 0, 0));
    body.setInterpolationWorldTransform(body.getWorldTransform());
    body.forceActivationState(ISLAND_SLEEPING);
  }
}

// Bullet's damping factor that gives the same decay per fixed step as v *= 1 - c dt.
float BulletDamping(float perSecond);

}  // namespace qs
