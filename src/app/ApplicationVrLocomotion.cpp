// The application's side of moving with the hands: the frame's world for the climbing step, then
// the jump off a wall, the vault onto a ledge, the pull toward the holding hand and the glide,
// written into the frame's character input.
#include "app/Application.h"

#include "anim/PickUp.h"

#include <cmath>

namespace qs {
namespace {

// The first value of every pulse queued here. The second ranges from 0.2 to 0.5 by event, and the
// last is the hand.
constexpr float kPulse = 0.04f;

}  // namespace

// Both the hand and the head go in as tracked positions, so the spread does not depend on where
// the character stands in the world.
bool Application::IsArmSpread(int hand) const {
  const Xr::Hand& x = xr.GetHand(hand);
  return VrArmSpread(x.grip.valid, ToVec3(x.grip.position), ToVec3(xr.Head().position));
}

// The speed is capped before the ledge check. The answer of TryClimbLedge is ignored: whatever v
// holds afterwards becomes the character's velocity.
void Application::LaunchFromClimb(int hand, glm::vec3 velocity) {
  glm::vec3 v = CapVrLaunch(velocity);
  if (v.y > 1.0f) qs::TryClimbLedge(physics, vr_climb.hands[hand].anchor, physics.CharacterPosition(), v);
  physics.SetCharacterVelocity(v);
}

// StepVrClimbing decides what the hands did and this method carries it out. The local h names the
// climbing hand; a jump or a vault sets it to -1, so the later climbing blocks are skipped in that
// frame.
void Application::UpdateVrLocomotion(float dt, PhysicsWorld::CharacterInput& intent) {
  // UpdateWorld passes a dt of 0 while the player may not move, which switches off climbing and
  // gliding here.
  const bool active = dt > 0.0f && xr.Focused() && context.player_switches.controls_enabled && !context.hud.show_cursor &&
                      SeatedVehicle() == NullEntity && !player.free_camera && !no_player;
  VrClimbFrame frame;
  frame.dt = dt;
  frame.climb_allowed = active && VrClimbingAllowed();
  frame.feet = physics.CharacterPosition();
  frame.on_ground = physics.IsOnGround();
  frame.character_velocity = physics.CharacterVelocity();
  frame.grapple_attached = grapple.state == Grapple::kAttached;
  frame.grapple_idle = grapple.state == Grapple::kIdle;
  frame.grapple_hand = grapple.hand;
  frame.grip_fires_grapple = grapple.settings.enabled && grapple.settings.vr_button == "grip";
  for (int i = 0; i < 2; ++i) {
    const Xr::Hand& x = xr.GetHand(i);
    // VrHandPosition is an offset from the feet, so adding the feet gives a world position.
    frame.hands[i] = {x.squeeze, x.grip.valid, HandHoldsItem(scene.registry, vr_held, i),
                      frame.feet + VrHandPosition(i)};
  }
  frame.ray = [this](glm::vec3 origin, glm::vec3 direction, float length) -> std::optional<VrReachHit> {
    const PhysicsWorld::RayHit hit = physics.Raycast(origin, direction, length, NullEntity);
    if (!hit.hit) return std::nullopt;
    // A hit without an entity counts as not dynamic, and physics is not asked about it.
    return VrReachHit{hit.point, hit.normal, hit.distance, hit.entity != NullEntity && physics.IsDynamic(hit.entity)};
  };

  const VrClimbResult climbed = StepVrClimbing(vr_climb, frame);
  for (int i : climbed.grabbed) context.vr.vr_haptics.push_back({kPulse, 0.5f, i});
  // This release comes before the shot below, so it cannot drop a hook fired in the same frame.
  if (climbed.release_grapple) grapple.Release(false);
  if (climbed.fire_grapple >= 0) {
    const int i = climbed.fire_grapple;
    // Only a shot that Fire accepts is noted as the grip's and felt in the hand.
    if (grapple.Fire(context.vr.vr_hands[i].aim_position, context.vr.vr_hands[i].aim_forward, i)) {
      VrGrappleFiredByGrip(vr_climb, i);
      context.vr.vr_haptics.push_back({kPulse, 0.3f, i});
    }
  }
  if (climbed.release_grip_grapple >= 0) grapple.Release(false);
  if (climbed.launch) LaunchFromClimb(climbed.launch->first, climbed.launch->second);

  auto endClimbing = [this] {
    for (VrClimbHand& hand : vr_climb.hands) hand.climbing = hand.rearmed = false;
    vr_climb.climbing_hand = -1;
  };
  int h = vr_climb.climbing_hand;
  if (h >= 0 && input.Pressed(InputMap::kJump)) {
    endClimbing();
    // endClimbing leaves the anchors and the smoothed velocity alone, so both can still be read
    // here.
    LaunchFromClimb(h, vr_climb.smoothed_velocity + glm::vec3(0.0f, intent.jumpSpeed, 0.0f));
    h = -1;
  }
  if (h >= 0) {
    const glm::vec3 anchor = vr_climb.hands[h].anchor;
    glm::vec3 v(0.0f, 1.5f, 0.0f);
    float ledge = 0.0f;
    // The vault waits until the ledge is under 0.4 above the anchor and under 1.0 above the feet's
    // pulled height. With the anchor at 2.0 and the hand 1.2 above the feet, the pull leads to
    // 0.8: a ledge at 1.7 passes, one at 1.9 waits for a further pull.
    if (qs::TryClimbLedge(physics, anchor, frame.feet, v, &ledge) && ledge - anchor.y < 0.4f &&
        ledge - 1.0f < anchor.y - VrHandPosition(h).y) {
      endClimbing();
      physics.SetCharacterVelocity(v);
      context.vr.vr_haptics.push_back({kPulse, 0.4f, h});
      h = -1;
    }
  }
  if (h >= 0) {
    // The feet position that puts the hand back on its anchor: lowering the hand by 0.1 raises the
    // target by 0.1.
    const glm::vec3 target = vr_climb.hands[h].anchor - VrHandPosition(h);
    intent.moveTo = true;
    intent.moveToPoint = target;
    intent.jumpRequest = false;
    intent.flyMode = false;
    // The share is capped at 1, reached at a dt of 1/30, so a long frame cannot overshoot the new
    // velocity.
    const float a = std::min(30.0f * dt, 1.0f);
    vr_climb.smoothed_velocity += ((target - vr_climb.last_target) / dt - vr_climb.smoothed_velocity) * a;
    vr_climb.last_target = target;
    vr_climb.velocity_timer += dt;
    // An equal or faster velocity replaces the best at once; a slower one has to wait until more
    // than 0.12 seconds have passed.
    if (vr_climb.velocity_timer > 0.12f || glm::length(vr_climb.smoothed_velocity) >= glm::length(vr_climb.best_velocity)) {
      vr_climb.best_velocity = vr_climb.smoothed_velocity;
      vr_climb.velocity_timer = 0.0f;
    }
  }

  bool gliding = false;
  if (active && scene.settings.glide && vr_climb.climbing_hand < 0 && !player.flying && !physics.IsGrappling() &&
      !frame.on_ground && IsArmSpread(0) && IsArmSpread(1)) {
    const glm::vec3 l = ToVec3(xr.GetHand(0).grip.position), r = ToVec3(xr.GetHand(1).grip.position);
    // Starting needs a fall faster than 1.5, but going on does not, so a glide that slows the fall
    // does not end itself.
    if (std::hypot(l.x - r.x, l.z - r.z) > 1.1f && (vr_climb.gliding || frame.character_velocity.y < -1.5f)) {
      intent.desiredVelocity = VrGlideVelocity(camera.Forward());
      intent.jumpRequest = false;
      intent.flyMode = true;
      gliding = true;
    }
  }
  if (gliding != vr_climb.gliding) {
    context.vr.vr_haptics.push_back({kPulse, 0.2f, 0});
    context.vr.vr_haptics.push_back({kPulse, 0.2f, 1});
  }
  vr_climb.gliding = gliding;
  for (int i = 0; i < 2; ++i) {
    vr_hands.climbing[i] = vr_climb.hands[i].climbing;
    vr_hands.touching[i] = vr_climb.hands[i].touching;
  }
}

}  // namespace qs
