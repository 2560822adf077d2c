// The application's side of the VR hands: what the level start, the room-scale body and the desktop
// fake VR hand to the hands in src/xr, from the frame's world.
#include "app/VrStage.h"

#include <GLFW/glfw3.h>

#include "anim/Grapple.h"
#include "anim/PlayerBody.h"
#include "app/core/GameContext.h"
#include "app/core/InputMap.h"
#include "scene/Scene.h"
#include "xr/Xr.h"

namespace qs {
namespace {

// Once a level: the items in the body's hands move into the controllers.
void TakeItemsFromHands(const VrStage& s) {
  // One hand bone is enough to count as found, so a body with a single arm still qualifies.
  const bool armsFound = s.body.left_arm[2] != NullEntity || s.body.right_arm[2] != NullEntity;
  // The bones were recorded by SetUpLevelVrHands, which therefore has to run before the first item
  // is placed.
  TakeItemsFromBodyHands(s.scene, s.rig.held, s.rig.body_hand_bones, armsFound);
}

}  // namespace

// Both the headset path and the fake one call this each frame before they touch the hand entities.
void BuildVrModelHands(const VrStage& s) {
  BuildVrHandsFromBody(s.rig.hands, s.scene,
                       ChooseVrHandsSource(s.context.vr.vr_hands_source, s.scene.settings.vr_hands,
                                           s.rig.hands.model_file));
}

void ChooseVrAimHand(const VrStage& s, float leftTrigger, float rightTrigger) {
  UpdateVrAimHand(s.rig.hands, s.scene.registry, s.rig.held, s.context, leftTrigger, rightTrigger);
}

// Sets up the hands for a level and records the body's hand bones, which taking and returning the
// items rely on later.
void SetUpLevelVrHands(const VrStage& s, bool vulkan, const std::string& assetRoot) {
  VrHandsStart start;
  start.session = s.xr.HasSession();
  start.vulkan = vulkan;
  start.asset_root = assetRoot;
  // Null tells an unset variable from one set to an empty text. The pointers borrow the strings
  // held in the rig.
  start.fake_vr_env = s.rig.fake_vr_env ? s.rig.fake_vr_env->c_str() : nullptr;
  start.fake_stereo_env = s.rig.fake_stereo_env ? s.rig.fake_stereo_env->c_str() : nullptr;
  SetUpVrHands(s.rig.hands, s.rig.held, s.scene, start);
  s.rig.body_hand_bones[0] = s.body.left_arm[2];
  s.rig.body_hand_bones[1] = s.body.right_arm[2];
}

// Without a running session this is false whatever the level's settings say.
bool VrClimbingAllowed(const VrStage& s) { return s.scene.settings.climb && s.xr.Running(); }

void UpdateVrHandFingers(const VrStage& s, int hand, float trigger, float squeeze, bool button, bool valid) {
  UpdateVrFingers(s.rig.hands, s.scene, s.rig.held, hand, {trigger, squeeze, button, valid}, glfwGetTime(),
                  VrClimbingAllowed(s));
}

void ReturnVrHeldItems(const VrStage& s) { ReturnHeldItems(s.scene.registry, s.rig.body_hand_bones, s.rig.held); }

void PlaceVrHeldItems(const VrStage& s, int hand, const glm::quat& rotation) {
  // The items are taken on the first placement rather than at level start, and the flag keeps
  // later frames from taking them again.
  if (!s.rig.held.taken) TakeItemsFromHands(s);
  PlaceHeldItems(s.scene.registry, s.rig.held, hand, rotation, s.context.vr.vr_hands[hand]);
}

// Collects the frame's state and a ray test, so that the dots' code needs neither the physics
// world nor the stage.
void PlaceVrAimDots(const VrStage& s) {
  AimDotFrame frame;
  frame.camera = s.camera.position;
  frame.paused = s.paused;
  frame.ui_cursor = s.context.hud.show_cursor;
  frame.player_control = !s.no_player;
  frame.controls_on = s.context.player_switches.controls_enabled;
  frame.grapple_enabled = s.grapple.settings.enabled;
  frame.climbing_allowed = VrClimbingAllowed(s);
  PhysicsWorld& physics = s.physics;
  frame.ray = [&physics](glm::vec3 origin, glm::vec3 direction, float length) -> std::optional<float> {
    const PhysicsWorld::RayHit hit = physics.Raycast(origin, direction, length, NullEntity);
    // A miss is an empty value, so it can't be confused with a hit at distance 0.
    if (!hit.hit) return std::nullopt;
    return hit.distance;
  };
  UpdateVrAimDots(s.rig.hands, s.scene, s.rig.held, s.context, frame);
}

// Follows the headset path's order with keys in place of controllers: pose, model, aim hand,
// fingers, items, dots, world transforms.
void UpdateFakeVrHands(const VrStage& s) {
  // Without player control the hands stay where the first frame put them.
  if (!(s.no_player && s.context.vr.vr_active))
    PlaceFakeVrHands(s.rig.hands, s.scene, s.context, s.camera,
                     FakeVrTilt(s.rig.fake_vr_env ? s.rig.fake_vr_env->c_str() : nullptr));
  BuildVrModelHands(s);
  // One key serves both triggers and another both grips. A key gives only 0 or 1, so there are no
  // half pulls here.
  const float pull = s.input.Down(InputMap::kGrab) ? 1.0f : 0.0f;
  ChooseVrAimHand(s, pull, pull);
  const float squeeze = s.input.Down(InputMap::kUse) ? 1.0f : 0.0f;
  for (int i = 0; i < 2; ++i) {
    UpdateVrHandFingers(s, i, pull, squeeze, false, s.context.vr.vr_hands[i].active);
    const Entity hand = s.rig.hands.hands[i];
    // The item takes its rotation from the hand entity, so a hand that doesn't exist is passed
    // over.
    if (s.scene.registry.Valid(hand))
      PlaceVrHeldItems(s, i, s.scene.registry.Get<Transform>(hand).rotation * HeldItemTilt());
  }
  PlaceVrAimDots(s);
  s.scene.UpdateWorldTransforms();
}

}  // namespace qs
