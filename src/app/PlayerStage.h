// The frame's player step before the scripts run: the scripts' player switches copied into the
// controller with the flying request and what the world says of the character (airborne, water
// depth), then the controller's movement intent from the scripted movement or the input.
//
//   qs::ApplyPlayerSwitches(stage);
//   PhysicsWorld::CharacterInput intent = qs::UpdatePlayerIntent(scaledDt, lookActive, stage);
//
// Main thread only.
#pragma once

#include "physics/PhysicsWorld.h"

namespace qs {

class InputMap;
class PlayerController;
class Scene;
struct Camera;
struct GameContext;

// What the player step reads and writes.
struct PlayerStage {
  PlayerController& controller;
  GameContext& context;  // the player switches; the flying request is taken here
  const Scene& scene;
  const PhysicsWorld& physics;
  const InputMap& input;
  Camera& camera;
  bool keep_free_camera = false;  // a camera placed by "--camera" keeps flying when flight is disallowed
};

// The scripts' options into the controller, then the flying request, the airborne state and the
// water depth at the character (-1 without an ocean or when seated).
void ApplyPlayerSwitches(const PlayerStage& stage);

// The controller's movement request for this frame: the scripted movement while set, else the
// input's while the player may look and move; nothing while the camera is scripted.
PhysicsWorld::CharacterInput UpdatePlayerIntent(float dt, bool lookActive, const PlayerStage& stage);

}  // namespace qs
