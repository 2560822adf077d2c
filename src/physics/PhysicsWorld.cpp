// The physics world before its bodies exist: the player's character as a moving point, neutral
// answers everywhere else.
#include "physics/PhysicsWorld.h"

#include <algorithm>

#include "app/Log.h"

namespace qs {

namespace {
constexpr float kFixedStep = 1.0f / 60.0f;
constexpr float kMaxFrameTime = 0.4f;
}  // namespace

struct PhysicsWorld::Impl {
  void* computeSystem = nullptr;
  void* computeQueue = nullptr;
  BufferHandleFn bufferHandle = nullptr;
  FailureTextFn failureText = nullptr;

  bool toldNotBuilt = false;

  bool hasCharacter = false;
  Entity player = NullEntity;
  bool crouched = false;
  glm::vec3 previousPosition{0.0f};
  glm::vec3 currentPosition{0.0f};
  glm::vec3 velocity{0.0f};
  float accumulator = 0.0f;
};

PhysicsWorld::PhysicsWorld() : m_impl(std::make_unique<Impl>()) {}

PhysicsWorld::~PhysicsWorld() {
  if (resetHook) resetHook();
}

void PhysicsWorld::SetComputeSystem(void* system, void* queue, BufferHandleFn bufferHandle,
                                    FailureTextFn failureText) {
  m_impl->computeSystem = system;
  m_impl->computeQueue = queue;
  m_impl->bufferHandle = bufferHandle;
  m_impl->failureText = failureText;
}

void PhysicsWorld::Build(Scene& scene) {
  if (resetHook) resetHook();
  m_impl->accumulator = 0.0f;
  if (!m_impl->toldNotBuilt) {
    m_impl->toldNotBuilt = true;
    Log("warn ", "Physics: not built yet; the level has no bodies");
  }
}

void PhysicsWorld::Step(float dt, Scene& scene, CharacterInput& input) {
  Impl& w = *m_impl;
  dt = std::clamp(dt, 0.0f, kMaxFrameTime);
  w.accumulator += dt;
  w.velocity = w.hasCharacter ? input.desiredVelocity : glm::vec3(0.0f);
  while (w.accumulator >= kFixedStep) {
    w.accumulator -= kFixedStep;
    if (!w.hasCharacter) continue;
    w.previousPosition = w.currentPosition;
    if (input.moveTo) {
      w.currentPosition = input.moveToPoint;
    } else {
      w.currentPosition += w.velocity * kFixedStep;
    }
  }
  input.jumpRequest = false;  // nothing to stand on, so a jump is never taken; don't keep it
}

bool PhysicsWorld::IsSeated() const { return false; }
bool PhysicsWorld::IsOnGround() const { return false; }
bool PhysicsWorld::IsGrappling() const { return false; }

glm::vec3 PhysicsWorld::CharacterPosition() const {
  const Impl& w = *m_impl;
  if (!w.hasCharacter) return glm::vec3(0.0f);
  float alpha = std::clamp(w.accumulator * 60.0f, 0.0f, 1.0f);
  return w.previousPosition + (w.currentPosition - w.previousPosition) * alpha;
}

glm::vec3 PhysicsWorld::CharacterVelocity() const {
  return m_impl->hasCharacter ? m_impl->velocity : glm::vec3(0.0f);
}

void PhysicsWorld::CreateCharacter(glm::vec3 position, Entity player) {
  Impl& w = *m_impl;
  w.hasCharacter = true;
  w.player = player;
  w.crouched = false;
  w.previousPosition = w.currentPosition = position;
  w.velocity = glm::vec3(0.0f);
}

void PhysicsWorld::RemoveCharacter() {
  Impl& w = *m_impl;
  w.hasCharacter = false;
  w.player = NullEntity;
  w.crouched = false;
  w.velocity = glm::vec3(0.0f);
}

void PhysicsWorld::TeleportCharacter(glm::vec3 position) {
  Impl& w = *m_impl;
  if (!w.hasCharacter) return;
  w.previousPosition = w.currentPosition = position;
  w.velocity = glm::vec3(0.0f);
}

bool PhysicsWorld::SetCrouching(bool crouch) {
  Impl& w = *m_impl;
  if (w.hasCharacter) w.crouched = crouch;  // a point always fits
  return w.crouched;
}

void PhysicsWorld::SetLodView(float tanHalfFovY, float orthoHalfHeight, bool enabled) {}

PhysicsWorld::RayHit PhysicsWorld::Raycast(glm::vec3 origin, glm::vec3 direction, float length,
                                           Entity exclude) const {
  return RayHit{};
}

std::vector<PhysicsWorld::SensorEvent> PhysicsWorld::TakeSensorEvents() { return {}; }
std::vector<Entity> PhysicsWorld::TakeBrokenJoints() { return {}; }
std::vector<PhysicsWorld::Impact> PhysicsWorld::TakeImpacts() { return {}; }

bool PhysicsWorld::HasBody(Entity entity) const { return false; }

void PhysicsWorld::SetBodyTransform(Entity entity, glm::vec3 position, glm::quat rotation) {}

}  // namespace qs
