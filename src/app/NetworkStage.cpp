// The network stage: the local player's state and the session events as script callbacks.
#include "app/NetworkStage.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "anim/PlayerController.h"
#include "app/core/Camera.h"
#include "app/core/GameContext.h"
#include "net/NetComponents.h"
#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"
#include "script/ScriptSystem.h"

namespace qs {

// Polls the session each frame and, while one is active, hands it a snapshot of the local
// character, passes its events to the scripts and takes up a requested level. The snapshot is
// rebuilt on every call, so this code keeps nothing between frames; without a valid player entity
// only has_player is set and the rest stays at its defaults. World transforms are refreshed before
// the events go out, so script callbacks see the positions of this frame.
LocalPlayerState LocalPlayer(const NetworkStage& stage) {
  LocalPlayerState state;
  const Registry& registry = stage.scene.registry;
  state.has_player = registry.Valid(stage.context.player);
  if (!state.has_player) return state;
  const PhysicsWorld& physics = stage.physics;
  state.position = physics.CharacterPosition();
  state.yaw = stage.body_yaw;
  const glm::vec3 velocity = physics.CharacterVelocity();
  // Horizontal speed only: a velocity of (3, -10, 4) gives 5, so falling or jumping adds nothing.
  state.speed = std::sqrt(velocity.x * velocity.x + velocity.z * velocity.z);
  // A free camera reports grounded whatever physics says, so peers aren't told that the character
  // is in the air.
  state.grounded = physics.IsOnGround() || stage.controller.free_camera;
  state.aim = stage.context.player_switches.body_shown ? stage.context.player_switches.aim_amount : 0.0f;
  state.pitch = stage.camera.pitch;
  state.crouched = stage.controller.crouched;
  // The seat travels as its net_id because an Entity handle belongs to this registry. A seat
  // without Replicated leaves the field at its default.
  if (physics.IsSeated() && registry.Valid(stage.context.player_switches.seat_entity)) {
    if (const Replicated* seat = registry.TryGet<Replicated>(stage.context.player_switches.seat_entity)) {
      state.seat = static_cast<uint32_t>(seat->net_id);
    }
  }
  return state;
}

void UpdateNetwork(float dt, const NetworkStage& stage) {
  NetSession& network = stage.network;
  network.Poll(dt);
  if (!network.IsActive()) return;

  network.Update(dt, LocalPlayer(stage));
  stage.scene.UpdateWorldTransforms();  // remote players and objects moved

  using Json = nlohmann::json;
  for (const NetEvent& event : network.TakeEvents()) {
    switch (event.kind) {
      case NetEvent::kConnected:
        // Runs before the broadcast, so handlers of "on_connected" already find the player reset.
        if (stage.reset_player) stage.reset_player();
        stage.scripts.Broadcast("on_connected", Json::array({network.LocalId()}));
        break;
      case NetEvent::kDisconnected:
        stage.scripts.Broadcast("on_disconnected", Json::array({event.text}));
        break;
      case NetEvent::kPlayerJoined:
        stage.scripts.Broadcast("on_player_joined", Json::array({event.id}));
        break;
      case NetEvent::kPlayerLeft:
        stage.scripts.Broadcast("on_player_left", Json::array({event.id}));
        break;
      case NetEvent::kMessage:
        stage.scripts.Broadcast("on_net_message", Json::array({event.text, event.value, event.id}));
        break;
      default:
        break;
    }
  }

  const std::string requested = network.TakeLevelChange();
  // The resolver is optional, and calling an empty std::function would throw; without one the
  // request goes no further.
  if (requested.empty() || !stage.resolve_level) return;
  std::string level = stage.resolve_level(requested);
  // A refused path leaves next_level untouched, so it can't cancel a change that is already
  // pending.
  if (!level.empty()) stage.context.level.next_level = std::move(level);
}

}  // namespace qs
