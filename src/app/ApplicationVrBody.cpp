// The application's side of the room-scale body: what the world says of the seat, the character
// and the camera goes to the steps in src/xr/VrBody.h, and their answer moves the camera, the
// player's body, the VR block of the context and the hand entities.
#include "app/Application.h"

#include <GLFW/glfw3.h>

#include "physics/PhysicsComponents.h"

namespace qs {

// Turns the tracked head and hands into this frame's camera, the context's VR block and the hand
// entities. The order matters: calibration corrects head.y, the seat and placement steps then
// bring vr_body up to date, and only after that are the camera and the hands worked out from it.
// Without a valid head pose it leaves before changing anything.
void Application::UpdateVrBody() {
  const Xr::Pose headPose = xr.Head();
  if (!headPose.valid) return;
  glm::vec3 head = ToVec3(headPose.position);
  const glm::quat headRotation = ToQuat(headPose.orientation);
  const bool roomScale = xr.RoomScale();
  const float gameEye = player.eye_height;
  // The corrected height replaces the raw one for every later step that takes head. The hands
  // don't pass through here; they get VrHeightAdjustment below instead.
  head.y = CalibrateVrEyes(vr_body, head.y, {roomScale, xr.Focused(), glfwGetTime(), gameEye});

  VrSeat seat;
  // An occupied vehicle wins, so seat_entity counts only when there is none. Valid comes before
  // AllOf because the stored seat may have been destroyed.
  if (const Entity vehicle = SeatedVehicle(); vehicle != NullEntity) {
    seat.entity = vehicle;
    seat.eye_offset = scene.registry.Get<Vehicle>(vehicle).driver_eye;
  } else if (scene.registry.Valid(context.player_switches.seat_entity) && scene.registry.AllOf<WorldTransform>(context.player_switches.seat_entity)) {
    seat.entity = context.player_switches.seat_entity;  // a plain seat carries no eye point of its own
  }
  if (seat.entity != NullEntity) seat.world = scene.registry.Get<WorldTransform>(seat.entity).world;
  // Called with an empty seat too, so that standing up reaches vr_body just as sitting down does.
  ChangeVrSeat(vr_body, seat, head, headRotation);

  VrPlacement placement;
  placement.camera = camera.position;
  placement.game_eye = gameEye;
  // feet stays empty with no player or a free camera; then only a seat can make the last argument
  // of VrCameraFromHead true.
  if (!no_player && !player.free_camera) placement.feet = physics.CharacterPosition();
  PlaceVrPlaySpace(vr_body, seat, placement, head);
  const VrView view =
      VrCameraFromHead(vr_body, head, headRotation, placement.feet.has_value() || seat.entity != NullEntity);
  camera.position = view.position;
  camera.yaw = view.yaw;
  camera.pitch = view.pitch;
  body_yaw = view.yaw;

  context.vr.vr_active = true;
  context.vr.vr_head_position = view.position;
  context.vr.vr_head_forward = view.forward;
  context.vr.vr_head_up = view.up;

  BuildVrHandsFromBody();
  const float adjustment = VrHeightAdjustment(vr_body, roomScale, gameEye);
  for (int i = 0; i < 2; ++i) {
    const Xr::Hand& x = xr.GetHand(i);
    VrHandState& hand = context.vr.vr_hands[i];
    hand.active = x.grip.valid;
    // When the grip loses tracking, position, forward and up keep their last values and active
    // turns false, while the trigger and buttons below are still copied.
    if (x.grip.valid) {
      const glm::quat q = vr_body.rotation * ToQuat(x.grip.orientation);
      hand.position = VrWorldPoint(vr_body, ToVec3(x.grip.position), adjustment);
      hand.forward = q * glm::vec3(0.0f, 0.0f, -1.0f);
      hand.up = q * glm::vec3(0.0f, 1.0f, 0.0f);
      glm::quat rotation = q;
      // rotation carries the hold's pose on to the entity below, so the context and the visible
      // hand agree. The last argument is the side: -1 for hand 0, the left, and 1 for the right.
      if (vr_climb.hands[i].climbing && VrClimbingAllowed()) {
        // A holding hand lies on its hold rather than at the controller.
        const auto [at, turned] =
            PoseVrClimbingHand(vr_climb.hands[i].hold_point, vr_climb.hands[i].hold_normal, q, i == 0 ? -1.0f : 1.0f);
        hand.position = at;
        rotation = turned;
        hand.forward = turned * glm::vec3(0.0f, 0.0f, -1.0f);
        hand.up = turned * glm::vec3(0.0f, 1.0f, 0.0f);
      }
      if (scene.registry.Valid(vr_hands.hands[i]))
        scene.registry.Patch<Transform>(vr_hands.hands[i], [&](Transform& t) {
          t.position = hand.position;
          t.rotation = rotation;
        });
    }
    if (x.aim.valid) {
      hand.aim_position = VrWorldPoint(vr_body, ToVec3(x.aim.position), adjustment);
      const VrAimFilter& filter = vr_controls.aim[i];
      // Until the filter has started, the raw aim is used. Only the direction is smoothed, not the
      // position.
      const glm::quat aim = filter.started ? filter.smoothed : ToQuat(x.aim.orientation);
      hand.aim_forward = (vr_body.rotation * aim) * glm::vec3(0.0f, 0.0f, -1.0f);
    }
    hand.trigger = x.trigger;
    hand.grip = x.squeeze;
    hand.primary = x.primary;
    hand.secondary = x.secondary;
    hand.stick_click = x.stick_click;
    hand.stick_x = x.stick[0];
    hand.stick_y = x.stick[1];
    UpdateVrFingers(i, x.trigger, x.squeeze, x.primary || x.secondary || x.stick_click, x.grip.valid);
  }
  // A second pass, because PlaceHeldItems reads the hand state that the first one fills in.
  for (int i = 0; i < 2; ++i) {
    const Xr::Hand& x = xr.GetHand(i);
    if (x.grip.valid) PlaceHeldItems(i, vr_body.rotation * ToQuat(x.grip.orientation) * HeldItemTilt());
  }
  UpdateVrAimDots();
  // Last, so that the hand transforms patched above reach the world transforms in this same frame.
  scene.UpdateWorldTransforms();
}

glm::vec3 Application::VrHandPosition(int hand) const {
  return VrHandOffset(vr_body.yaw, ToVec3(xr.Head().position), ToVec3(xr.GetHand(hand).grip.position),
                      VrHeightAdjustment(vr_body, xr.RoomScale(), player.eye_height));
}

void Application::PoseBodyArms() {
  // Runs for a running headset, or for fake VR when there is no session at all; a session that
  // exists but isn't running leaves the arms alone.
  if (!xr.Running() && !(vr_hands.fake_vr && !xr.HasSession())) return;
  const std::array<Entity, 3> arms[2] = {player_body.left_arm, player_body.right_arm};
  PoseVrBodyArms(scene, arms, body_yaw, context.vr.vr_hands);
}

// Builds on the camera that UpdateVrBody has moved, so it belongs after it in the frame.
Camera Application::VrEyeCamera(const Xr::Eye& eye) const {
  return qs::VrEyeCamera(camera, vr_body, eye, VrHeightAdjustment(vr_body, xr.RoomScale(), player.eye_height));
}

}  // namespace qs
