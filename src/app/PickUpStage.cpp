// The pick-up stage: the application's aim, presses and labels into the pick-up step, and its
// outcome into the context.
#include "app/PickUpStage.h"

#include "anim/PickUp.h"
#include "anim/PlayerController.h"
#include "app/core/Camera.h"
#include "app/core/GameContext.h"
#include "app/core/InputMap.h"
#include "script/ScriptSystem.h"

#include <glm/geometric.hpp>

namespace qs {

namespace {

// Turns the camera or VR hand, the button presses and their labels into plain inputs for
// UpdatePickUp, then stores its result in the HUD context. Scripts are reached through two
// callbacks built in this one place, so the IsUsable query and the frame's step ask the same
// question. The callbacks hold the script system by reference and must not outlive it.
UseHooks ScriptUseHooks(ScriptSystem& scripts) {
  return {[&scripts](Entity e, std::string* prompt) { return scripts.Interactable(e, prompt); },
          [&scripts](Entity e) { scripts.Interact(e); }};
}

}  // namespace

std::string KeyLabel(const InputMap& input, int action, bool vrRunning) {
  std::string label = "[";
  label += input.BindingLabel(action, vrRunning);
  label += "] ";
  return label;
}

bool IsUsable(Scene& scene, PhysicsWorld& physics, ScriptSystem& scripts, Entity entity) {
  // The UseHooks argument selects the overload that does the work, so this call doesn't recurse.
  return IsUsable(scene, physics, ScriptUseHooks(scripts), entity);
}

void UpdatePickUpStage(const PickUpStage& stage) {
  GameContext& context = stage.context;
  const Camera& camera = stage.camera;
  // The mask keeps the index at 0 or 1 whatever the context holds; 2 becomes 0 and 3 becomes 1.
  const int aimHand = context.vr.vr_aim_hand & 1;
  const VrHandState& hand = context.vr.vr_hands[aimHand];
  // Both flags are needed: in VR with an inactive aiming hand, the aim falls back to the camera.
  const bool byHand = context.vr.vr_active && hand.active;

  PickUpAim aim;
  aim.third_person = stage.controller.third_person;
  aim.by_hand = byHand;
  aim.camera_forward = camera.Forward();
  if (byHand) {
    aim.origin = aim.reference = hand.aim_position;
    aim.direction = hand.aim_forward;
  } else {
    aim.origin = camera.position;
    aim.direction = camera.Forward();
    aim.reference = stage.controller.EyePosition(stage.physics);
    // Distance from the eye to the camera: a third-person camera 3 units behind the eye gives 3,
    // one placed at the eye gives 0.
    aim.pull_back = glm::length(camera.position - aim.reference);
  }

  const InputMap& input = stage.input;
  PickUpInput in;
  in.grab = input.Pressed(InputMap::kGrab);
  in.throw_pressed = input.Pressed(InputMap::kThrow);
  in.use = input.Pressed(InputMap::kUse);
  in.pick_up_allowed = context.player_switches.allow_carrying;
  in.grab_label = KeyLabel(input, InputMap::kGrab, stage.vr_running);
  in.throw_label = KeyLabel(input, InputMap::kThrow, stage.vr_running);
  in.use_label = KeyLabel(input, InputMap::kUse, stage.vr_running);
  in.throw_direction = byHand ? hand.aim_forward : camera.Forward();

  const PickUpOutcome out = UpdatePickUp(stage.scene, stage.physics, aim, in, ScriptUseHooks(stage.scripts));
  // Written on every call, so an outcome with no target replaces the last frame's prompt instead
  // of leaving it on screen.
  context.hud.use_prompt = out.prompt;
  context.hud.use_target = out.aimed;
  context.hud.looked_at = out.aimed;
}

}  // namespace qs
