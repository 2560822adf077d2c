// The "World" stage: everything that advances the simulated world in one frame, in a fixed order,
// with the scaled time step (the look request, the countdowns and the screen fade take the unscaled
// one, so they go on at a time scale of 0). Also the camera mount and the aim amount it drives.
#include "app/Application.h"

#include <GLFW/glfw3.h>

#include "anim/AnimComponents.h"
#include "anim/AnimGraphDef.h"
#include "anim/AnimationOptions.h"
#include "anim/CharacterIK.h"
#include "anim/VehicleRider.h"
#include "app/Destruction.h"
#include "app/GrappleStage.h"
#include "app/NetworkStage.h"
#include "app/OceanStage.h"
#include "app/PickUpStage.h"
#include "app/core/Profiler.h"
#include "app/RagdollStage.h"
#include "physics/FluidCoupling.h"
#include "render/Clouds.h"
#include "render/Decals.h"

#include <glm/gtc/quaternion.hpp>

#include <algorithm>
#include <cmath>

namespace qs {
namespace {

const glm::vec3 kUp(0.0f, 1.0f, 0.0f);

// Every graph's entered states go to its scripts; a graph without a definition has none to name.
void DeliverAnimStates(Scene& scene, ScriptSystem& scripts) {
  // Changes are gathered first and delivered afterwards, because a script may add or destroy
  // entities, which must not happen while the view is being walked.
  std::vector<std::pair<Entity, std::vector<AnimGraph::StateChange>>> changes;
  scene.registry.View<AnimGraph>().Each([&](Entity e, AnimGraph& graph) {
    if (graph.state_changes.empty()) return;
    // The list is taken even from a graph without a definition; otherwise its changes would pile
    // up frame after frame.
    std::vector<AnimGraph::StateChange> taken = std::exchange(graph.state_changes, {});
    if (graph.definition) changes.emplace_back(e, std::move(taken));
  });
  for (const auto& [e, list] : changes) {
    // Looked up again, since a script called for an earlier entity may have removed this one or
    // its graph.
    const AnimGraph* graph = scene.registry.TryGet<AnimGraph>(e);
    if (!graph || !graph->definition) continue;
    const std::shared_ptr<const AnimGraphDef> def = graph->definition;  // a hook may destroy the entity
    for (const AnimGraph::StateChange& c : list) {
      // The numbers are checked against the definition as it is now. The test for negatives comes
      // first, as -1 cast to size_t would be a huge index.
      if (c.layer < 0 || size_t(c.layer) >= def->layers.size()) continue;
      const AnimGraphDef::Layer& layer = def->layers[c.layer];
      if (c.state < 0 || size_t(c.state) >= layer.states.size()) continue;
      scripts.OnAnimState(e, layer.states[c.state].name, layer.name);
    }
  }
}

}  // namespace

// Animation runs before physics, and the player's body, the camera and the IK follow once physics
// has moved things. World transforms are rebuilt several times on the way, each time because a
// later step reads them; moving a step means checking which transforms it needs.
void Application::UpdateWorld(float dt, float scaledDt, PhysicsWorld::CharacterInput& intent, bool lookActive,
                              bool resumedByClick) {
  UpdateStreaming();
  Trace("streaming");
  {
    profiler::ScopedZone zone("Navigation");
    Trace("Navigation");
    navigation.Update(scene, &physics, scaledDt);
  }
  {
    profiler::ScopedZone zone("Animation");
    Trace("Animation");
    ragdolls.ResetBonesToRest(scene);
    UpdateCharacterAnimation(scene, scaledDt);
    UpdateAnimGraphs(scene, scaledDt);
    scene.UpdateClips(scaledDt);
    scene.UpdateMontages(scaledDt);
    scene.UpdateWorldTransforms();
  }
  // The exchange empties the scene's list before the scripts run, so an event raised by a script
  // goes into the new list and cannot disturb this loop.
  for (const AnimEvent& event : std::exchange(scene.anim_events, {}))
    script_system.OnAnimEvent(event.entity, event.event_name, event.clip_name);
  for (const MontageEnd& end : std::exchange(scene.montage_ends, {}))
    script_system.OnMontageEnd(end.entity, end.clip_name, end.interrupted);
  DeliverAnimStates(scene, script_system);
  Trace("animation events");

  physics.holdPoint = GrabHoldPoint();
  physics.viewRotation = glm::angleAxis(glm::radians(-camera.yaw), kUp);
  // What physics answers is stored, not what was asked for, so the player and the scripts see the
  // same real state.
  const bool crouched = physics.SetCrouching(player.crouch_requested || context.player_switches.crouch_held);
  context.player_switches.crouching = crouched;
  player.crouched = crouched;
  physics.viewPosition = camera.position;
  // Half the view's height at distance 1: a field of view of 90 degrees gives tan(45) = 1.
  physics.SetLodView(std::tan(glm::radians(camera.fov + camera.fov_offset) * 0.5f),
                     camera.ortho ? camera.ortho_size * 0.5f : 0.0f, gl_renderer.Settings().physics_lods && physics_lods_allowed);
  Trace("physics input");

  UpdateOceanStage(scaledDt, {scene, physics, context, camera, ocean, ocean_time, ocean_entity, gl_renderer.Settings().ocean,
                              using_vulkan ? vk_context.leanShading : gl_renderer.Lean()});
  if (xr.Running()) {
    // The hands move the player only while the frame loop lets the player move.
    const bool moving = (window.cursor_captured || test_run) && !context.hud.show_cursor && context.player_switches.controls_enabled &&
                        !physics.IsSeated() && !no_player;
    // This has to come before the physics step, which consumes the intent the hands write into.
    UpdateVrLocomotion(moving ? dt : 0.0f, intent, VrFrame());
  }
  {
    profiler::ScopedZone zone("Physics");
    Trace("Physics");
    const double started = glfwGetTime();
    physics.Step(scaledDt, scene, intent);
    if (xr.Running()) vr_rig.timing.physics_ms += (glfwGetTime() - started) * 1000.0;
  }
  // Flying ends on landing, but only when moving down. Someone taking off is still on the ground
  // for a moment with an upward velocity and must not be stopped.
  if (player.flying && intent.flyMode && intent.desiredVelocity.y < -0.1f && physics.IsOnGround())
    player.flying = false;
  context.player_switches.flying = player.flying;

  // Every event of the step reaches the scripts after the whole step: triggers, teleports, joints.
  const std::vector<PhysicsWorld::SensorEvent> sensors = physics.TakeSensorEvents();
  // The teleporters take the events before the scripts do, and both read the same list, because
  // TakeSensorEvents is called just once.
  teleporters.Update(sensors);
  for (const PhysicsWorld::SensorEvent& event : sensors) script_system.OnTrigger(event);
  for (const TeleportEvent& teleport : teleporters.TakeLevelChanges())
    script_system.OnTeleport(teleport.entity, teleport.teleporter, teleport.destination);
  for (Entity joint : physics.TakeBrokenJoints()) script_system.OnJointBreak(joint);
  Trace("physics events");
  UpdateFluidCoupling(scene, physics);
  Trace("fluids");

  // Both the body and the VR body turn by the same amount, so they stay aligned. Clearing the
  // request keeps it from turning them again next frame.
  if (context.camera_requests.yaw_request != 0.0f) {
    body_yaw += context.camera_requests.yaw_request;
    vr_rig.body.yaw += context.camera_requests.yaw_request;
    context.camera_requests.yaw_request = 0.0f;
    context.camera_requests.has_yaw_request = false;
  }
  {
    NetworkSession session(network);
    UpdateDestruction({session, scene, physics, script_system, context});
  }
  Trace("destruction");
  UpdateRagdollStage(scaledDt, {scene, ragdolls, ragdoll_step, physics, navigation, script_system, network});
  Trace("ragdolls");
  if (scene.registry.Valid(context.player)) {
    const glm::vec3 at = physics.CharacterPosition();
    // Yaw -90 looks along -Z with no turn; the body faces (cos yaw, 0, sin yaw).
    const glm::quat facing = glm::angleAxis(glm::radians(-(body_yaw + 90.0f)), kUp);
    // At a yaw of 0 the rotation is -90 degrees about Y, which takes -Z to +X, the same as (cos 0,
    // 0, sin 0).
    scene.registry.Patch<Transform>(context.player, [&](Transform& t) {
      t.position = at;
      t.rotation = facing;
    });
  }
  AdvanceLookRequest(dt);
  if (!no_player && !context.camera_requests.camera_scripted) player.CameraPosition(camera, physics);
  if (UpdateVehicleParts()) scene.UpdateWorldTransforms();
  // Fake hands are posed only when there is no session at all; a session that exists but is not
  // running gets neither update.
  if (xr.Running())
    UpdateVrBody(VrFrame());
  else if (!xr.HasSession() && vr_rig.hands.fake_vr)
    UpdateFakeVrHands(VrFrame());
  AnimatePlayerBody(scaledDt);
  PoseVrArms(VrFrame());
  // The mount, the seat and the followed entity are read through their world transforms, which
  // must include what physics and the steps above just changed.
  if (context.camera_requests.camera_mount != NullEntity || context.player_switches.seat_entity != NullEntity || context.camera_requests.camera_follow != NullEntity)
    scene.UpdateWorldTransforms();
  Trace("player");

  UpdateCameraMount(scaledDt);
  if (scene.registry.Valid(context.camera_requests.camera_follow) && scene.registry.AllOf<WorldTransform>(context.camera_requests.camera_follow)) {
    const glm::vec3 now(scene.registry.Get<WorldTransform>(context.camera_requests.camera_follow).world[3]);
    // The camera is shifted by the distance the entity has moved since the stored position, so its
    // own offset from the entity is kept.
    camera.position += now - context.camera_requests.camera_follow_from;
    context.camera_requests.camera_follow_from = now;
  }
  // Cleared every frame: following goes on only if it is asked for again.
  context.camera_requests.camera_follow = NullEntity;
  Trace("camera mount");

  scene.UpdateWorldTransforms();
  UpdateAiming(dt);
  Trace("aiming");
  PoseSeatedBody();
  // IK runs after the camera has its final place for the frame, and the transforms are rebuilt
  // only if it reports a change.
  if (UpdateCharacterIK(scene, &physics, camera.position, scaledDt, 60.0f)) scene.UpdateWorldTransforms();
  Trace("character IK");
  {
    profiler::ScopedZone zone("Particles");
    Trace("Particles");
    scene.UpdateEmitters(scaledDt);
    UpdateSprites(scene, scaledDt);
    UpdateDecals(scene, scaledDt);
    AdvanceClouds(scene.settings, scaledDt);
  }
  // The click that resumed the game must not also count as a use or a shot in the same frame.
  const bool hasControl = lookActive && context.player_switches.controls_enabled && !resumedByClick;
  if (hasControl) {
    UpdatePickUpStage({scene, physics, script_system, input, camera, player, context, xr.Running()});
  } else {
    // Without this the last prompt and target would stay on screen after control is lost.
    context.hud.use_prompt.clear();
    context.hud.use_target = NullEntity;
    context.hud.looked_at = NullEntity;
  }
  const bool hasPlayer = !no_player && scene.registry.Valid(context.player);
  // The stage is still called without control, but with a time step of 0.
  UpdateGrappleStage(hasControl ? scaledDt : 0.0f,
                     {scene, physics, script_system, network, grapple, grapple_controls, rope_sender, remote_ropes,
                      input, camera, player, player_body, context, xr.Running(), hasPlayer, SeatedVehicle()});
  AdvanceContextTimers(dt);
  Trace("timers");
}

// Loads and unloads cells, then repairs the navigation where they changed. The ray scene is
// invalidated only for OpenGL, and only when Update reports a change.
void Application::UpdateStreaming() {
  if (!streaming.Cells().empty() && streaming.Update(scene, StreamingFocusPoints()) && !using_vulkan)
    gl_renderer.InvalidateRayScene();
  cell_lighting.Update(scene.settings, LoadedCellList(), 1);  // at most one cell's baked lighting a frame
  const std::vector<Aabb> changed = streaming.TakeChangedAreas();
  if (changed.empty()) return;
  // Entities that have just been loaded need world transforms before the navigation is rebuilt
  // from the scene.
  scene.UpdateWorldTransforms();
  for (const Aabb& area : changed)
    navigation.RebuildArea(scene, area.min, area.max,
                           [this](glm::vec3 a, glm::vec3 b) { return streaming.IsAreaLoaded(a, b); });
}

// Gives back a share of the remaining kick each frame, so the view returns fast at first and then
// more slowly. With dt 0.02 the share is 0.2: a pitch kick of 5 lowers the pitch by 1 and leaves
// 4.
void Application::AdvanceLookRequest(float dt) {
  glm::vec2 request(context.camera_requests.kick_recover[0], context.camera_requests.kick_recover[1]);  // what camera kicks give back
  if (glm::length(request) <= 0.0f) return;
  const float step = std::min(10.0f * dt, 1.0f);
  camera.pitch -= step * request.x;
  camera.yaw -= step * request.y;
  request *= 1.0f - step;
  // A shrinking share would never quite reach zero, so a tiny rest is dropped and the early return
  // above takes over.
  if (glm::length(request) < 0.01f) request = glm::vec2(0.0f);
  context.camera_requests.kick_recover[0] = request.x;
  context.camera_requests.kick_recover[1] = request.y;
}

// The message times may end slightly below 0, so a value of 0 or less means expired. The fade
// moves at a steady rate and stops on its target: level 0.9 with a move of 0.2 toward 1.0 gives
// 1.0, not 1.1.
void Application::AdvanceContextTimers(float dt) {
  if (context.hud.hud_message_time > 0.0f) context.hud.hud_message_time -= dt;
  if (context.hud.hud_title_time > 0.0f) context.hud.hud_title_time -= dt;
  const float move = context.hud.fade_rate * dt;
  if (context.hud.fade_level < context.hud.fade_target)
    context.hud.fade_level = std::min(context.hud.fade_level + move, context.hud.fade_target);
  else
    context.hud.fade_level = std::max(context.hud.fade_level - move, context.hud.fade_target);
}

glm::vec3 Application::GrabHoldPoint() const {
  // No player body is built yet, so the object is held two metres ahead of the eye.
  return player.EyePosition(physics) + 2.0f * camera.Forward();
}

void Application::UpdateAiming(float dt) {
  const float target = context.player_switches.aim_requested ? 1.0f : 0.0f;
  // The change is limited, not scaled, so the amount lands exactly on its target. A full raise
  // takes about 0.11 seconds and a full lowering 0.2; at 0.95 with dt 0.02 the missing 0.05 is
  // under the limit of 0.18 and gives 1.
  context.player_switches.aim_amount += std::clamp(target - context.player_switches.aim_amount, -5.0f * dt, 9.0f * dt);
}

// Places the camera on an entity, with the player's look added as an offset within limits. It sets
// position, pitch, yaw, roll and field of view offset outright, replacing what was set earlier in
// the frame.
void Application::UpdateCameraMount(float dt) {
  const Entity mount = context.camera_requests.camera_mount;
  if (!scene.registry.Valid(mount) || !scene.registry.AllOf<WorldTransform>(mount)) {
    // Forgetting the mount makes a return to the same entity start with the offsets at zero.
    mount_last = NullEntity;
    return;
  }
  if (mount != mount_last) {
    mount_last = mount;
    mount_yaw_offset = mount_pitch_offset = mount_idle = 0.0f;
  }
  glm::vec2 look(0.0f);
  // Without permission or a captured cursor the look stays zero, which also lets the idle time
  // grow.
  if (context.camera_requests.mount_look && window.cursor_captured && !context.player_switches.cursor_released) look = input.LookVector(dt);
  mount_yaw_offset = std::clamp(mount_yaw_offset + look.x, -110.0f, 110.0f);
  mount_pitch_offset = std::clamp(mount_pitch_offset - look.y, -60.0f, 50.0f);
  mount_idle = glm::length(look) > 0.01f ? 0.0f : mount_idle + dt;
  // After a second without input the offsets drift back to the middle, or at once if looking is
  // not allowed. At dt 0.02 each frame keeps 0.94 of them; the lower limit of 0 stops a long frame
  // from flipping their sign.
  if (mount_idle > 1.0f || !context.camera_requests.mount_look) {
    const float keep = std::max(1.0f - 3.0f * dt, 0.0f);
    mount_yaw_offset *= keep;
    mount_pitch_offset *= keep;
  }

  const glm::mat4& world = scene.registry.Get<WorldTransform>(mount).world;
  const glm::quat rotation = RotationOf(world);
  // Yaw is applied before pitch, so the pitch turns about the already turned right axis. The yaw
  // is negated because a positive angle about +Y turns left.
  const glm::quat orientation = rotation * glm::angleAxis(glm::radians(-mount_yaw_offset), kUp) *
                                glm::angleAxis(glm::radians(mount_pitch_offset + context.camera_requests.mount_pitch),
                                               glm::vec3(1.0f, 0.0f, 0.0f));
  const glm::vec3 forward = orientation * glm::vec3(0.0f, 0.0f, -1.0f);
  const glm::vec3 mountRight = orientation * glm::vec3(1.0f, 0.0f, 0.0f);
  const glm::vec3 offset = context.camera_requests.mount_offset;  // script coordinates, Z up
  // Z up becomes Y up: a script offset of (0, 2, 1) gives (0, 1, -2), one up and two ahead in the
  // mount's own frame.
  glm::vec3 position = glm::vec3(world[3]) + rotation * glm::vec3(offset.x, offset.z, -offset.y);
  if (context.camera_requests.mount_shake > 0.0f) {
    const float t = context.game_time;
    // Sines of unrelated speeds keep the shake from looking like a plain swing. Before scaling it
    // stays within 0.5 sideways and 1.0 up and down, turned with the mount.
    const glm::vec3 shake(0.5f * std::sin(43.7f * t), 0.4f * std::sin(59.3f * t) + 0.6f * std::sin(37.0f * t), 0.0f);
    position += context.camera_requests.mount_shake * (rotation * shake);
  }
  camera.position = position;
  // Rounding can push the value just past 1, where asin would give NaN.
  camera.pitch = glm::degrees(std::asin(std::clamp(forward.y, -1.0f, 1.0f)));
  camera.yaw = glm::degrees(std::atan2(forward.z, forward.x));
  // Roll is zeroed first so that Right() below is the level direction for the new yaw and pitch;
  // the old roll would otherwise enter the measurement.
  camera.roll = 0.0f;
  const glm::vec3 r0 = camera.Right();
  const glm::vec3 u0 = glm::cross(r0, forward);
  // The angle between the level right and the mount's right is the mount's roll. A mount_lean of 0
  // keeps the horizon level and 1 follows the mount fully.
  camera.roll = glm::degrees(std::atan2(-glm::dot(u0, mountRight), glm::dot(r0, mountRight))) * context.camera_requests.mount_lean;
  camera.fov_offset = context.camera_requests.mount_fov;
}

// Collects this moment's state for the free function of the same name. The frame holds pointers to
// the application's own camera, controller and physics and is built anew for each call.
void Application::AnimatePlayerBody(float dt) {
  PlayerBodyFrame frame;
  frame.camera = &camera;
  frame.controller = &player;
  frame.physics = &physics;
  frame.player = context.player;
  frame.seated_vehicle = SeatedVehicle();
  frame.fixed_camera = no_player;
  frame.body_option = context.player_switches.body_shown;
  frame.vr_body_active = VrBodyActive();
  frame.aiming = context.player_switches.aim_requested;
  frame.held_item_materials = vr_rig.held.item_materials;
  qs::AnimatePlayerBody(player_body, scene, frame, body_yaw, dt);
}

Entity Application::SeatedVehicle() const { return qs::SeatedVehicle(scene, physics, context.player_switches.seat_entity); }

bool Application::UpdateVehicleParts() {
  // The steering angle comes from physics through the callback. The result tells UpdateWorld
  // whether world transforms must be rebuilt.
  return qs::UpdateVehicleParts(scene, [this](Entity vehicle) { return physics.GetVehicleInfo(vehicle).steerAngle; });
}

void Application::PoseSeatedBody() { qs::PoseSeatedBody(player_body, scene, physics, SeatedVehicle(), context.player); }

bool Application::VrBodyActive() const {
  // Fake hands count only while there is no session, the same condition under which UpdateWorld
  // poses them.
  return qs::VrBodyActive(xr.Running(), vr_rig.hands.fake_vr && !xr.HasSession());
}

}  // namespace qs
