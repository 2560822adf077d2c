// Object events ("obj"): which action an event asks for, chosen from its keys alone, and applying
// it to the replicated entity through the animation and ragdoll services.
#include <cmath>

#include "net/NetComponents.h"
#include "net/NetworkImpl.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"

namespace qs {

Network::Impl::ObjectAction Network::Impl::ChooseObjectAction(const Json& ev, bool ragdollsAttached) {
  if (!ev.is_object()) return ObjectAction::None;
  auto has = [&ev](const char* key) { return ev.contains(key); };
  if (has("anim")) return ObjectAction::Anim;
  if (has("aset") || has("atrig") || has("agoto") || has("aweight")) return ObjectAction::Graph;
  if (has("montage")) return ObjectAction::Montage;
  if (has("stop_montage")) return ObjectAction::StopMontage;
  // Without a ragdoll system these fall through to the later keys.
  if (ragdollsAttached && has("ragdoll")) return ObjectAction::Ragdoll;
  if (ragdollsAttached && has("ragdoll_pose")) return ObjectAction::RagdollPose;
  if (ragdollsAttached && has("get_up")) return ObjectAction::GetUp;
  if (has("break")) return ObjectAction::Break;
  if (has("stop")) return ObjectAction::Stop;
  if (has("auto")) return ObjectAction::Auto;
  return ObjectAction::None;
}

void Network::Impl::ApplyObjectAction(Entity entity, ObjectAction action, const Json& ev) {
  switch (action) {
    case ObjectAction::Break: {
      const Json& point = ev["break"];
      if (!point.is_array() || point.size() != 3) return;
      float p[3];
      for (int i = 0; i < 3; ++i) {
        if (!point[i].is_number()) return;
        p[i] = point[i].get<float>();
        if (!std::isfinite(p[i])) return;
      }
      auto force = ev.find("force");
      float f = force != ev.end() && force->is_number() ? force->get<float>() : 200.0f;
      if (!std::isfinite(f)) f = 200.0f;
      breakRequests.push_back({entity, glm::vec3(p[0], p[1], p[2]), f});
      return;
    }
    // The clip, graph, montage, ragdoll and automatic-animation services of the animation and
    // ragdoll systems are not there yet: these actions change nothing until they are.
    case ObjectAction::Anim:
    case ObjectAction::Graph:
    case ObjectAction::Montage:
    case ObjectAction::StopMontage:
    case ObjectAction::Ragdoll:
    case ObjectAction::RagdollPose:
    case ObjectAction::GetUp:
    case ObjectAction::Stop:
    case ObjectAction::Auto:
    case ObjectAction::None:
      return;
  }
}

void Network::Impl::MakeKinematicIfDynamic(Entity entity) {
  if (!scene || !physics) return;
  const PhysicsBody* body = scene->registry.TryGet<PhysicsBody>(entity);
  if (!body || body->kind != 1) return;
  physics->MakeKinematic(entity);  // the host drives it
}

void Network::Impl::MakeAllKinematic() {
  if (!scene) return;
  for (const auto& [id, entity] : replicated)
    if (scene->registry.Valid(entity)) MakeKinematicIfDynamic(entity);
}

}  // namespace qs
