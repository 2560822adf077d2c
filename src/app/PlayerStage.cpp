// The player step: the scripts' player switches into the controller and the movement intent.
#include "app/PlayerStage.h"

#include "anim/PlayerController.h"
#include "app/core/Camera.h"
#include "app/core/GameContext.h"
#include "app/core/InputMap.h"
#include "scene/Scene.h"

#include <glm/vec2.hpp>

namespace qs {

// Copies the scripts' switches into the controller, settles a pending flying request and derives
// the airborne state and water depth from physics; the second function then chooses who drives the
// character. The switches must be applied first, so the controller's update works with this
// frame's permissions.
void ApplyPlayerSwitches(const PlayerStage& stage) {
  PlayerController& player = stage.controller;
  GameContext& context = stage.context;
  const PhysicsWorld& physics = stage.physics;
  const Scene& scene = stage.scene;
  player.free_camera_allowed = context.player_switches.allow_fly;
  // Free flight no longer allowed; a camera placed by "--camera" keeps flying.
  if (!context.player_switches.allow_fly && !stage.keep_free_camera) player.free_camera = false;
  player.crouch_allowed = context.player_switches.allow_crouch;
  player.flight_allowed = context.player_switches.allow_flight && scene.settings.player;
  player.flight_speed = context.player_switches.flight_speed;
  player.flight_boost = context.player_switches.flight_boost;
  // -1 means no request, 1 starts flying if allowed and other values from 0 up stop it. Resetting
  // to -1 applies it once; otherwise it would override the flying state every frame.
  if (context.player_switches.flying_request >= 0) {
    player.flying = context.player_switches.flying_request == 1 && context.player_switches.allow_flight;
    if (player.flying) player.free_camera = false;
    context.player_switches.flying_request = -1;
  }
  const bool seated = physics.IsSeated();
  // Comes after the request, so being seated wins over a request to fly made in the same frame.
  if (seated) player.flying = false;
  // Hanging from the grapple doesn't count as airborne, even with no ground underfoot.
  player.airborne = !physics.IsOnGround() && !physics.IsGrappling();
  const PhysicsWorld::OceanSurface& ocean = physics.oceanSurface;
  const glm::vec3 feet = physics.CharacterPosition();
  // Positive when the feet are below the surface: water at 2.0 and feet at 0.5 give 1.5. heightAt
  // is tested because it is unset until the ocean stage installs it.
  player.water_depth = scene.settings.ocean && ocean.enabled && ocean.heightAt && !seated
                           ? ocean.heightAt(feet.x, feet.z) - feet.y
                           : -1.0f;
  // Cleared each frame, so a crouch request has to be made again to last.
  player.crouch_requested = false;
}

PhysicsWorld::CharacterInput UpdatePlayerIntent(float dt, bool lookActive, const PlayerStage& stage) {
  const GameContext& context = stage.context;
  if (context.camera_requests.camera_scripted) return {};
  // Checked before controls_enabled and lookActive, so a script can walk the character while the
  // player's own controls are off.
  if (context.player_switches.script_move) {
    const glm::vec2 move(context.player_switches.script_move_vector[0], context.player_switches.script_move_vector[1]);
    return stage.controller.Update(stage.input, stage.camera, dt, move, context.player_switches.script_move_run);
  }
  if (lookActive && context.player_switches.controls_enabled) return stage.controller.Update(stage.input, stage.camera, dt);
  return {};
}

}  // namespace qs
