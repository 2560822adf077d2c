// The application's side of the room-scale body: what the world says of the seat, the character
// and the camera goes to the steps in src/xr/VrBody.h, and their answer moves the camera, the
// player's body, the VR block of the context and the hand entities.
#include "app/VrStage.h"

#include <GLFW/glfw3.h>

#include "anim/PlayerBody.h"
#include "anim/PlayerController.h"
#include "app/core/GameContext.h"
#include "physics/PhysicsComponents.h"
#include "scene/Scene.h"
#include "xr/Xr.h"

namespace qs {

// Runs the steps in a fixed order: eye height, seat, play space, camera, then hands, because the
// later ones read what the earlier ones left in vrBody. Without a valid head pose it returns at
// once and the camera, hands and context keep the last frame's values.
void UpdateVrBody(const VrStage& s) {
  Xr& xr = s.xr;
  VrBody& vrBody = s.rig.body;
  Scene& scene = s.scene;
  GameContext& context = s.context;
  Camera& camera = s.camera;
  const Xr::Pose headPose = xr.Head();
  if (!headPose.valid) return;
  glm::vec3 head = ToVec3(headPose.position);
  const glm::quat headRotation = ToQuat(headPose.orientation);
  const bool roomScale = xr.RoomScale();
  const float gameEye = s.controller.eye_height;
  // Only the height is replaced; the seat, play space and camera steps below all work with this
  // corrected head.
  head.y = CalibrateVrEyes(vrBody, head.y, {roomScale, xr.Focused(), glfwGetTime(), gameEye});

  VrSeat seat;
  // A vehicle being driven wins over the seat entity in the player switches, which is looked at
  // only when there is no vehicle.
  if (const Entity vehicle = s.seated_vehicle; vehicle != NullEntity) {
    seat.entity = vehicle;
    seat.eye_offset = scene.registry.Get<Vehicle>(vehicle).driver_eye;
  } else if (scene.registry.Valid(context.player_switches.seat_entity) && scene.registry.AllOf<WorldTransform>(context.player_switches.seat_entity)) {
    seat.entity = context.player_switches.seat_entity;  // a plain seat carries no eye point of its own
  }
  if (seat.entity != NullEntity) seat.world = scene.registry.Get<WorldTransform>(seat.entity).world;
  ChangeVrSeat(vrBody, seat, head, headRotation);

  VrPlacement placement;
  placement.camera = camera.position;
  placement.game_eye = gameEye;
  // Without a player, or with the free camera, `feet` stays unset, and the placement has only the
  // camera and the seat to go by.
  if (!s.no_player && !s.controller.free_camera) placement.feet = s.physics.CharacterPosition();
  PlaceVrPlaySpace(vrBody, seat, placement, head);
  const VrView view =
      VrCameraFromHead(vrBody, head, headRotation, placement.feet.has_value() || seat.entity != NullEntity);
  camera.position = view.position;
  camera.yaw = view.yaw;
  camera.pitch = view.pitch;
  // PoseVrArms reads this yaw when it poses the body's arms.
  s.body_yaw = view.yaw;

  context.vr.vr_active = true;
  context.vr.vr_head_position = view.position;
  context.vr.vr_head_forward = view.forward;
  context.vr.vr_head_up = view.up;

  // Comes before the loop, which moves the hand entities.
  BuildVrModelHands(s);
  // One height correction for the grip and aim points of both hands, so they keep their places
  // relative to each other.
  const float adjustment = VrHeightAdjustment(vrBody, roomScale, gameEye);
  for (int i = 0; i < 2; ++i) {
    const Xr::Hand& x = xr.GetHand(i);
    VrHandState& hand = context.vr.vr_hands[i];
    // When the grip is lost only this flag changes; position, forward and up keep their last
    // tracked values.
    hand.active = x.grip.valid;
    if (x.grip.valid) {
      // The controller's rotation is relative to the play space; vrBody.rotation turns it into the
      // world's.
      const glm::quat q = vrBody.rotation * ToQuat(x.grip.orientation);
      hand.position = VrWorldPoint(vrBody, ToVec3(x.grip.position), adjustment);
      hand.forward = q * glm::vec3(0.0f, 0.0f, -1.0f);
      hand.up = q * glm::vec3(0.0f, 1.0f, 0.0f);
      // Kept apart from q because a climbing hand replaces it, while q stays the controller's own
      // rotation.
      glm::quat rotation = q;
      if (s.rig.climb.hands[i].climbing && VrClimbingAllowed(s)) {
        // A holding hand lies on its hold rather than at the controller.
        const auto [at, turned] =
            PoseVrClimbingHand(s.rig.climb.hands[i].hold_point, s.rig.climb.hands[i].hold_normal, q, i == 0 ? -1.0f : 1.0f);
        hand.position = at;
        rotation = turned;
        hand.forward = turned * glm::vec3(0.0f, 0.0f, -1.0f);
        hand.up = turned * glm::vec3(0.0f, 1.0f, 0.0f);
      }
      if (scene.registry.Valid(s.rig.hands.hands[i]))
        scene.registry.Patch<Transform>(s.rig.hands.hands[i], [&](Transform& t) {
          t.position = hand.position;
          t.rotation = rotation;
        });
    }
    if (x.aim.valid) {
      hand.aim_position = VrWorldPoint(vrBody, ToVec3(x.aim.position), adjustment);
      // The filter steadies the raw tracked direction, before the body's rotation. That rotation
      // is applied after it, so turning the body does not make the aim lag. A filter not yet
      // started gives way to the raw pose.
      const VrAimFilter& filter = s.rig.controls.aim[i];
      const glm::quat aim = filter.started ? filter.smoothed : ToQuat(x.aim.orientation);
      hand.aim_forward = (vrBody.rotation * aim) * glm::vec3(0.0f, 0.0f, -1.0f);
    }
    hand.trigger = x.trigger;
    hand.grip = x.squeeze;
    hand.primary = x.primary;
    hand.secondary = x.secondary;
    hand.stick_click = x.stick_click;
    hand.stick_x = x.stick[0];
    hand.stick_y = x.stick[1];
    UpdateVrHandFingers(s, i, x.trigger, x.squeeze, x.primary || x.secondary || x.stick_click, x.grip.valid);
  }
  // A second loop, so both hands' states are complete before any item is placed. Items follow the
  // controller's rotation even while the hand itself lies on a hold.
  for (int i = 0; i < 2; ++i) {
    const Xr::Hand& x = xr.GetHand(i);
    if (x.grip.valid) PlaceVrHeldItems(s, i, vrBody.rotation * ToQuat(x.grip.orientation) * HeldItemTilt());
  }
  PlaceVrAimDots(s);
  // Last, so that the world transforms include the hands and items moved above.
  scene.UpdateWorldTransforms();
}

// An offset from the character's feet, not a world point: UpdateVrLocomotion adds the feet or
// subtracts it from a hold.
glm::vec3 VrHandPosition(const VrStage& s, int hand) {
  return VrHandOffset(s.rig.body.yaw, ToVec3(s.xr.Head().position), ToVec3(s.xr.GetHand(hand).grip.position),
                      VrHeightAdjustment(s.rig.body, s.xr.RoomScale(), s.controller.eye_height));
}

void PoseVrArms(const VrStage& s) {
  // Fake VR counts only while there is no session at all; a session that exists but is not running
  // leaves the arms alone.
  if (!s.xr.Running() && !(s.rig.hands.fake_vr && !s.xr.HasSession())) return;
  const std::array<Entity, 3> arms[2] = {s.body.left_arm, s.body.right_arm};
  PoseVrBodyArms(s.scene, arms, s.body_yaw, s.context.vr.vr_hands);
}

}  // namespace qs
