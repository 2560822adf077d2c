// The ragdoll step: got-up characters back on the navigation mesh and told "on_got_up"; on the
// host, get-up starts and limp poses mirrored as object events.
#include "anim/RagdollStep.h"

#include <nlohmann/json.hpp>

#include "nav/NavComponents.h"
#include "net/NetComponents.h"
#include "scene/Scene.h"

namespace qs {

namespace {

// The entity and everything below it through Parent links, each once.
std::vector<Entity> TreeOf(const Scene& scene, Entity root) {
  std::vector<Entity> tree{root};
  std::unordered_set<Entity> seen{root};
  const Storage<Parent>* parents = scene.registry.FindStorage<Parent>();
  if (!parents) return tree;
  // The list grows while it is walked, which reaches deeper levels; the seen set ends the walk
  // even if Parent links form a loop.
  for (size_t at = 0; at < tree.size(); ++at) {
    for (Entity child : parents->Entities())
      if (parents->Get(child).parent == tree[at] && scene.registry.Valid(child) && seen.insert(child).second)
        tree.push_back(child);
  }
  return tree;
}

}  // namespace

void RagdollStep::Reset() { m_settledSent.clear(); }

void RagdollStep::Run(Scene& scene, RagdollServices& services, float dt) {
  if (services.UpdateRagdolls(scene, dt)) scene.UpdateWorldTransforms();

  for (Entity up : services.TakeGotUp()) {
    if (!scene.registry.Valid(up)) continue;
    // Agents anywhere in the tree are reset before the hook runs, so the script finds them already
    // handled.
    for (Entity e : TreeOf(scene, up))
      if (scene.registry.AllOf<NavAgent>(e)) services.ResetAgent(scene, e);
    services.CallEntityHook(up, "on_got_up");
  }

  const bool hosting = services.IsConnected() && services.IsHost();
  // The starts are taken even when not hosting, and are then dropped rather than sent later.
  for (const Ragdolls::GetUpStart& start : services.TakeGetUpStarts()) {
    if (!hosting || !scene.registry.Valid(start.entity) || !scene.registry.AllOf<Replicated>(start.entity)) continue;
    services.SendObjectEvent(start.entity, {{"get_up", start.clip}, {"blend", start.blend}});
  }

  m_poseTimer += dt;
  if (m_poseTimer < kPoseInterval) return;
  // Set to zero rather than reduced by the interval, so one long frame leads to a single send, not
  // a burst.
  m_poseTimer = 0.0f;
  if (hosting) SendPoses(scene, services);
}

void RagdollStep::SendPoses(Scene& scene, RagdollServices& services) {
  const Storage<Replicated>* replicated = scene.registry.FindStorage<Replicated>();
  if (!replicated) return;
  // Walks a copy, so the loop doesn't depend on the storage staying unchanged during the service
  // calls.
  const std::vector<Entity> entities = replicated->Entities();
  for (size_t i = entities.size(); i-- > 0;) {
    const Entity e = entities[i];
    if (!scene.registry.Valid(e) || services.RagdollState(e) != 1) continue;
    // IsLimp's answer serves here as the settled flag; state 1 alone covers ragdolls still moving.
    const bool settled = services.IsLimp(e);
    // A ragdoll that moves again loses its mark below, so its next settled pose is sent as well.
    if (settled && m_settledSent.count(e)) continue;
    nlohmann::json pose = nlohmann::json::object();
    // A failed write leaves the mark untouched, so an unsent settled pose is tried again next
    // interval.
    if (!services.WritePose(scene, e, pose)) continue;
    if (settled)
      m_settledSent.insert(e);
    else
      m_settledSent.erase(e);
    services.SendObjectEvent(e, {{"ragdoll_pose", pose}});
  }
}

}  // namespace qs
