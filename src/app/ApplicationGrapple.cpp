// The grapple's frame on the application's side: the fire and release input on the desktop and
// from the VR hands' triggers, the point the rope hangs from, the hook's step, and the sharing of
// ropes with the peers.
#include "app/Application.h"

#include "anim/PickUp.h"

#include <glm/geometric.hpp>

namespace qs {

// Turns hand or desktop input into grapple actions, then steps the hook and the ropes shared with
// other players. Input counts only while time passes, the grapple is enabled and a valid player is
// neither seated in a vehicle nor in free camera, but the hook is still updated when input is shut
// off. On the VR path the haul may also replace the character's velocity. The rope's origin must
// be settled before grapple.Update, and SyncGrappleRopes follows because it sends the grapple's
// rope points.
void Application::UpdateGrapple(float dt) {
  const bool hasPlayer = !no_player && scene.registry.Valid(context.player);
  const bool inputOn = dt > 0.0f && grapple.settings.enabled && SeatedVehicle() == NullEntity &&
                       !player.free_camera && hasPlayer;
  if (inputOn) {
    const bool bodyHeld = physics.HeldEntity() != NullEntity;
    if (xr.Running()) {
      // With climbing on, a "grip" grapple is the climbing hands' to fire.
      if (!(context.allow_climb && grapple.settings.vr_button == "grip")) {
        GrappleHandView hands[2];
        for (int h = 0; h < 2; ++h) {
          const VrHandState& state = context.vr_hands[h];
          hands[h].tracked = state.active;
          hands[h].trigger = state.trigger;
          hands[h].holding_item = state.holding;
          hands[h].aim_position = state.aim_position;
          hands[h].aim_direction = state.aim_forward;
        }
        const bool aimedUsable = context.use_target != NullEntity && IsUsable(context.use_target);
        for (int h : grapple_controls.Hands(grapple, dt, hands, bodyHeld, context.vr_aim_hand & 1, aimedUsable,
                                            context.allow_climb))
          context.vr_haptics.push_back({0.05f, 0.3f, h});
      }
      const int firing = grapple.hand;
      // The firing hand is tested for 0 or 1 before it indexes the two hands; an untracked hand is
      // passed as the zero vector with tracked false.
      const bool tracked = (firing == 0 || firing == 1) && context.vr_hands[firing].active;
      const glm::vec3 hand = tracked ? context.vr_hands[firing].position : glm::vec3(0.0f);
      const GrappleHaul haul = grapple_controls.Haul(
          grapple, dt, tracked, hand, physics.CharacterPosition(), physics.CharacterVelocity(),
          [this](glm::vec3 hold, glm::vec3 at, glm::vec3& v, float* ledge) { return TryClimbLedge(hold, at, v, ledge); });
      if (haul.set_velocity) physics.SetCharacterVelocity(haul.velocity);
      if (haul.pulse) context.vr_haptics.push_back({0.05f, 0.4f, firing});
    } else {
      // The mask keeps the index within the two hands: 2 becomes 0 and 3 becomes 1.
      const VrHandState& aiming = context.vr_hands[context.vr_aim_hand & 1];
      const bool byHand = context.vr_active && aiming.active;
      grapple_controls.Desktop(grapple, input.Pressed(InputMap::kGrapple), input.Down(InputMap::kGrapple), bodyHeld,
                               byHand ? aiming.aim_position : camera.position,
                               byHand ? aiming.aim_forward : camera.Forward());
    }
    grapple_controls.Jump(grapple, input.Pressed(InputMap::kJump));
  }

  // The fallback is 1.3 above the character's position. The first match below replaces it: the
  // tracked firing hand, the first-person camera, then the body's right hand.
  glm::vec3 ropeOrigin = physics.CharacterPosition() + glm::vec3(0.0f, 1.3f, 0.0f);
  const Entity rightHand = player_body.right_arm[2];
  if ((grapple.hand == 0 || grapple.hand == 1) && context.vr_hands[grapple.hand].active) {
    ropeOrigin = context.vr_hands[grapple.hand].position;
  } else if (!player.third_person && hasPlayer) {
    // Places the rope ahead, to the right and below the eye: a camera at the origin looking along
    // -Z gives (0.22, -0.25, -0.35).
    ropeOrigin = camera.position + 0.35f * camera.Forward() + 0.22f * camera.Right() - 0.25f * camera.Up();
  } else if (scene.registry.Valid(rightHand) && scene.registry.AllOf<WorldTransform>(rightHand)) {
    ropeOrigin = glm::vec3(scene.registry.Get<WorldTransform>(rightHand).world[3]);
  }

  grapple.Update(dt, ropeOrigin);
  SyncGrappleRopes(dt);
  // World matrices are recomputed only when a hook is out or remote ropes exist.
  if (grapple.state != Grapple::kIdle || !remote_ropes.Empty()) scene.UpdateWorldTransforms();
}

void Application::SyncGrappleRopes(float dt) {
  if (!network.IsConnected()) {
    remote_ropes.DestroyAll();
    return;
  }
  // Step is given the elapsed time and decides whether the points go out in this frame.
  if (rope_sender.Step(dt, grapple.rope_points)) network.SendRope(grapple.rope_points);
  remote_ropes.Update(scene, network.Players(), grapple.Style());
}

}  // namespace qs
