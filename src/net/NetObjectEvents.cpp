// Object events ("obj"): which action an event asks for, chosen from its keys alone, and applying
// it to the replicated entity through the same clip, graph, montage and ragdoll calls the host's
// scripts made, with the receiver's defaults.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "anim/AnimComponents.h"
#include "anim/AnimGraphDef.h"
#include "anim/AnimationOptions.h"
#include "net/NetComponents.h"
#include "net/NetworkImpl.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorld.h"
#include "physics/Ragdolls.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"

namespace qs {

namespace {

// The fields of one "ev" with their defaults. A field of the wrong JSON type, or a number that is
// not finite, spoils the whole event: a peer's typo must not play half of it.
class EventFields {
 public:
  // Keeps a reference, so the event must outlive this reader.
  explicit EventFields(const Json& ev) : m_ev(ev) {}

  // Tests presence only; a key with a value of the wrong type still counts.
  bool Has(const char* key) const { return m_ev.contains(key); }
  // An absent key gives the fallback and leaves ok alone, while a wrong type gives the fallback
  // and clears ok. Callers can therefore read every field first and check ok once before acting.
  std::string Text(const char* key, const std::string& fallback = {}) {
    const Json* v = Find(key);
    if (!v) return fallback;
    if (!v->is_string()) return Spoil(fallback);
    return v->get<std::string>();
  }
  float Number(const char* key, float fallback) {
    const Json* v = Find(key);
    if (!v) return fallback;
    if (!v->is_number()) return Spoil(fallback);
    const float value = v->get<float>();
    // The check is made after narrowing to float, so 1e300, finite as a double, is refused as
    // well.
    return std::isfinite(value) ? value : Spoil(fallback);
  }
  bool Flag(const char* key, bool fallback) {
    const Json* v = Find(key);
    if (!v) return fallback;
    if (!v->is_boolean()) return Spoil(fallback);
    return v->get<bool>();
  }
  std::vector<std::string> Texts(const char* key) {
    std::vector<std::string> out;
    const Json* v = Find(key);
    if (!v) return out;
    if (!v->is_array()) return Spoil(out);
    for (const Json& item : *v) {
      // One bad element discards the names already gathered, not just itself.
      if (!item.is_string()) return Spoil(std::vector<std::string>{});
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  // The member as an object (an empty one when absent).
  const Json& Object(const char* key) {
    // Static because a reference is returned; a local object would be gone by the time the caller
    // reads it.
    static const Json empty = Json::object();
    const Json* v = Find(key);
    if (!v) return empty;
    if (v->is_object()) return *v;
    // Spoil returns by value, which would not do for a reference, so the flag is cleared by hand.
    ok = false;
    return empty;
  }
  // Once a read has cleared this, no later read sets it again.
  bool ok = true;

 private:
  const Json* Find(const char* key) const {
    auto found = m_ev.find(key);
    return found == m_ev.end() ? nullptr : &*found;
  }
  template <typename T>
  T Spoil(T fallback) {
    ok = false;
    return fallback;
  }
  const Json& m_ev;
};

// The entity and everything below it through Parent links, depth first, each once.
std::vector<Entity> SubtreeDepthFirst(const Registry& registry, Entity root) {
  std::vector<Entity> order;
  const Storage<Parent>* parents = registry.FindStorage<Parent>();
  std::vector<Entity> stack{root};
  std::unordered_set<Entity> seen;
  while (!stack.empty()) {
    const Entity e = stack.back();
    stack.pop_back();
    // The seen set also ends the walk when Parent links form a loop.
    if (!registry.Valid(e) || !seen.insert(e).second) continue;
    order.push_back(e);
    if (!parents) continue;
    const std::vector<Entity>& stored = parents->Entities();
    // Children are pushed last to first so that they leave the stack in stored order: for A and B,
    // B is pushed first and A is visited first.
    for (size_t i = stored.size(); i-- > 0;)
      if (parents->Get(stored[i]).parent == e) stack.push_back(stored[i]);
  }
  return order;
}

}  // namespace

// The order of the tests is the priority when an event carries several keys: one with both "anim"
// and "stop" plays and does not stop. Values are not looked at here; ApplyObjectAction checks
// them.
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

// Expects an action that ChooseObjectAction picked for this same event. The ragdoll cases use
// ragdolls without a null check, and the break case reads its key without looking for it, because
// that choice already settled both.
void Network::Impl::ApplyObjectAction(Entity entity, ObjectAction action, const Json& ev) {
  if (!scene || action == ObjectAction::None) return;
  EventFields f(ev);
  // Called after the last field is read and before anything is changed, so a spoiled event is
  // reported once and has no effect.
  auto spoiled = [&] {
    if (f.ok) return false;
    ReportDrop(1, "an object event has a field of the wrong type");
    return true;
  };
  switch (action) {
    case ObjectAction::Anim: {
      const std::string clip = f.Text("anim");
      PlayOptions options;
      options.loop = f.Flag("loop", false);
      options.speed = f.Number("speed", 1.0f);
      options.fade = f.Number("fade", 0.0f);
      if (!spoiled()) scene->PlayAnimation(clip, options, entity);
      return;
    }
    case ObjectAction::Graph:
      return ApplyGraphEvent(entity, ev);
    case ObjectAction::Montage: {
      const std::string clip = f.Text("montage");
      MontageOptions options;
      options.mask = f.Texts("mask");
      options.children = f.Flag("children", true);
      options.blend_in = f.Number("in", 0.15f);
      options.blend_out = f.Number("out", 0.2f);
      options.speed = f.Number("speed", 1.0f);
      options.start = f.Number("start", 0.0f);
      if (!spoiled()) scene->PlayMontage(entity, clip, options);
      return;
    }
    case ObjectAction::StopMontage: {
      const float blendOut = f.Number("stop_montage", 0.2f);
      if (!spoiled()) scene->StopMontage(entity, blendOut);
      return;
    }
    case ObjectAction::Ragdoll: {
      // The options sit in a nested object with a reader of its own, whose result has to be merged
      // into f.ok or a bad "blend" would pass unnoticed.
      EventFields start(f.Object("ragdoll"));
      const float blend = start.Number("blend", 0.1f);
      f.ok = f.ok && start.ok;
      if (!spoiled()) StartNetRagdoll(entity, blend);
      return;
    }
    case ObjectAction::RagdollPose: {
      const Json& pose = f.Object("ragdoll_pose");
      if (spoiled()) return;
      // A pose may arrive for an entity whose ragdoll is not in this state, for instance when no
      // start event came first. It is then started without a blend, so the pose has something to
      // act on.
      if (ragdolls->State(entity) != 1) StartNetRagdoll(entity, 0.0f);
      ragdolls->ReadPose(entity, pose);
      return;
    }
    case ObjectAction::GetUp: {
      const std::string clip = f.Text("get_up");
      const float blend = f.Number("blend", 0.6f);
      if (!spoiled()) ragdolls->BeginGetUp(*scene, entity, clip, blend);
      return;
    }
    case ObjectAction::Break: {
      // On a const Json, operator[] cannot insert a missing key and requires it to exist.
      const Json& point = ev["break"];
      if (!point.is_array() || point.size() != 3) return;
      float p[3];
      for (int i = 0; i < 3; ++i) {
        if (!point[i].is_number()) return;
        p[i] = point[i].get<float>();
        if (!std::isfinite(p[i])) return;
      }
      auto found = ev.find("force");
      const glm::vec3 at(p[0], p[1], p[2]);
      if (!WithinSnapshotReach(at)) return ReportDrop(1, "an object event breaks at a point out of range");
      // Unlike the other fields, a force that is absent, of the wrong type or not finite does not
      // spoil the event but becomes 200. Finite values are clamped: 25000 becomes 10000 and -5
      // becomes 0.
      float force = found != ev.end() && found->is_number() ? found->get<float>() : 200.0f;
      force = std::isfinite(force) ? std::clamp(force, 0.0f, 10000.0f) : 200.0f;  // as a client's request
      // The break is only queued here, not carried out.
      breakRequests.push_back({entity, at, force});
      return;
    }
    case ObjectAction::Stop: {
      const std::string clip = f.Text("stop");
      const float fade = f.Number("fade", 0.0f);
      if (!spoiled()) scene->StopAnimation(clip, fade, entity);
      return;
    }
    case ObjectAction::Auto: {
      const bool on = f.Flag("auto", true);
      if (spoiled()) return;
      // The animator may sit on a child of the replicated entity, so the whole subtree is
      // switched.
      for (Entity e : SubtreeDepthFirst(scene->registry, entity)) {
        if (CharacterAnimation* animator = scene->registry.TryGet<CharacterAnimation>(e)) {
          animator->auto_animate = on;
          animator->current.clear();  // so that it picks a clip afresh
        }
      }
      return;
    }
    case ObjectAction::None:
      return;
  }
}

// One event may carry several of these keys, and they are applied in a fixed order: parameter,
// trigger, state change, layer weight. All fields are read before the graph is touched, so a bad
// one stops every part.
void Network::Impl::ApplyGraphEvent(Entity entity, const Json& ev) {
  EventFields f(ev);
  const bool set = f.Has("aset"), trigger = f.Has("atrig"), go = f.Has("agoto"), weigh = f.Has("aweight");
  const std::string param = f.Text("aset");
  const std::string triggerName = f.Text("atrig");
  const std::string state = f.Text("agoto");
  // "layer" wins over the name given in "aweight". Both are read either way, so an "aweight" that
  // is not a string spoils the event even when "layer" is present.
  const std::string layerName = f.Text("layer", f.Text("aweight"));
  const float fade = f.Number("fade", 0.2f);
  // "v" is read twice because its default depends on the use: a parameter without it is set to 0,
  // a layer weight to 1. An event with both "aset" and "aweight" shares the one value.
  const float setValue = f.Number("v", 0.0f);
  const float weight = f.Number("v", 1.0f);
  if (!f.ok) return ReportDrop(1, "an object event has a field of the wrong type");
  AnimGraph* graph = FindAnimGraph(*scene, entity);
  if (!graph) return;
  if (set) graph->SetParam(param, setValue);
  if (trigger) graph->Trigger(triggerName);
  // A negative index means no such layer. It cancels only the state change and the weight; the
  // parameter and trigger above have already been applied.
  const int32_t layer = graph->FindLayer(layerName);
  if (go && layer >= 0) graph->GoTo(state, fade, layer);
  if (weigh && layer >= 0 && static_cast<size_t>(layer) < graph->layers.size())
    graph->layers[static_cast<size_t>(layer)].weight = weight;
}

// Does nothing without both a ragdoll system and a physics world.
void Network::Impl::StartNetRagdoll(Entity entity, float blend) {
  if (!ragdolls || !physics) return;
  RagdollOptions options;
  options.blend = blend;
  options.mirror = true;  // the host simulates it; this copy follows its poses
  ragdolls->Start(*scene, *physics, entity, options);
}

void Network::Impl::MakeKinematicIfDynamic(Entity entity) {
  if (!scene || !physics) return;
  const PhysicsBody* body = scene->registry.TryGet<PhysicsBody>(entity);
  // Bodies of another kind are left as they are. The component's kind is only read here, so it
  // still tells later that the object is a dynamic one, which IsPredictable relies on.
  if (!body || body->kind != 1) return;
  physics->MakeKinematic(entity);  // the host drives it
}

// Ownership is not consulted, so this also reaches objects the local player owns; SetOwner is what
// makes a body dynamic again when it passes to this peer.
void Network::Impl::MakeAllKinematic() {
  if (!scene) return;
  // The table can still hold ids whose entity has been destroyed, hence the validity test.
  for (const auto& [id, entity] : replicated)
    if (scene->registry.Valid(entity)) MakeKinematicIfDynamic(entity);
}

}  // namespace qs
