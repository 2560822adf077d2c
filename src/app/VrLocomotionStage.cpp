// The application's side of moving with the hands: the frame's world for the climbing step, then
// the jump off a wall, the vault onto a ledge, the pull toward the holding hand and the glide,
// written into the frame's character input.
#include "app/VrStage.h"

#include "anim/Grapple.h"
#include "anim/PickUp.h"
#include "anim/PlayerController.h"
#include "app/core/GameContext.h"
#include "app/core/InputMap.h"
#include "scene/Scene.h"
#include "xr/Xr.h"

#include <cmath>

namespace qs {
namespace {

constexpr float kPulse = 0.04f;

// The hand is held out to the side at about shoulder height.
bool IsArmSpread(const Xr& xr, int hand) {
  // Compares the raw tracked positions of hand and head, so the body's turn and the height
  // correction play no part.
  const Xr::Hand& x = xr.GetHand(hand);
  return VrArmSpread(x.grip.valid, ToVec3(x.grip.position), ToVec3(xr.Head().position));
}

// The release throw (at most 22 m/s), with the ledge's help when it rises.
void LaunchFromClimb(PhysicsWorld& physics, const VrClimbState& climb, int hand, glm::vec3 velocity) {
  // The cap comes before the ledge search, which is made only for a throw rising faster than 1: a
  // v.y of 0.8 skips it, 1.2 does not.
  glm::vec3 v = CapVrLaunch(velocity);
  if (v.y > 1.0f) qs::TryClimbLedge(physics, climb.hands[hand].anchor, physics.CharacterPosition(), v);
  physics.SetCharacterVelocity(v);
}

}  // namespace

// Jump, vault and pull exclude each other: the first two set `h` to -1 when they happen, which
// skips what follows. The glide is tried last and needs both hands free of the wall.
void UpdateVrLocomotion(float dt, PhysicsWorld::CharacterInput& intent, const VrStage& s) {
  Xr& xr = s.xr;
  PhysicsWorld& physics = s.physics;
  GameContext& context = s.context;
  Grapple& grapple = s.grapple;
  VrClimbState& climb = s.rig.climb;
  // When this is false the climbing step still runs, with climbing not allowed, so its state keeps
  // following the hands.
  const bool active = dt > 0.0f && xr.Focused() && context.player_switches.controls_enabled && !context.hud.show_cursor &&
                      s.seated_vehicle == NullEntity && !s.controller.free_camera && !s.no_player;
  VrClimbFrame frame;
  frame.dt = dt;
  frame.climb_allowed = active && VrClimbingAllowed(s);
  frame.feet = physics.CharacterPosition();
  frame.on_ground = physics.IsOnGround();
  frame.character_velocity = physics.CharacterVelocity();
  frame.grapple_attached = grapple.state == Grapple::kAttached;
  frame.grapple_idle = grapple.state == Grapple::kIdle;
  frame.grapple_hand = grapple.hand;
  frame.grip_fires_grapple = grapple.settings.enabled && grapple.settings.vr_button == "grip";
  for (int i = 0; i < 2; ++i) {
    const Xr::Hand& x = xr.GetHand(i);
    // The hand's world point is the feet plus its offset, the same offset the pull below subtracts
    // from the anchor.
    frame.hands[i] = {x.squeeze, x.grip.valid, HandHoldsItem(s.scene.registry, s.rig.held, i),
                      frame.feet + VrHandPosition(s, i)};
  }
  frame.ray = [&physics](glm::vec3 origin, glm::vec3 direction, float length) -> std::optional<VrReachHit> {
    const PhysicsWorld::RayHit hit = physics.Raycast(origin, direction, length, NullEntity);
    if (!hit.hit) return std::nullopt;
    // A hit may have no entity; it then counts as not dynamic and the physics world isn't asked.
    return VrReachHit{hit.point, hit.normal, hit.distance, hit.entity != NullEntity && physics.IsDynamic(hit.entity)};
  };

  const VrClimbResult climbed = StepVrClimbing(climb, frame);
  for (int i : climbed.grabbed) context.vr.vr_haptics.push_back({kPulse, 0.5f, i});
  // Done before the shot below, so a release and a new shot in one frame don't cancel each other.
  if (climbed.release_grapple) grapple.Release(false);
  // Hand 0 is a real hand, so "none" is a negative number.
  if (climbed.fire_grapple >= 0) {
    const int i = climbed.fire_grapple;
    // The grip is noted as the grapple's owner, and the hand pulses, only if the shot was really
    // fired.
    if (grapple.Fire(context.vr.vr_hands[i].aim_position, context.vr.vr_hands[i].aim_forward, i)) {
      VrGrappleFiredByGrip(climb, i);
      context.vr.vr_haptics.push_back({kPulse, 0.3f, i});
    }
  }
  if (climbed.release_grip_grapple >= 0) grapple.Release(false);
  if (climbed.launch) LaunchFromClimb(physics, climb, climbed.launch->first, climbed.launch->second);

  // Lets go with both hands but leaves the anchors as they are, since LaunchFromClimb still reads
  // the anchor afterwards.
  auto endClimbing = [&climb] {
    for (VrClimbHand& hand : climb.hands) hand.climbing = hand.rearmed = false;
    climb.climbing_hand = -1;
  };
  int h = climb.climbing_hand;
  if (h >= 0 && s.input.Pressed(InputMap::kJump)) {
    endClimbing();
    // The jump adds to the motion of the pull: a smoothed velocity of (2, 0, 0) and a jump speed
    // of 5 launch at (2, 5, 0), before the cap.
    LaunchFromClimb(physics, climb, h, climb.smoothed_velocity + glm::vec3(0.0f, intent.jumpSpeed, 0.0f));
    h = -1;
  }
  if (h >= 0) {
    const glm::vec3 anchor = climb.hands[h].anchor;
    glm::vec3 v(0.0f, 1.5f, 0.0f);
    float ledge = 0.0f;
    // The ledge must be less than 0.4 above the hold and less than 1.0 above the height the feet
    // are being pulled to. With the hold at 3.0 and the ledge at 3.1, the hand must be less than
    // 0.9 above the feet, so the vault comes once the player has pulled the hand down far enough.
    if (qs::TryClimbLedge(physics, anchor, frame.feet, v, &ledge) && ledge - anchor.y < 0.4f &&
        ledge - 1.0f < anchor.y - VrHandPosition(s, h).y) {
      endClimbing();
      physics.SetCharacterVelocity(v);
      context.vr.vr_haptics.push_back({kPulse, 0.4f, h});
      h = -1;
    }
  }
  if (h >= 0) {
    // The feet position that puts the hand on its hold. With the anchor at height 3.0 and the hand
    // 1.4 above the feet the target is 1.6; pulling the hand down by 0.1 raises it to 1.7.
    const glm::vec3 target = climb.hands[h].anchor - VrHandPosition(s, h);
    intent.moveTo = true;
    intent.moveToPoint = target;
    intent.jumpRequest = false;
    intent.flyMode = false;
    // At 90 frames a second the factor is about 0.33; from 1/30 s upwards it is 1 and nothing is
    // smoothed. The cap keeps a long frame from overshooting.
    const float a = std::min(30.0f * dt, 1.0f);
    climb.smoothed_velocity += ((target - climb.last_target) / dt - climb.smoothed_velocity) * a;
    climb.last_target = target;
    climb.velocity_timer += dt;
    // Keeps the fastest recent velocity: a faster or equal one replaces it at once, a slower one
    // only after more than 0.12 s, so a peak outlives a short slowdown.
    if (climb.velocity_timer > 0.12f || glm::length(climb.smoothed_velocity) >= glm::length(climb.best_velocity)) {
      climb.best_velocity = climb.smoothed_velocity;
      climb.velocity_timer = 0.0f;
    }
  }

  bool gliding = false;
  if (active && s.scene.settings.glide && climb.climbing_hand < 0 && !s.controller.flying && !physics.IsGrappling() &&
      !frame.on_ground && IsArmSpread(xr, 0) && IsArmSpread(xr, 1)) {
    const glm::vec3 l = ToVec3(xr.GetHand(0).grip.position), r = ToVec3(xr.GetHand(1).grip.position);
    // Only the horizontal distance counts: hands 0.9 and 0.7 apart along x and z give 1.14, which
    // is enough. Starting needs a fall faster than 1.5, but a glide under way goes on without it,
    // so it doesn't flicker as the fall slows.
    if (std::hypot(l.x - r.x, l.z - r.z) > 1.1f && (climb.gliding || frame.character_velocity.y < -1.5f)) {
      intent.desiredVelocity = VrGlideVelocity(s.camera.Forward());
      intent.jumpRequest = false;
      intent.flyMode = true;
      gliding = true;
    }
  }
  // Both hands pulse when the glide starts and when it ends, not while it lasts.
  if (gliding != climb.gliding) {
    context.vr.vr_haptics.push_back({kPulse, 0.2f, 0});
    context.vr.vr_haptics.push_back({kPulse, 0.2f, 1});
  }
  climb.gliding = gliding;
  // Copied at the end, so a jump or vault that let go in this frame already shows in the hands.
  for (int i = 0; i < 2; ++i) {
    s.rig.hands.climbing[i] = climb.hands[i].climbing;
    s.rig.hands.touching[i] = climb.hands[i].touching;
  }
}

}  // namespace qs
