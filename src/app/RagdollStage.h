// The World stage's ragdolls, after the physics steps and breakables: the ragdoll system's step,
// the get-ups and the host's mirroring of limp bodies, with the step's neighbours (navigation, the
// script host, the network) passed in.
//
//   qs::UpdateRagdollStage(scaledDt, {scene, ragdolls, ragdoll_step, physics, navigation, scripts, network});
//
// Main thread only.
#pragma once

namespace qs {

class Navigation;
class Network;
class PhysicsWorld;
class RagdollStep;
class Ragdolls;
class Scene;
class ScriptSystem;

// What the ragdoll stage reads and writes.
struct RagdollStage {
  Scene& scene;
  Ragdolls& ragdolls;
  RagdollStep& step;  // the pose timer and the ragdolls whose settled pose went out
  PhysicsWorld& physics;
  Navigation& navigation;
  ScriptSystem& scripts;
  Network& network;
};

// One frame of the ragdolls.
void UpdateRagdollStage(float dt, const RagdollStage& stage);

}  // namespace qs
