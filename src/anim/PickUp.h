// What the player's aim offers each frame: use an entity whose script answers "on_interact", pick
// up a light dynamic body, or, while one is held, drop or throw it; the offer is a one-line prompt.
// Also the ledge-climb assist that the grapple's hauling and VR climbing call. The application
// feeds these with its camera, input and script host (app/PickUpStage.cpp). Main thread only.
#pragma once

#include <functional>
#include <string>

#include <glm/vec3.hpp>

#include "scene/Registry.h"

namespace qs {

class Scene;
class PhysicsWorld;

inline constexpr float kReachFromEye = 3.3f;     // metres from the reference point to the aimed hit
inline constexpr float kHeaviestCarried = 150.0f;  // kg
inline constexpr float kThrowSpeed = 14.0f;        // m/s along the aim
inline constexpr int kUseParentDepth = 16;         // the entity and up to 15 ancestors

// Where the aim looks from this frame.
struct PickUpAim {
  glm::vec3 origin{0.0f};     // the camera, or the aiming VR hand
  glm::vec3 direction{0.0f, 0.0f, -1.0f};
  glm::vec3 reference{0.0f};  // the eye, or the hand
  float pull_back = 0.0f;     // eye to camera distance (0 in first person and for a hand)
  bool third_person = false;
  bool by_hand = false;
  glm::vec3 camera_forward{0.0f, 0.0f, -1.0f};
};

// The script host's use hook, as the pick-up step calls it.
struct UseHooks {
  std::function<bool(Entity, std::string* prompt)> interactable;
  std::function<void(Entity)> interact;
};

// This frame's presses and labels.
struct PickUpInput {
  bool grab = false, throw_pressed = false, use = false;
  bool pick_up_allowed = true;
  std::string grab_label, throw_label, use_label;  // "[<binding>] "
  glm::vec3 throw_direction{0.0f, 0.0f, -1.0f};
};

struct PickUpOutcome {
  std::string prompt;      // empty when nothing is offered
  Entity aimed = NullEntity;
};

// The first of the entity and its ancestors (16 at most, stopping at a missing parent) whose
// script is interactable, with its prompt; the null entity when none is.
Entity InteractableUpChain(Scene& scene, Entity entity, const UseHooks& hooks, std::string* prompt);
// The entity is a dynamic body marked grabbable of at most 150 kg.
bool CanPickUp(Scene& scene, const PhysicsWorld& physics, Entity entity);
// The entity or an ancestor is interactable, or it can be picked up.
bool IsUsable(Scene& scene, const PhysicsWorld& physics, const UseHooks& hooks, Entity entity);
// The entity the aim picks: the ray's hit within reach, else (third person) the best usable entity
// in a 30 degree cone around the reference point that it can see. Null when none.
Entity FindAimedEntity(Scene& scene, const PhysicsWorld& physics, const PickUpAim& aim, const UseHooks& hooks);
// One frame: drop or throw a held body, else aim, then use or pick up what is aimed at.
PickUpOutcome UpdatePickUp(Scene& scene, PhysicsWorld& physics, const PickUpAim& aim, const PickUpInput& input,
                           const UseHooks& hooks);
// Lifts the character from `character` onto a walkable ledge just beyond `hold`: true with the
// velocity raised to climb it (and the ledge's height when asked); false, velocity untouched, when
// no ledge 0..2.6 m above the feet is there.
bool TryClimbLedge(const PhysicsWorld& physics, glm::vec3 hold, glm::vec3 character, glm::vec3& velocity,
                   float* ledgeHeight = nullptr);

}  // namespace qs
