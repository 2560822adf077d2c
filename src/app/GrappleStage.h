// The World stage's grapple: the fire and release input on the desktop and from the VR hands'
// triggers, the point the rope hangs from, the hook's step, and the sharing of ropes with peers.
//
//   qs::UpdateGrappleStage(hasControl ? scaledDt : 0.0f, {scene, physics, scripts, network, grapple,
//                          controls, sender, remote, input, camera, player, body, context, ...});
//
// Main thread only.
#pragma once

#include "scene/Registry.h"

namespace qs {

class Grapple;
class GrappleControls;
class InputMap;
class Network;
class PhysicsWorld;
class PlayerController;
class RemoteRopes;
class RopeSender;
class Scene;
class ScriptSystem;
struct Camera;
struct GameContext;
struct PlayerBody;

// What the grapple stage reads and writes.
struct GrappleStage {
  Scene& scene;
  PhysicsWorld& physics;
  ScriptSystem& scripts;  // asks whether the aimed entity is usable (a VR trigger then uses it)
  Network& network;
  Grapple& grapple;
  GrappleControls& controls;
  RopeSender& rope_sender;
  RemoteRopes& remote_ropes;
  const InputMap& input;
  const Camera& camera;
  const PlayerController& controller;
  const PlayerBody& body;  // its right hand holds the rope in third person
  GameContext& context;    // the VR hands and the climbing switch; haptic pulses are queued here
  bool vr_running = false;
  bool has_player = false;          // the level has a player and its entity is alive
  Entity seated_vehicle = NullEntity;
};

// One frame of the grapple: input (none when dt is 0, without the player, seated or in free
// flight), the hook's step from the rope's origin, then the ropes' sharing.
void UpdateGrappleStage(float dt, const GrappleStage& stage);

// Sends the local rope to the peers when due and draws the remote players' ropes; without a
// connection every remote rope is destroyed.
void SyncGrappleRopes(float dt, const GrappleStage& stage);

}  // namespace qs
