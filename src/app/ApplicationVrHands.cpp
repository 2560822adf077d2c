// The application's side of the VR hands: what the level start, the room-scale body and the desktop
// fake VR hand to the hands in src/xr, from the application's own state.
#include "app/Application.h"

#include <GLFW/glfw3.h>

#include <cstdlib>

namespace qs {

void Application::SetUpVrHands() {
  VrHandsStart start;
  start.session = xr.HasSession();
  start.vulkan = using_vulkan;
  start.asset_root = options.asset_root;
  // These pointers look into strings the application owns; null means the variable wasn't set.
  start.fake_vr_env = fake_vr_env ? fake_vr_env->c_str() : nullptr;
  start.fake_stereo_env = fake_stereo_env ? fake_stereo_env->c_str() : nullptr;
  qs::SetUpVrHands(vr_hands, vr_held, scene, start);
  // Kept by hand index, 0 left and 1 right, from the last entity of each arm, so the player's body
  // has to be known before this runs.
  vr_body_hand_bones[0] = player_body.left_arm[2];
  vr_body_hand_bones[1] = player_body.right_arm[2];
}

void Application::BuildVrHandsFromBody() {
  // The qs:: is needed: a plain call would find the member of the same name. The source is chosen
  // again on each call, so a changed setting is taken up without a restart.
  qs::BuildVrHandsFromBody(vr_hands,
                           scene, ChooseVrHandsSource(context.vr.vr_hands_source, scene.settings.vr_hands, vr_hands.model_file));
}

// Needs a running headset, so climbing stays off for the fake hands on the desktop.
bool Application::VrClimbingAllowed() const { return scene.settings.climb && xr.Running(); }

void Application::UpdateVrFingers(int hand, float trigger, float squeeze, bool button, bool valid) {
  qs::UpdateVrFingers(vr_hands, scene, vr_held, hand, {trigger, squeeze, button, valid}, glfwGetTime(),
                      VrClimbingAllowed());
}

void Application::UpdateVrAimHand(float leftTrigger, float rightTrigger) {
  qs::UpdateVrAimHand(vr_hands, scene.registry, vr_held, context, leftTrigger, rightTrigger);
}

void Application::TakeItemsFromBodyHands() {
  // One arm is enough: a body with only a right hand bone still counts as found.
  const bool armsFound = player_body.left_arm[2] != NullEntity || player_body.right_arm[2] != NullEntity;
  qs::TakeItemsFromBodyHands(scene, vr_held, vr_body_hand_bones, armsFound);
}

void Application::PlaceHeldItems(int hand, const glm::quat& rotation) {
  // Items are taken over at the first placement, and asked for again on each call for as long as
  // taken is unset.
  if (!vr_held.taken) TakeItemsFromBodyHands();
  qs::PlaceHeldItems(scene.registry, vr_held, hand, rotation, context.vr.vr_hands[hand]);
}

void Application::UpdateVrAimDots() {
  AimDotFrame frame;
  frame.camera = camera.position;
  frame.paused = paused;
  frame.ui_cursor = context.hud.show_cursor;
  frame.player_control = !no_player;
  frame.controls_on = context.player_switches.controls_enabled;
  frame.grapple_enabled = grapple.settings.enabled;
  frame.climbing_allowed = VrClimbingAllowed();
  // A miss becomes an empty optional, so a distance is handed on only for a real hit.
  frame.ray = [this](glm::vec3 origin, glm::vec3 direction, float length) -> std::optional<float> {
    const PhysicsWorld::RayHit hit = physics.Raycast(origin, direction, length, NullEntity);
    if (!hit.hit) return std::nullopt;
    return hit.distance;
  };
  qs::UpdateVrAimDots(vr_hands, scene, vr_held, context, frame);
}

void Application::UpdateFakeVrHands() {
  // Without player control the hands stay where the first frame put them.
  if (!(no_player && context.vr.vr_active))
    PlaceFakeVrHands(vr_hands, scene, context, camera, FakeVrTilt(fake_vr_env ? fake_vr_env->c_str() : nullptr));
  BuildVrHandsFromBody();
  // A key has no half-way, so the pull is 0 or 1, and both hands get the same: holding kGrab gives
  // UpdateVrAimHand 1 and 1.
  const float pull = input.Down(InputMap::kGrab) ? 1.0f : 0.0f;
  UpdateVrAimHand(pull, pull);
  const float squeeze = input.Down(InputMap::kUse) ? 1.0f : 0.0f;
  for (int i = 0; i < 2; ++i) {
    UpdateVrFingers(i, pull, squeeze, false, context.vr.vr_hands[i].active);
    const Entity hand = vr_hands.hands[i];
    // With no controller pose to read, the rotation comes from the hand entity itself, which
    // therefore has to exist.
    if (scene.registry.Valid(hand)) PlaceHeldItems(i, scene.registry.Get<Transform>(hand).rotation * HeldItemTilt());
  }
  UpdateVrAimDots();
  scene.UpdateWorldTransforms();
}

}  // namespace qs
