// The rigid-body world of the running level: bodies, the player's character, queries and the
// per-frame event lists that gameplay, scripts and the network take after each step.
// Everything the physics library needs lives in the private Impl, so this header stays light.
//
// Not built yet: a level gets no bodies (Build says so once), queries find nothing and the event
// lists stay empty. The player's character is a point that follows its requested velocity in fixed
// 1/60 s steps, without gravity or collision, so the player can still move around a level.
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "scene/Registry.h"

namespace qs {

class Scene;
class Ocean;

class PhysicsWorld {
 public:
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

  // Written by the frame loop before each step.
  glm::vec3 holdPoint{0.0f};  // where the carried object is held
  glm::quat viewRotation{1.0f, 0.0f, 0.0f, 0.0f};  // yaw-only rotation of the view (glm's w first)
  glm::vec3 viewPosition{0.0f};  // the camera position (soft-body levels of detail measure from it)
  Ocean* ocean = nullptr;  // the level's ocean, or null

  // Hands the GPU compute system, its queue and the two callbacks to the soft bodies; four nulls
  // detach them (at shut-down, before the compute system stops). Kept for every later build.
  void SetComputeSystem(void* system, void* queue, BufferHandleFn bufferHandle, FailureTextFn failureText);

  // Makes the bodies, vehicles, soft bodies and joints of a loaded level and logs their counts.
  // Not built yet: logs "Physics: not built yet; the level has no bodies" once and makes nothing.
  void Build(Scene& scene);

  // Advances the world in fixed 1/60 s steps (dt clamped to 0.4 s) and fills the event lists.
  void Step(float dt, Scene& scene, CharacterInput& input);

  // The character's state; false without a character.
  bool IsSeated() const;
  bool IsOnGround() const;
  bool IsGrappling() const;
  // The character position, interpolated between the last two fixed steps; zero without one.
  glm::vec3 CharacterPosition() const;
  // The character's velocity; zero without a character.
  glm::vec3 CharacterVelocity() const;
  // Creates the player's standing character at its feet' position, replacing any earlier one.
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

  // The first solid body along the ray, skipping the character, sensors and `exclude`;
  // hit false when nothing is hit.
  RayHit Raycast(glm::vec3 origin, glm::vec3 direction, float length, Entity exclude) const;

  // The frame's event lists; each call empties its list.
  std::vector<SensorEvent> TakeSensorEvents();
  std::vector<Entity> TakeBrokenJoints();
  std::vector<Impact> TakeImpacts();

  // True when the world holds a body for the entity.
  bool HasBody(Entity entity) const;
  // Moves the entity's body at once (a dynamic body also stops); nothing without a body.
  void SetBodyTransform(Entity entity, glm::vec3 position, glm::quat rotation);

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

// The move intent the player controller makes and the physics step consumes.
using MoveIntent = PhysicsWorld::CharacterInput;

}  // namespace qs
