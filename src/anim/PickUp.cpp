// The aim, the use and pick-up offers, drop and throw, and the ledge-climb assist.
#include "anim/PickUp.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"
#include "script/ScriptComponents.h"

namespace qs {
namespace {

constexpr float kAimLength = 3.0f;  // beyond the pull-back
constexpr float kConeRadius = 3.0f;
const float kConeCosine = std::cos(30.0f * 3.14159265f / 180.0f);
// An obstacle hit less than this far in front of an entity's origin does not hide it, since a
// body's surface lies ahead of its origin.
constexpr float kSightSlack = 0.35f;

// Visits the storage of T from its last entity to its first.
template <typename T>
void EachLastFirst(Scene& scene, const std::function<void(Entity)>& fn) {
  for (Entity e : scene.registry.View<T>().Collect()) fn(e);
}

}  // namespace

Entity InteractableUpChain(Scene& scene, Entity entity, const UseHooks& hooks, std::string* prompt) {
  // Calling an empty std::function would throw, so a missing hook means nothing is interactable.
  if (!hooks.interactable) return NullEntity;
  Entity e = entity;
  for (int tested = 0; tested < kUseParentDepth && scene.registry.Valid(e); ++tested) {
    if (hooks.interactable(e, prompt)) return e;
    const Parent* parent = scene.registry.TryGet<Parent>(e);
    if (!parent || !scene.registry.Valid(parent->parent)) break;
    // The ray often meets a part of a larger object, so the question passes up to the entity that
    // carries the script.
    e = parent->parent;
  }
  return NullEntity;
}

// Two sources must agree: the physics world that the body is dynamic, and its component that it is
// grabbable and light enough.
bool CanPickUp(Scene& scene, const PhysicsWorld& physics, Entity entity) {
  if (!scene.registry.Valid(entity) || !physics.IsDynamic(entity)) return false;
  const PhysicsBody* body = scene.registry.TryGet<PhysicsBody>(entity);
  return body && body->grabbable && body->mass <= kHeaviestCarried;
}

bool IsUsable(Scene& scene, const PhysicsWorld& physics, const UseHooks& hooks, Entity entity) {
  return InteractableUpChain(scene, entity, hooks, nullptr) != NullEntity || CanPickUp(scene, physics, entity);
}

Entity FindAimedEntity(Scene& scene, const PhysicsWorld& physics, const PickUpAim& aim, const UseHooks& hooks) {
  Entity candidate = NullEntity;
  // The ray is lengthened by the pull-back: a camera 4 m behind the eye casts 7 m, so 3 m remain
  // beyond the character.
  const PhysicsWorld::RayHit ray = physics.Raycast(aim.origin, aim.direction, aim.pull_back + kAimLength, NullEntity);
  // A hit closer than the pull-back lies between the camera and the character, such as a wall
  // behind the player, and is no candidate.
  const bool behindEye = aim.third_person && !aim.by_hand && aim.pull_back > ray.distance;
  if (ray.hit && !behindEye && glm::length(ray.point - aim.reference) <= kReachFromEye &&
      scene.registry.Valid(ray.entity))
    candidate = ray.entity;

  // Also runs when the ray did hit something that cannot be used. The cone's result then replaces
  // that hit, even if it is null.
  if (aim.third_person && (candidate == NullEntity || !IsUsable(scene, physics, hooks, candidate))) {
    Entity best = NullEntity;
    // Starts at the cone's edge and rises with each find, so the entity nearest the middle of the
    // view wins, not the nearest in distance.
    float bestCosine = kConeCosine;
    auto visit = [&](Entity e) {
      if (!scene.registry.Valid(e) || scene.registry.AllOf<Template>(e)) return;
      const WorldTransform* world = scene.registry.TryGet<WorldTransform>(e);
      if (!world) return;
      const glm::vec3 d = glm::vec3(world->world[3]) - aim.reference;
      const float distance = glm::length(d);
      if (distance > kConeRadius || distance < 0.001f) return;
      const float c = glm::dot(d / distance, aim.camera_forward);
      // The angle is tested first, which spares the usability check and the sight ray for entities
      // that could not win.
      if (!(c > bestCosine) || !IsUsable(scene, physics, hooks, e)) return;
      const PhysicsWorld::RayHit sight = physics.Raycast(aim.reference, d, distance, NullEntity);
      if (!sight.hit || sight.distance >= distance - kSightSlack || sight.entity == e) {
        best = e;
        bestCosine = c;
      }
    };
    // An entity in both storages is visited twice without effect, as its cosine cannot beat
    // itself.
    EachLastFirst<Script>(scene, visit);
    EachLastFirst<PhysicsBody>(scene, visit);
    candidate = best;
  }
  return candidate;
}

PickUpOutcome UpdatePickUp(Scene& scene, PhysicsWorld& physics, const PickUpAim& aim, const PickUpInput& input,
                           const UseHooks& hooks) {
  PickUpOutcome out;
  // While something is held the frame ends here, so nothing else can be aimed at, used or picked
  // up.
  if (physics.HeldEntity() != NullEntity) {
    out.prompt = input.grab_label + "Drop    " + input.throw_label + "Throw";
    // Grab wins when both are pressed. The character's velocity is added in either case, so the
    // body leaves the hand moving along with the player.
    if (input.grab)
      physics.Drop(physics.CharacterVelocity());
    else if (input.throw_pressed)
      physics.Drop(physics.CharacterVelocity() + glm::normalize(input.throw_direction) * kThrowSpeed);
    return out;
  }

  const Entity candidate = FindAimedEntity(scene, physics, aim, hooks);
  if (candidate == NullEntity) return out;
  out.aimed = candidate;

  std::string prompt;
  const Entity usable = InteractableUpChain(scene, candidate, hooks, &prompt);
  // Use comes before pick-up: a body with an interactable script offers its use and cannot be
  // grabbed here.
  if (usable != NullEntity) {
    out.prompt = input.use_label + prompt;  // the script's text is shown as it is
    if (input.use && hooks.interact) hooks.interact(usable);
    return out;
  }
  if (input.pick_up_allowed && CanPickUp(scene, physics, candidate)) {
    out.prompt = input.grab_label + "Pick up";
    if (input.grab) physics.Grab(candidate);
  }
  return out;
}

bool TryClimbLedge(const PhysicsWorld& physics, glm::vec3 hold, glm::vec3 character, glm::vec3& velocity,
                   float* ledgeHeight) {
  const glm::vec3 h(hold.x - character.x, 0.0f, hold.z - character.z);
  // A hold straight above or below the character gives no direction to climb in.
  if (glm::length(h) < 0.001f) return false;
  const glm::vec3 u = glm::normalize(h);
  // The ray starts 0.45 m past the hold and 1.2 m above it and falls 1.8 m, so it finds ledges
  // down to 0.6 m below the hold.
  const glm::vec3 probe = hold + 0.45f * u + glm::vec3(0.0f, 1.2f, 0.0f);
  const PhysicsWorld::RayHit ray = physics.Raycast(probe, glm::vec3(0.0f, -1.0f, 0.0f), 1.8f, NullEntity);
  // Turns down a hit almost at the probe itself, where there is no room above, and slopes steeper
  // than about 45 degrees.
  if (!ray.hit || ray.distance <= 0.05f || ray.normal.y <= 0.7f) return false;
  const float rise = ray.point.y + 0.3f - character.y;
  if (!(rise > 0.0f && rise < 2.6f)) return false;
  const float along = glm::dot(u, glm::vec3(velocity.x, 0.0f, velocity.z));
  // Tops the speed towards the ledge up to 3 m/s and does not slow a faster character.
  velocity += u * std::max(0.0f, 3.0f - along);
  // The launch speed that gravity uses up over the rise, sqrt(2gh). A ledge 1.5 m up gives a rise
  // of 1.8 with the 0.3 m margin, hence about 5.9 m/s.
  velocity.y = std::max(velocity.y, std::sqrt(2.0f * 9.81f * rise));
  if (ledgeHeight) *ledgeHeight = ray.point.y;
  return true;
}

}  // namespace qs
