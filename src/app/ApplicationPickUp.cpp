// The application's side of use, pick up, drop and throw: it gathers the aim (the camera or the
// aiming VR hand), the presses and the key labels, runs the step and publishes the aimed entity
// and the prompt to the HUD and the scripts.
#include "app/Application.h"

#include "anim/PickUp.h"

#include <glm/geometric.hpp>

namespace qs {

namespace {

UseHooks ScriptUseHooks(ScriptSystem& scripts) {
  return {[&scripts](Entity e, std::string* prompt) { return scripts.Interactable(e, prompt); },
          [&scripts](Entity e) { scripts.Interact(e); }};
}

}  // namespace

std::string Application::KeyLabel(int action) const { return "[" + input.BindingLabel(action, xr.Running()) + "] "; }

bool Application::IsUsable(Entity entity) { return qs::IsUsable(scene, physics, ScriptUseHooks(script_system), entity); }

bool Application::TryClimbLedge(glm::vec3 hold, glm::vec3 character, glm::vec3& velocity, float* ledgeHeight) {
  return qs::TryClimbLedge(physics, hold, character, velocity, ledgeHeight);
}

void Application::UpdatePickUp() {
  const int aimHand = context.vr_aim_hand & 1;
  const VrHandState& hand = context.vr_hands[aimHand];
  const bool byHand = context.vr_active && hand.active;

  PickUpAim aim;
  aim.third_person = player.third_person;
  aim.by_hand = byHand;
  aim.camera_forward = camera.Forward();
  if (byHand) {
    aim.origin = aim.reference = hand.aim_position;
    aim.direction = hand.aim_forward;
  } else {
    aim.origin = camera.position;
    aim.direction = camera.Forward();
    aim.reference = player.EyePosition(physics);
    aim.pull_back = glm::length(camera.position - aim.reference);
  }

  PickUpInput in;
  in.grab = input.Pressed(InputMap::kGrab);
  in.throw_pressed = input.Pressed(InputMap::kThrow);
  in.use = input.Pressed(InputMap::kUse);
  in.pick_up_allowed = context.allow_carrying;
  in.grab_label = KeyLabel(InputMap::kGrab);
  in.throw_label = KeyLabel(InputMap::kThrow);
  in.use_label = KeyLabel(InputMap::kUse);
  in.throw_direction = byHand ? hand.aim_forward : camera.Forward();

  const PickUpOutcome out = qs::UpdatePickUp(scene, physics, aim, in, ScriptUseHooks(script_system));
  context.use_prompt = out.prompt;
  context.use_target = out.aimed;
  context.looked_at = out.aimed;
}

}  // namespace qs
