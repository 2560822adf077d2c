// What the frame loop does with the scripts' player switches: the options copied into the
// player controller, the flying request, and the scripted movement in place of the input's; and
// the calls into the player's body and the vehicle riders.
#include "app/Application.h"

#include <cstdlib>

#include "anim/VehicleRider.h"
#include "app/Executable.h"

namespace qs {

// Gathers what scripts, physics and options say about the player and hands it on: switches go into
// the controller, and Application's members go into plain start and frame structs for free
// functions mostly of the same name. The permissions are copied before the flying request is
// answered, and the seat is looked at last, so sitting wins over a request from the same call. The
// player body and its yaw are shared by creation, animation and the seated pose or the first two
// of them.
void Application::ApplyScriptPlayerSwitches() {
  player.free_camera_allowed = context.allow_fly;
  // Free flight no longer allowed; a camera placed by "--camera" keeps flying.
  if (!context.allow_fly && !options.camera_position_given) player.free_camera = false;
  player.crouch_allowed = context.allow_crouch;
  player.flight_allowed = context.allow_flight && scene.settings.player;
  player.flight_speed = context.flight_speed;
  player.flight_boost = context.flight_boost;
  // A request is used once: 1 starts flying if allowed, any other non-negative value stops it, and
  // -1 means none is waiting.
  if (context.flying_request >= 0) {
    player.flying = context.flying_request == 1 && context.allow_flight;
    if (player.flying) player.free_camera = false;
    context.flying_request = -1;
  }
  const bool seated = physics.IsSeated();
  if (seated) player.flying = false;
  player.airborne = !physics.IsOnGround() && !physics.IsGrappling();
  const PhysicsWorld::OceanSurface& ocean = physics.oceanSurface;
  const glm::vec3 feet = physics.CharacterPosition();
  // The depth is measured upwards from the feet: a surface at 2.0 over feet at 0.5 gives 1.5, and
  // a surface below the feet gives a negative depth. heightAt is tested first because it's empty
  // until UpdateOcean has set it.
  player.water_depth = scene.settings.ocean && ocean.enabled && ocean.heightAt && !seated
                           ? ocean.heightAt(feet.x, feet.z) - feet.y
                           : -1.0f;
  // Cleared on each call, so a crouch request has to be made again to last.
  player.crouch_requested = false;
}

void Application::CreatePlayerBody() {
  PlayerBodyStart start;
  start.player = context.player;
  start.has_player = scene.settings.player;
  start.benchmark = options.benchmark;
  start.game_folder = ExecutableFolder();
  start.camera_yaw = camera.yaw;
  qs::CreatePlayerBody(player_body, scene, start, body_yaw);
}

void Application::AnimatePlayerBody(float dt) {
  PlayerBodyFrame frame;
  frame.camera = &camera;
  frame.controller = &player;
  frame.physics = &physics;
  frame.player = context.player;
  frame.seated_vehicle = SeatedVehicle();
  frame.fixed_camera = no_player;
  frame.body_option = context.body_shown;
  frame.vr_body_active = VrBodyActive();
  frame.aiming = context.aim_requested;
  frame.held_item_materials = vr_held.item_materials;
  qs::AnimatePlayerBody(player_body, scene, frame, body_yaw, dt);
}

Entity Application::SeatedVehicle() const { return qs::SeatedVehicle(scene, physics, context.seat_entity); }

bool Application::UpdateVehicleParts() {
  return qs::UpdateVehicleParts(scene, [this](Entity vehicle) { return physics.GetVehicleInfo(vehicle).steerAngle; });
}

void Application::PoseSeatedBody() { qs::PoseSeatedBody(player_body, scene, physics, SeatedVehicle(), context.player); }

// The pretended VR counts only while no real headset session exists.
bool Application::VrBodyActive() const {
  return qs::VrBodyActive(xr.Running(), vr_hands.fake_vr && !xr.HasSession());
}

// The first match decides: a scripted camera yields an empty input, then a scripted move goes
// through the controller even with the controls disabled, and only then does the player's own
// input count.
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
