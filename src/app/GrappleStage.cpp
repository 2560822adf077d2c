// The grapple stage: the hook driven from the desktop or the VR hands, and the ropes shared.
#include "app/GrappleStage.h"

#include "anim/Grapple.h"
#include "anim/GrappleControls.h"
#include "anim/PickUp.h"
#include "anim/PlayerBody.h"
#include "anim/PlayerController.h"
#include "anim/RopeSharing.h"
#include "app/core/Camera.h"
#include "app/core/GameContext.h"
#include "app/core/InputMap.h"
#include "app/PickUpStage.h"
#include "net/Network.h"
#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"

#include <glm/geometric.hpp>

namespace qs {

namespace {

// Fires and releases from the tracked hands, then lets the firing hand haul the player. The haul
// runs even when the climbing hands own the grip button.
void ReadVrGrappleInput(float dt, const GrappleStage& stage, bool bodyHeld) {
  GameContext& context = stage.context;
  Grapple& grapple = stage.grapple;
  PhysicsWorld& physics = stage.physics;
  // With climbing on, a "grip" grapple is the climbing hands' to fire.
  if (!(context.player_switches.allow_climb && grapple.settings.vr_button == "grip")) {
    GrappleHandView hands[2];
    for (int h = 0; h < 2; ++h) {
      const VrHandState& state = context.vr.vr_hands[h];
      hands[h].tracked = state.active;
      hands[h].trigger = state.trigger;
      hands[h].holding_item = state.holding;
      hands[h].aim_position = state.aim_position;
      hands[h].aim_direction = state.aim_forward;
    }
    // Tells the controls that the aimed object can be used, since one hand's button may serve
    // both.
    const bool aimedUsable =
        context.hud.use_target != NullEntity && IsUsable(stage.scene, physics, stage.scripts, context.hud.use_target);
    // Each hand returned gets a short haptic pulse. The mask keeps the aim hand at 0 or 1, the two
    // entries of the array.
    for (int h : stage.controls.Hands(grapple, dt, hands, bodyHeld, context.vr.vr_aim_hand & 1, aimedUsable,
                                      context.player_switches.allow_climb))
      context.vr.vr_haptics.push_back({0.05f, 0.3f, h});
  }
  // Read after the Hands call, which works on the same grapple, so a change of hand made there
  // counts in this frame.
  const int firing = grapple.hand;
  // The range test comes first because grapple.hand may hold a value that is no index into
  // vr_hands.
  const bool tracked = (firing == 0 || firing == 1) && context.vr.vr_hands[firing].active;
  const glm::vec3 hand = tracked ? context.vr.vr_hands[firing].position : glm::vec3(0.0f);
  const GrappleHaul haul = stage.controls.Haul(
      grapple, dt, tracked, hand, physics.CharacterPosition(), physics.CharacterVelocity(),
      [&physics](glm::vec3 hold, glm::vec3 at, glm::vec3& v, float* ledge) {
        return TryClimbLedge(physics, hold, at, v, ledge);
      });
  if (haul.set_velocity) physics.SetCharacterVelocity(haul.velocity);
  if (haul.pulse) context.vr.vr_haptics.push_back({0.05f, 0.4f, firing});
}

}  // namespace

// Order matters: input acts on the hook, the rope's origin is chosen, the hook is updated from it,
// and then the rope points are shared. Only the input part depends on inputOn; a hook already out
// is still updated while the player is seated or time stands still.
void UpdateGrappleStage(float dt, const GrappleStage& stage) {
  GameContext& context = stage.context;
  Grapple& grapple = stage.grapple;
  PhysicsWorld& physics = stage.physics;
  const Camera& camera = stage.camera;
  Scene& scene = stage.scene;
  const bool inputOn = dt > 0.0f && grapple.settings.enabled && stage.seated_vehicle == NullEntity &&
                       !stage.controller.free_camera && stage.has_player;
  if (inputOn) {
    const bool bodyHeld = physics.HeldEntity() != NullEntity;
    if (stage.vr_running) {
      ReadVrGrappleInput(dt, stage, bodyHeld);
    } else {
      // Without VR running, a tracked aim hand in the context still replaces the camera as the
      // source of the aim.
      const VrHandState& aiming = context.vr.vr_hands[context.vr.vr_aim_hand & 1];
      const bool byHand = context.vr.vr_active && aiming.active;
      stage.controls.Desktop(grapple, stage.input.Pressed(InputMap::kGrapple), stage.input.Down(InputMap::kGrapple),
                             bodyHeld, byHand ? aiming.aim_position : camera.position,
                             byHand ? aiming.aim_forward : camera.Forward());
    }
    stage.controls.Jump(grapple, stage.input.Pressed(InputMap::kJump));
  }

  // The start of the rope, 1.3 above the character's position unless a better one is found: the
  // tracked firing hand first, then a point by the first-person camera, then the body's right
  // hand.
  glm::vec3 ropeOrigin = physics.CharacterPosition() + glm::vec3(0.0f, 1.3f, 0.0f);
  const Entity rightHand = stage.body.right_arm[2];
  if ((grapple.hand == 0 || grapple.hand == 1) && context.vr.vr_hands[grapple.hand].active) {
    ropeOrigin = context.vr.vr_hands[grapple.hand].position;
  } else if (!stage.controller.third_person && stage.has_player) {
    // Ahead, to the right and below the eye, so the rope doesn't start in the middle of the view.
    ropeOrigin = camera.position + 0.35f * camera.Forward() + 0.22f * camera.Right() - 0.25f * camera.Up();
  } else if (scene.registry.Valid(rightHand) && scene.registry.AllOf<WorldTransform>(rightHand)) {
    // Column 3 of the world matrix is the hand's position.
    ropeOrigin = glm::vec3(scene.registry.Get<WorldTransform>(rightHand).world[3]);
  }

  grapple.Update(dt, ropeOrigin);
  SyncGrappleRopes(dt, stage);
  // Skipped when the hook is idle and no remote ropes are left, to save a pass over the scene.
  // Emptiness is read after the sync, which can add or destroy them.
  if (grapple.state != Grapple::kIdle || !stage.remote_ropes.Empty()) scene.UpdateWorldTransforms();
}

void SyncGrappleRopes(float dt, const GrappleStage& stage) {
  if (!stage.network.IsConnected()) {
    // Leaving the session removes the other players' ropes at once, as no update would come to
    // clear them.
    stage.remote_ropes.DestroyAll();
    return;
  }
  // The sender's Step decides from the elapsed time and the points whether to send this frame.
  if (stage.rope_sender.Step(dt, stage.grapple.rope_points)) stage.network.SendRope(stage.grapple.rope_points);
  stage.remote_ropes.Update(stage.scene, stage.network.Players(), stage.grapple.Style());
}

}  // namespace qs
