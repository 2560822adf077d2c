// The ragdoll stage: the ragdoll step with its neighbours, the ragdoll system, navigation, the
// script host and the network.
#include "app/RagdollStage.h"

#include "anim/RagdollStep.h"
#include "nav/Navigation.h"
#include "net/Network.h"
#include "physics/Ragdolls.h"
#include "script/ScriptSystem.h"

#include <nlohmann/json.hpp>

namespace qs {

namespace {

// Runs the ragdoll step against the real subsystems through an adapter, so the step reaches them
// only by the RagdollServices interface. UpdateRagdollStage builds the adapter and calls Run,
// which calls back into these forwards as it needs them. The adapter holds references and no state
// of its own; what lasts between frames lives in the step and the subsystems.
class ApplicationRagdollServices final : public RagdollServices {
 public:
  ApplicationRagdollServices(Ragdolls& ragdolls, PhysicsWorld& physics, Navigation& navigation, ScriptSystem& scripts,
                             Network& network)
      : m_ragdolls(ragdolls), m_physics(physics), m_navigation(navigation), m_scripts(scripts), m_network(network) {}

  // Physics is supplied here, as the interface gives the step no access to it.
  bool UpdateRagdolls(Scene& scene, float dt) override { return m_ragdolls.Update(scene, m_physics, dt); }
  std::vector<Entity> TakeGotUp() override { return m_ragdolls.TakeGotUp(); }
  std::vector<Ragdolls::GetUpStart> TakeGetUpStarts() override { return m_ragdolls.TakeGetUpStarts(); }
  int32_t RagdollState(Entity entity) override { return m_ragdolls.State(entity); }
  bool IsLimp(Entity entity) override { return m_ragdolls.IsLimp(entity); }
  bool WritePose(const Scene& scene, Entity entity, nlohmann::json& pose) override {
    return m_ragdolls.WritePose(scene, entity, pose);
  }
  // The scene comes from the caller because the adapter holds none; Run is handed the stage's
  // scene for this.
  void ResetAgent(Scene& scene, Entity entity) override { m_navigation.ResetAgent(scene, entity); }
  void CallEntityHook(Entity entity, const std::string& hook) override { m_scripts.CallEntityHook(entity, hook); }
  bool IsConnected() override { return m_network.IsConnected(); }
  bool IsHost() override { return m_network.IsHost(); }
  void SendObjectEvent(Entity entity, const nlohmann::json& event) override { m_network.SendObjectEvent(entity, event); }

 private:
  Ragdolls& m_ragdolls;
  PhysicsWorld& m_physics;
  Navigation& m_navigation;
  ScriptSystem& m_scripts;
  Network& m_network;
};

}  // namespace

void UpdateRagdollStage(float dt, const RagdollStage& stage) {
  // Lives on the stack for this call only, so the step must not keep a pointer to it after Run
  // returns.
  ApplicationRagdollServices services(stage.ragdolls, stage.physics, stage.navigation, stage.scripts, stage.network);
  // The step belongs to the caller and persists across frames; made anew here like the adapter, it
  // would lose its pose timer each time.
  stage.step.Run(stage.scene, services, dt);
}

}  // namespace qs
