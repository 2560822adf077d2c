// The application's per-frame step around the ragdoll system: runs the ragdolls after the physics
// steps, refreshes world transforms when bones moved, puts got-up characters back on the
// navigation mesh and tells their scripts, and on a network host mirrors get-ups and limp poses
// (ten times a second while they move, once more after they settle). Main thread only.
//
//   RagdollStep step;                 // an Application member
//   step.Reset();                     // at every level start
//   step.Run(scene, services, dt);    // every frame, after the physics steps and breakables
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "physics/Ragdolls.h"
#include "scene/Registry.h"

namespace qs {

class Scene;

// The neighbours the step talks to: the ragdoll system, navigation, the script host and the
// network. The application forwards them to its members.
class RagdollServices {
 public:
  virtual ~RagdollServices() = default;
  virtual bool UpdateRagdolls(Scene& scene, float dt) = 0;
  virtual std::vector<Entity> TakeGotUp() = 0;
  virtual std::vector<Ragdolls::GetUpStart> TakeGetUpStarts() = 0;
  virtual int32_t RagdollState(Entity entity) = 0;  // 0 none, 1 limp, 2 getting up
  virtual bool IsLimp(Entity entity) = 0;
  virtual bool WritePose(const Scene& scene, Entity entity, nlohmann::json& pose) = 0;
  virtual void ResetAgent(Scene& scene, Entity entity) = 0;
  virtual void CallEntityHook(Entity entity, const std::string& hook) = 0;
  virtual bool IsConnected() = 0;
  virtual bool IsHost() = 0;
  virtual void SendObjectEvent(Entity entity, const nlohmann::json& event) = 0;
};

class RagdollStep {
 public:
  static constexpr float kPoseInterval = 0.1f;  // seconds between limp poses sent

  // Forgets which ragdolls had their settled pose sent; the timer keeps running.
  void Reset();
  // One frame of the step (see the file comment).
  void Run(Scene& scene, RagdollServices& services, float dt);

 private:
  void SendPoses(Scene& scene, RagdollServices& services);

  float m_poseTimer = 0.0f;
  std::unordered_set<Entity> m_settledSent;
};

}  // namespace qs
