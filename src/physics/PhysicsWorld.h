// The rigid-body world of the running level on Bullet: bodies made from the level's components,
// fixed 1/60 s steps with interpolated entity poses, contact events (triggers, impacts, contact
// pairs), queries and the held object. Bullet lives in the private Impl (PhysicsWorldImpl.h), so
// this header stays light.
//
// Use: Build(scene) when a level starts; Step(dt, scene, input) once a frame; then the Take...
// lists. AddEntity / RemoveEntity / SetBodyEnabled for entities that come and go.
// The player moves as a virtual character (CharacterVirtual.h) inside the steps, and the grapple's
// rope holds it. The level's qs::Joint components become constraints (Joints.h): made at the
// build and once a frame when their bodies exist, checked for breaks after every fixed step. Values from scripts or the network that are not finite are ignored, never written
// into the world. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "scene/Registry.h"

class btRigidBody;
class btSoftRigidDynamicsWorld;

namespace qs::compute {
class System;
class Queue;
}  // namespace qs::compute

namespace qs {

class Scene;
class Ocean;
enum class Lock2D : uint8_t;
struct FluidCollider;

// A body's identifier in the physics world; kInvalidBody names none.
using BodyId = uint32_t;
inline constexpr BodyId kInvalidBody = 0xFFFFFFFFu;

class PhysicsWorld {
 public:
  // One entity's body: its identifier, the resolved kind and the pose snapshot of the last two
  // fixed steps that the interpolation blends (entity origin, not centre of mass).
  struct BodyRecord {
    BodyId body = kInvalidBody;
    uint32_t kind = 0;  // a BodyKind value: static, dynamic, kinematic or trigger
    bool inSimulation = true;
    bool snapshotValid = false;
    glm::vec3 previousPosition{0.0f};
    glm::vec3 currentPosition{0.0f};
    glm::quat previousRotation{1.0f, 0.0f, 0.0f, 0.0f};
    glm::quat currentRotation{1.0f, 0.0f, 0.0f, 0.0f};
    bool remote = false;
  };

  // The player character's request for one frame; the frame starts it with all fields zero and
  // jumpSpeed 5.5, the player controller fills it, the step consumes the jump request.
  struct CharacterInput {
    glm::vec3 desiredVelocity{0.0f};  // world space, m/s
    bool jumpRequest = false;
    bool flyMode = false;  // no gravity: the velocity is followed in all three axes
    float jumpSpeed = 5.5f;  // m/s added upwards by a jump
    bool moveTo = false;  // drive the character to moveToPoint in this step
    glm::vec3 moveToPoint{0.0f};
  };

  // A body entered or left a sensor.
  struct SensorEvent {
    Entity sensor = NullEntity;
    Entity other = NullEntity;
    bool entered = false;
  };

  // A hard contact; either entity is null when its body has no entity.
  struct Impact {
    Entity a = NullEntity;
    Entity b = NullEntity;
    glm::vec3 point{0.0f};  // world space
    float impulse = 0.0f;  // N s
  };

  // Two dynamic bodies that touched while pair recording was on.
  struct ContactPair {
    Entity a = NullEntity;
    Entity b = NullEntity;
  };

  // Timings and soft-body counts of the last Step.
  struct Stats {
    float step_ms = 0.0f;
    float cloth_ms = 0.0f;
    float hair_ms = 0.0f;
    float hair_write_ms = 0.0f;
    int32_t cloths = 0, cloth_full = 0, cloth_reduced = 0, cloth_frozen = 0;
    int32_t hairs = 0, hair_full = 0, hair_reduced = 0, hair_frozen = 0;
  };

  // The level ocean's surface as buoyancy samples it at (x, z); unset functions mean no ocean.
  struct OceanSurface {
    bool enabled = false;
    std::function<float(float x, float z)> heightAt;
    std::function<glm::vec3(float x, float z)> normalAt;
    std::function<glm::vec3(float x, float z)> velocityAt;
  };

  // A vehicle's state for scripts, the HUD and the rider pose.
  struct VehicleInfo {
    bool present = false;
    float speed = 0.0f;  // m/s along its forward axis (a plane in the air: its whole speed)
    float rpm = 0.0f;
    int32_t gear = 0;
    int32_t gears = 0;  // forward gears
    bool manual = false;
    int32_t wheelsOnGround = 0;
    int32_t wheels = 0;
    float steerAngle = 0.0f;  // radians: the wheel steered furthest, negative to the right
    bool airborne = false;
    float throttle = 0.0f;
    float fuel = -1.0f;  // -1 unlimited
    bool stalled = false;
  };
  // The driving records (VehicleRecords.h).
  struct VehicleRecord;
  struct HorseRecord;
  struct FlyerRecord;

  struct RayHit {
    Entity entity = NullEntity;
    glm::vec3 point{0.0f};
    glm::vec3 normal{0.0f};
    float distance = 0.0f;  // metres from the origin
    bool hit = false;
  };

  // The GPU hair compute's callbacks: a compute buffer's native GPU buffer (null for none), and
  // the text of the first GPU failure (null when none happened).
  using BufferHandleFn = void* (*)(const void* buffer);
  using FailureTextFn = const char* (*)();

  PhysicsWorld();
  // Calls resetHook when set (the ragdolls let go first), then frees the world.
  ~PhysicsWorld();
  PhysicsWorld(const PhysicsWorld&) = delete;
  PhysicsWorld& operator=(const PhysicsWorld&) = delete;

  float defaultBuoyancy = 1.6f;  // buoyancy of a body without its own factor
  std::function<void()> resetHook;  // set by qs::Ragdolls::Attach; runs before every reset
  std::unordered_map<Entity, float> buoyancy;  // per-entity buoyancy factors set by scripts
  OceanSurface oceanSurface;  // sampled by the ocean buoyancy while enabled
  Stats stats;  // filled by every Step

  // Written by the frame loop before each step.
  glm::vec3 holdPoint{0.0f};  // where the carried object is held
  glm::quat viewRotation{1.0f, 0.0f, 0.0f, 0.0f};  // yaw-only rotation of the view (glm's w first)
  glm::vec3 viewPosition{0.0f};  // the camera position (soft-body levels of detail measure from it)
  Ocean* ocean = nullptr;  // the level's ocean, or null

  // Hands the GPU compute system, its queue and the two callbacks to the soft bodies; four nulls
  // detach them (at shut-down, before the compute system stops). Kept for every later build.
  void SetComputeSystem(std::shared_ptr<compute::System> system, std::shared_ptr<compute::Queue> queue,
                        BufferHandleFn bufferHandle, FailureTextFn failureText);

  // Replaces the world with a new one holding the level's bodies (gravity from the level's
  // settings) and logs "Physics: %zu bodies, %zu vehicles". A collider that can't be made logs
  // "Collider for '%s' failed: %s", a body beyond the capacity "Out of physics bodies"; either
  // entity simply gets no body.
  void Build(Scene& scene);

  // Gives the entity a body after the build (spawned, cloned, a piece); true when it has one
  // afterwards, false when it has no body component, is a template or its body can't be made.
  bool AddEntity(Scene& scene, Entity entity);
  // Destroys the entity's body and forgets it; nothing for an entity without one.
  void RemoveEntity(Entity entity);
  // Takes the body out of the simulation (kept, not destroyed) or puts it back; nothing without a
  // body or when it already is so.
  void SetBodyEnabled(Entity entity, bool enabled);

  // Advances the world in fixed 1/60 s steps (dt clamped to 0.4 s, at most
  // max(4, ceil(60 dt) + 1) steps), fills the event lists and writes the dynamic bodies'
  // interpolated poses into their entities' transforms. Nothing moves before the first Build.
  void Step(float dt, Scene& scene, CharacterInput& input);

  // Fixed steps taken since the last build.
  uint64_t StepCount() const;
  // How far the time left over lies towards the next step: accumulator x 60 clamped to 0..1.
  float InterpolationAlpha() const;
  // Number of entities with a body.
  size_t BodyCount() const;
  // The Bullet world (null before the first build); for the ragdolls and soft bodies.
  ::btSoftRigidDynamicsWorld* System() const;
  // Names a body made outside the build (a ragdoll part) with its entity, for rays and events.
  void RegisterBody(BodyId body, Entity entity);
  // Forgets such a name; nothing for an unknown identifier.
  void UnregisterBody(BodyId body);

  // The character's state; false without a character.
  bool IsSeated() const;
  bool IsOnGround() const;
  bool IsGrappling() const;
  // The character position, interpolated between the last two fixed steps; zero without one.
  glm::vec3 CharacterPosition() const;
  // The character's velocity; zero without a character.
  glm::vec3 CharacterVelocity() const;
  // Seats the character (frozen, its inner body touching nothing) or lets it stand up again.
  void SetSeated(bool seated);
  // The next step's velocity becomes exactly v (input, gravity and ground ignored once).
  void SetCharacterVelocity(glm::vec3 v);
  // Adds v on top of the next step's velocity.
  void AddCharacterVelocity(glm::vec3 v);
  // Creates the player's standing character at its feet' position, replacing any earlier one;
  // nothing before the first Build (there is no world to stand in) or at a non-finite position.
  void CreateCharacter(glm::vec3 position, Entity player);
  // Releases the character and clears the seated and grapple state; harmless without one.
  void RemoveCharacter();
  // Moves the character there with zero velocity and no interpolation; releases the grapple.
  void TeleportCharacter(glm::vec3 position);
  // Swaps to the crouching or standing capsule when the new one fits; returns the state in force
  // (unchanged without a character).
  bool SetCrouching(bool crouch);
  // The camera for the soft bodies' level-of-detail choice.
  void SetLodView(float tanHalfFovY, float orthoHalfHeight, bool enabled);

  // Hooks the rope at the point (on the entity's body when it has one, else fixed in the world)
  // with that length (at least 1 m); nothing holds without a character.
  void AttachGrapple(glm::vec3 point, float length, Entity entity);
  void ReleaseGrapple();
  float GrappleLength() const;
  // Rope length clamped to 1..500 m.
  void SetGrappleLength(float length);
  // Reel speed in m/s: above 0 reels in, below 0 pays out.
  void SetGrappleReel(float speed);
  // The interpolated anchor, then the wrap points in rope order; empty when not hooked.
  std::vector<glm::vec3> GrappleRopePoints() const;

  // The first solid body along the ray, skipping the character, sensors and `exclude`;
  // hit false when nothing is hit, the length is not above 0 or the ray is not finite.
  RayHit Raycast(glm::vec3 origin, glm::vec3 direction, float length, Entity exclude) const;
  // The body's velocity (the character's for the player entity); zero without one.
  glm::vec3 GetVelocity(Entity entity) const;
  // The body's angular velocity in rad/s; zero without a body (the player has none).
  glm::vec3 GetSpin(Entity entity) const;
  // The world bounds of the body's shape; false, outputs untouched, without a body.
  bool GetBounds(Entity entity, glm::vec3& min, glm::vec3& max) const;
  // True when the entity's body is of the dynamic kind.
  bool IsDynamic(Entity entity) const;
  // What DynamicMotion found of an entity's body; it holds until a body comes or goes, one
  // changes its kind or the player changes, in any world.
  struct MotionHint {
    uint64_t epoch = 0;  // 0: nothing found yet
    // Where the body keeps its velocities: x, y, z of the linear one, and kAngularAt floats on the
    // angular one's; null without a body.
    const float* velocities = nullptr;
    Entity entity = NullEntity;
    bool dynamic = false;
    bool player = false;  // the player's velocity is its character's, not its body's
    static constexpr int kAngularAt = 4;
    // The body's velocities where it keeps them, zeros without a body.
    void Read(glm::vec3& velocity, glm::vec3& spin) const {
      const float* v = velocities;
      velocity = v ? glm::vec3(v[0], v[1], v[2]) : glm::vec3(0.0f);
      spin = v ? glm::vec3(v[kAngularAt], v[kAngularAt + 1], v[kAngularAt + 2]) : glm::vec3(0.0f);
    }
  };
  // IsDynamic, and when true GetVelocity and GetSpin into the two; the look-up is done only when
  // the hint no longer holds.
  bool DynamicMotion(Entity entity, MotionHint& hint, glm::vec3& velocity, glm::vec3& spin) const;
  // The epoch hints are held to now; ask once for a pass over many.
  uint64_t MotionEpoch() const;
  // DynamicMotion without a call, for a hint that holds at that epoch: `dynamic` and, when it is
  // set, the velocities. False when the hint does not hold, for DynamicMotion to answer.
  static bool HintedMotion(const MotionHint& hint, Entity entity, uint64_t epoch, bool& dynamic, glm::vec3& velocity,
                           glm::vec3& spin) {
    if (hint.epoch != epoch || hint.entity != entity || hint.player) return false;
    dynamic = hint.dynamic;
    if (dynamic) hint.Read(velocity, spin);
    return true;
  }
  // Starts loading a hinted body's velocities, for a pass over many.
  static void PrefetchMotion(const MotionHint& hint) {
    if (!hint.velocities) return;
    __builtin_prefetch(hint.velocities);
    __builtin_prefetch(hint.velocities + MotionHint::kAngularAt + 2);  // the line of the spin's end
  }
  // Sets a dynamic body's velocity (the player's: the next step's velocity); others untouched.
  void SetVelocity(Entity entity, glm::vec3 velocity);
  // Sets a dynamic body's angular velocity; others untouched.
  void SetSpin(Entity entity, glm::vec3 spin);
  // Adds an impulse (N s) at a dynamic body's centre of mass (the player's: impulse / 80 kg).
  void AddImpulse(Entity entity, glm::vec3 impulse);
  // Locks a body to a plane or the ground plane (kept on the component for later bodies).
  void SetLock2D(Scene& scene, Entity entity, Lock2D mode);
  // Makes a dynamic body kinematic for a remote peer; nothing for other bodies.
  void MakeKinematic(Entity entity);
  // Makes a body made kinematic by MakeKinematic dynamic again; nothing for others.
  void RestoreDynamic(Entity entity);
  // Makes the vehicle of an entity whose body exists: a constraint on its wheels for cars,
  // motorbikes and tracked vehicles, a driving record for horses, planes and rockets. Warns and
  // makes nothing without a dynamic body or with too few wheels.
  void CreateVehicle(Scene& scene, Entity entity);
  // Removes the entity's vehicle records; the null entity removes every one.
  void RemoveVehicle(Entity entity);
  // The number of wheeled and tracked vehicles (horses and flyers have no constraint).
  size_t VehicleCount() const;
  // The vehicle's state; present false for an entity without a vehicle.
  VehicleInfo GetVehicleInfo(Entity entity) const;
  // Takes the entity's wheeled vehicle out of the simulation or puts it back.
  void SetVehicleActive(Entity entity, bool active);
  // Re-applies the entity's joint's `enabled` and motor and wakes its bodies; nothing when the
  // joint isn't made.
  void ApplyJoint(Scene& scene, Entity entity);
  // Breaks the entity's joint (a rope link takes its reach joints along) and lists it for
  // TakeBrokenJoints; false without a joint or when it is broken already.
  bool BreakJoint(Scene& scene, Entity entity);

  // The frame's event lists; each call empties its list.
  std::vector<SensorEvent> TakeSensorEvents();
  std::vector<Entity> TakeBrokenJoints();  // joints broken by a step or BreakJoint, in order
  std::vector<Impact> TakeImpacts();  // the newest 4096 at most
  std::vector<ContactPair> TakeContactPairs();  // 4096 at most
  std::vector<Entity> TakeTouchedByPlayer();
  // Switches contact-pair recording and returns the previous state; switching off drops the
  // pending pairs and touched entities and returns false. Any thread.
  bool SetOwnershipTracking(bool on);

  // True when the world holds a body for the entity.
  bool HasBody(Entity entity) const;
  // Moves the entity's body at once (a dynamic body also stops) and drops its interpolation;
  // nothing without a body.
  void SetBodyTransform(Entity entity, glm::vec3 position, glm::quat rotation);

  // Starts carrying the entity's body towards holdPoint; false unless it is dynamic and in the
  // simulation.
  bool Grab(Entity entity);
  // Lets the carried body go with that velocity; harmless when nothing is carried.
  void Drop(glm::vec3 velocity);
  // The carried entity, null when none (the step drops it beyond 4 m or when its body goes).
  Entity HeldEntity() const;

  // ---- the fluid coupling (FluidBodies.cpp) ----
  // Pushes a dynamic body in the simulation by a fluid's impulse and angular impulse, at most 1 m/s
  // beyond its closing speed against `flow`; a floating body is only pushed down and not turned.
  // Nothing for the player, a body of another kind, or values that are not finite.
  void ApplyFluidForces(Entity entity, glm::vec3 impulse, glm::vec3 angularImpulse, glm::vec3 flow);
  // Writes (blending a fresh one) the fluid contact record the step floats the body by; nothing
  // for a body that is not dynamic and in the simulation, has no volume or no finite mass.
  void CoupleFluidTilt(Entity entity, float height, glm::vec3 flow, float density, glm::vec3 normal);
  // Appends the moving bodies' leaf shapes and the player's capsule overlapping the world box as
  // collider records, nearest the box's centre first.
  void FluidColliders(glm::vec3 lo, glm::vec3 hi, std::vector<FluidCollider>& out) const;
  // A hash of the static bodies overlapping the box (their identifiers, shapes and poses), from
  // the broad phase alone; equal while none of them changes.
  uint64_t StaticGeometryStamp(glm::vec3 lo, glm::vec3 hi) const;
  // Appends the world triangles (three vertices each, outward wound) of the static bodies in the box.
  void FluidTriangles(glm::vec3 lo, glm::vec3 hi, std::vector<glm::vec3>& out) const;

  struct Impl;
  // The private state (PhysicsWorldImpl.h), for the physics folder's own files and tests.
  Impl& Internals() { return *m_impl; }
  const Impl& Internals() const { return *m_impl; }

 private:
  std::unique_ptr<Impl> m_impl;
};

// The move intent the player controller makes and the physics step consumes.
using MoveIntent = PhysicsWorld::CharacterInput;

}  // namespace qs
