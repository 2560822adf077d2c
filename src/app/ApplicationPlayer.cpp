// What the frame loop does with the scripts' player switches: the options copied into the
// player controller, the flying request, and the scripted movement in place of the input's.
#include "app/Application.h"

namespace qs {

void Application::ApplyScriptPlayerSwitches() {
  player.free_camera_allowed = context.allow_fly;
  if (!context.allow_fly) player.free_camera = false;  // free flight no longer allowed
  player.crouch_allowed = context.allow_crouch;
  player.flight_allowed = context.allow_flight;
  player.flight_speed = context.flight_speed;
  player.flight_boost = context.flight_boost;
  if (context.flying_request >= 0) {
    player.flying = context.flying_request == 1 && context.allow_flight;
    if (player.flying) player.free_camera = false;
    context.flying_request = -1;
  }
}

PhysicsWorld::CharacterInput Application::UpdatePlayerController(float dt, bool lookActive) {
  if (context.camera_scripted) return {};
  if (context.script_move) {
    const glm::vec2 move(context.script_move_vector[0], context.script_move_vector[1]);
    return player.Update(input, camera, dt, move, context.script_move_run);
  }
  if (lookActive && context.controls_enabled) return player.Update(input, camera, dt);
  return {};
}

}  // namespace qs
