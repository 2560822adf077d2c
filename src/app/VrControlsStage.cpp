// The application's side of the headset's controls: the controllers into the input map and the
// VR yaw, the steadied aim, and the menu panel as the UI's mouse and gamepad. Dear ImGui 1.86 has
// no gamepad key events, so the left stick and A / B go in through io.NavInputs.
#include "app/VrStage.h"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>

#include "app/core/GameContext.h"
#include "app/core/InputMap.h"
#include "scene/Scene.h"
#include "script/ScriptSystem.h"
#include "xr/Xr.h"

namespace qs {
namespace {

// Steadies each hand's aim direction (the held item's, else the aim pose's).
void SmoothVrAim(const VrStage& s) {
  VrControlState& controls = s.rig.controls;
  const double now = glfwGetTime();
  const float dt = static_cast<float>(std::clamp(now - controls.last_aim_time, 0.0001, 0.1));
  controls.last_aim_time = now;
  for (int h = 0; h < 2; ++h) {
    const Xr::Hand& hand = s.xr.GetHand(h);
    VrAimFilter& filter = controls.aim[h];
    glm::quat target;
    if (HandHoldsItem(s.scene.registry, s.rig.held, h) && hand.grip.valid)
      target = ToQuat(hand.grip.orientation) * HeldItemTilt();
    else if (hand.aim.valid)
      target = ToQuat(hand.aim.orientation);
    else {
      filter.started = false;
      continue;
    }
    SmoothAimStep(filter, target, dt);
  }
}

}  // namespace

void ReadVrControllers(const VrStage& s) {
  Xr& xr = s.xr;
  InputMap& input = s.input;
  GameContext& context = s.context;
  std::fill(std::begin(input.vr), std::end(input.vr), false);
  input.vr_move = {0.0f, 0.0f};
  // Sent even while unfocused: the layer drops them then, and the queue never grows stale.
  for (const VrHaptic& pulse : context.vr.vr_haptics) xr.Haptic(pulse.hand, pulse.amplitude, pulse.duration);
  context.vr.vr_haptics.clear();
  if (!xr.Focused()) return;

  const Xr::Hand& left = xr.GetHand(0);
  const Xr::Hand& right = xr.GetHand(1);
  SmoothVrAim(s);
  input.vr_move = {left.stick[0], left.stick[1]};
  ChooseVrAimHand(s, left.trigger, right.trigger);

  VrActionRules rules;
  rules.holds[0] = context.vr.vr_hands[0].holding;
  rules.holds[1] = context.vr.vr_hands[1].holding;
  rules.climbing = VrClimbingAllowed(s) && s.seated_vehicle == NullEntity;
  rules.aim_hand = context.vr.vr_aim_hand;
  for (Entity e = context.hud.use_target; rules.climbing && e != NullEntity && s.scene.registry.Valid(e);
       e = s.scene.ParentOf(e)) {
    if (s.scripts.Interactable(e, nullptr)) {
      rules.use_target_interactable = true;
      break;
    }
  }
  PressVrActions(left, right, rules, input.vr);
  s.rig.body.yaw +=
      VrTurnStep(s.rig.controls.turning, right.stick[0], glfwGetTime(), s.rig.smooth_turn, s.rig.turn_speed);
}

void UpdateVrMenuPanel(VrControlState& controls, const Xr& xr, bool pointerWanted) {
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(1280.0f, 720.0f);
  io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
  VrPanel& panel = controls.panel;
  const Xr::Pose head = xr.Head();
  if (head.valid) PlaceVrPanel(panel, ToVec3(head.position), ToQuat(head.orientation));

  panel.pointer = false;
  io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  io.MouseDown[0] = false;
  if (pointerWanted) {
    for (int h : {1, 0}) {
      const Xr::Hand& hand = xr.GetHand(h);
      if (!hand.aim.valid || !panel.placed) continue;
      const glm::vec3 direction = ToQuat(hand.aim.orientation) * glm::vec3(0.0f, 0.0f, -1.0f);
      const std::optional<glm::vec2> uv = VrPanelHit(panel, ToVec3(hand.aim.position), direction);
      if (!uv) continue;
      io.MousePos = ImVec2(uv->x * 1280.0f, uv->y * 720.0f);
      io.MouseDown[0] = hand.trigger > 0.5f;
      panel.pointer = true;
      break;
    }
  }

  // The stick moves the highlight as a pad's d-pad would, and also scrolls as its stick does.
  io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
  const Xr::Hand& left = xr.GetHand(0);
  const Xr::Hand& right = xr.GetHand(1);
  const float x = left.stick[0], y = left.stick[1];
  io.NavInputs[ImGuiNavInput_DpadUp] = y > 0.5f ? 1.0f : 0.0f;
  io.NavInputs[ImGuiNavInput_DpadDown] = -y > 0.5f ? 1.0f : 0.0f;
  io.NavInputs[ImGuiNavInput_DpadLeft] = -x > 0.5f ? 1.0f : 0.0f;
  io.NavInputs[ImGuiNavInput_DpadRight] = x > 0.5f ? 1.0f : 0.0f;
  io.NavInputs[ImGuiNavInput_LStickUp] = std::max(y, 0.0f);
  io.NavInputs[ImGuiNavInput_LStickDown] = std::max(-y, 0.0f);
  io.NavInputs[ImGuiNavInput_LStickLeft] = std::max(-x, 0.0f);
  io.NavInputs[ImGuiNavInput_LStickRight] = std::max(x, 0.0f);
  io.NavInputs[ImGuiNavInput_Activate] = right.primary ? 1.0f : 0.0f;
  io.NavInputs[ImGuiNavInput_Cancel] = right.secondary ? 1.0f : 0.0f;
}

}  // namespace qs
