// The World stage's use, pick up, drop and throw: the aim (the camera or the aiming VR hand), the
// presses and the key labels go into the pick-up step, and the aimed entity and its prompt come
// back into the context for the HUD and the scripts.
//
//   qs::UpdatePickUpStage({scene, physics, scripts, input, camera, player, context, xr.Running()});
//
// Main thread only.
#pragma once

#include <string>

#include "scene/Registry.h"

namespace qs {

class InputMap;
class PhysicsWorld;
class PlayerController;
class Scene;
class ScriptSystem;
struct Camera;
struct GameContext;

// What the pick-up stage reads and writes.
struct PickUpStage {
  Scene& scene;
  PhysicsWorld& physics;
  ScriptSystem& scripts;
  const InputMap& input;
  const Camera& camera;
  const PlayerController& controller;
  GameContext& context;  // reads the VR hands and the carrying switch; writes the use target and prompt
  bool vr_running = false;  // the key labels name the controller's buttons
};

// One frame with player control: the aimed entity, the prompt and what the use, grab and throw
// presses do with them.
void UpdatePickUpStage(const PickUpStage& stage);

// "[" + the action's binding for the device in use + "] ".
std::string KeyLabel(const InputMap& input, int action, bool vrRunning);

// The entity or an ancestor answers "on_interact", or it is a grabbable dynamic body of at most
// 150 kg.
bool IsUsable(Scene& scene, PhysicsWorld& physics, ScriptSystem& scripts, Entity entity);

}  // namespace qs
