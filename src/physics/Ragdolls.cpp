// The ragdoll system: attaching to the physics world, starting a ragdoll on a character, pushing
// it, the queries, and the definition cache on the armature's rig.
#include "physics/Ragdolls.h"

#include <algorithm>
#include <deque>
#include <unordered_set>

#include <glm/geometric.hpp>
#include <nlohmann/json.hpp>

#include "anim/AnimComponents.h"
#include "app/core/Log.h"
#include "app/core/OutsideJson.h"
#include "nav/NavComponents.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorldImpl.h"
#include "physics/RagdollInstance.h"
#include "physics/SoftBodyComponents.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"

namespace qs {

namespace {

// Prefers the matrix already stored on the entity and asks the scene only when there is none.
glm::mat4 CurrentWorld(const Scene& scene, Entity e) {
  if (const WorldTransform* wt = scene.registry.TryGet<WorldTransform>(e)) return wt->world;
  return scene.WorldMatrix(e);
}

// Every entity below root (root included), depth first, each once.
std::vector<Entity> Subtree(const ChildrenMap& children, Entity root) {
  std::vector<Entity> out;
  std::vector<Entity> stack{root};
  std::unordered_set<Entity> seen;
  while (!stack.empty()) {
    const Entity at = stack.back();
    stack.pop_back();
    if (!seen.insert(at).second) continue;
    out.push_back(at);
    auto it = children.find(at);
    // Pushed in reverse, so the stack hands the children back in their listed order.
    if (it != children.end()) stack.insert(stack.end(), it->second.rbegin(), it->second.rend());
  }
  return out;
}

}  // namespace

// ---- the object ----

Ragdolls::Ragdolls() : m_impl(std::make_unique<Impl>()) {}

// The hook captures this, so it has to be emptied before the object goes. The world is used here,
// so once attached it must outlive this object.
Ragdolls::~Ragdolls() {
  if (m_impl->world) m_impl->world->resetHook = nullptr;
  Clear();
}

void Ragdolls::Attach(PhysicsWorld& world) {
  m_impl->world = &world;
  world.resetHook = [this] { Clear(); };
}

// Bodies and joints leave the world before the instances are destroyed; otherwise the world would
// keep pointers to freed constraints.
void Ragdolls::Clear() {
  for (auto& instance : m_impl->instances) m_impl->RemoveRagdollBodies(*instance);
  m_impl->instances.clear();
  m_impl->gotUp.clear();
  m_impl->getUpStarts.clear();
}

// Two passes, so an entity that is one ragdoll's owner and also another's part bone finds the one
// it owns. Within a pass the earliest started wins.
Ragdolls::Instance* Ragdolls::Impl::Find(Entity e) const {
  if (e == NullEntity) return nullptr;
  for (const auto& instance : instances)
    if (instance->entity == e || instance->owner == e || instance->armature == e) return instance.get();
  for (const auto& instance : instances)
    if (std::find(instance->partBones.begin(), instance->partBones.end(), e) != instance->partBones.end())
      return instance.get();
  return nullptr;
}

// Can be called again at no cost, as it returns when no bodies are left. The captured poses stay
// in the instance, so a frozen ragdoll can still be posed.
void Ragdolls::Impl::RemoveRagdollBodies(Instance& instance) {
  if (!instance.ragdoll) return;
  RagdollBodies& bodies = *instance.ragdoll;
  if (world) {
    PhysicsWorld::Impl& w = world->Internals();
    // Constraints go before the bodies they refer to, and leave the simulation before clearing the
    // vector frees them. A slot may be null, for a part that has no joint.
    for (auto& joint : bodies.joints)
      if (joint && w.system) w.system->removeConstraint(joint.get());
    bodies.joints.clear();
    for (auto& friction : bodies.frictions)
      if (w.system) w.system->removeConstraint(friction.get());
    bodies.frictions.clear();
    // The id is given up last, because the two calls before it still work with it.
    for (BodyId id : bodies.bodies) {
      world->UnregisterBody(id);
      w.RemoveFromSimulation(id);
      w.ids.Remove(id);
    }
  }
  instance.ragdoll.reset();
}

void Ragdolls::Impl::Erase(const Instance* instance) {
  instances.erase(std::remove_if(instances.begin(), instances.end(),
                                 [instance](const std::unique_ptr<Instance>& i) { return i.get() == instance; }),
                  instances.end());
}

// ---- definitions ----

std::shared_ptr<const RagdollDef> Ragdolls::DefFor(Scene& scene, const RagdollSkeleton& skeleton) {
  const Entity firstJoint = skeleton.joints.empty() ? NullEntity : skeleton.joints.front();
  // The cache sits on the armature or, for a skeleton without one, on its first joint.
  const Entity rigEntity = skeleton.armature != NullEntity ? skeleton.armature : firstJoint;
  Registry& reg = scene.registry;
  if (!reg.Valid(rigEntity)) return nullptr;  // a skin whose first joint has no node
  RagdollRig& rig = reg.AllOf<RagdollRig>(rigEntity) ? reg.Get<RagdollRig>(rigEntity) : reg.Emplace<RagdollRig>(rigEntity);
  if (rig.def || rig.tried) return rig.def;
  // Set before the work, so a failure is remembered too: later calls return the empty definition
  // without trying or warning again.
  rig.tried = true;

  auto def = std::make_shared<RagdollDef>();
  bool read = false;
  if (!rig.json.empty()) {
    const nlohmann::json value = ParseOutsideJson(rig.json, "qs_ragdoll");
    read = !value.is_discarded() && RagdollDef::Read(value, *def);
    if (!read) Log("warn ", "Ragdoll: the armature's qs_ragdoll can't be read; making one from its bones");
  }
  // The bones are used both when the rig has no JSON and when its JSON can't be read.
  if (!read && !RagdollDef::FromBones(scene, skeleton.armature, skeleton.joints, *def)) {
    Log("warn ", "Ragdoll: no ragdoll for this skeleton (give its armature one in Blender: Generate Ragdoll)");
    return nullptr;
  }
  rig.def = def;
  return rig.def;
}

std::vector<std::string> Ragdolls::Bones(Scene& scene, Entity e) {
  std::vector<std::string> bones;
  RagdollSkeleton skeleton;
  if (!scene.registry.Valid(e) || !FindSkeleton(scene, e, skeleton)) return bones;
  // Asking for the names may already add a RagdollRig to the rig entity, through the cache in
  // DefFor.
  const std::shared_ptr<const RagdollDef> def = DefFor(scene, skeleton);
  if (!def) return bones;
  for (const RagdollDef::Part& part : def->parts) bones.push_back(part.bone);
  return bones;
}

// ---- starting ----

bool Ragdolls::Start(Scene& scene, PhysicsWorld& world, Entity e, const RagdollOptions& options) {
  Registry& reg = scene.registry;
  Impl& impl = *m_impl;
  if (!reg.Valid(e)) return false;

  if (Instance* covering = impl.Find(e)) {
    // Already limp: of the new options only the impulse counts, and the result is true even if the
    // push is refused.
    if (covering->state == 1) {
      if (options.impulse != glm::vec3(0.0f)) Push(e, options.impulse, options.hasPoint ? std::optional(options.point) : std::nullopt);
      return true;
    }
    // Interrupted while getting up: the bodies are switched back on, then the character starts
    // over as if it had no ragdoll.
    for (Entity body : covering->disabledBodies)
      if (reg.Valid(body)) world.SetBodyEnabled(body, true);
    // Copied out first, because Erase destroys covering. The restart uses the character's entity,
    // as e may be just one of its bones.
    const Entity restart = covering->entity;
    impl.RemoveRagdollBodies(*covering);
    impl.Erase(covering);
    return Start(scene, world, restart, options);
  }

  RagdollSkeleton skeleton;
  bool walked = false;
  std::unordered_set<Entity> seen;
  // Climbs from e until an entity has a skeleton, so a hit on a hand bone or a held item reaches
  // its character; seen stops a cycle of parents.
  while (!FindSkeleton(scene, e, skeleton)) {
    const Parent* parent = reg.TryGet<Parent>(e);
    if (!seen.insert(e).second || !parent || !reg.Valid(parent->parent)) return false;
    e = parent->parent;
    walked = true;
  }
  // A climb that ends at the armature goes one step further, so the character above it becomes the
  // owner that gets moved. A streaming cell's root is not a character and is left alone.
  if (walked && e == skeleton.armature) {
    const Parent* parent = reg.TryGet<Parent>(e);
    if (parent && reg.Valid(parent->parent) && !reg.AllOf<StreamCellRoot>(parent->parent)) {
      e = parent->parent;
      skeleton.owner = e;
    }
  }
  // The climb may have led to a character that already has a ragdoll; it is neither pushed nor
  // restarted here.
  if (Instance* covering = impl.Find(e)) return covering->state == 1;

  std::shared_ptr<const RagdollDef> def = DefFor(scene, skeleton);
  if (!def) return false;

  auto instance = std::make_unique<Instance>();
  Instance& r = *instance;
  r.entity = e;
  r.owner = skeleton.owner;
  r.armature = skeleton.armature;
  r.def = def;
  r.options = options;

  std::unordered_map<std::string, Entity> byName;
  for (Entity joint : skeleton.joints) {
    if (!reg.Valid(joint)) continue;
    // emplace keeps the first joint when two share a name.
    if (const NameComponent* name = reg.TryGet<NameComponent>(joint)) byName.emplace(name->name, joint);
  }
  for (const RagdollDef::Part& part : def->parts) {
    auto it = byName.find(part.bone);
    // Only the local instance has been filled so far, so failing here or at the node lookup below
    // leaves no tag, switched-off body or half-made ragdoll behind.
    if (it == byName.end()) {
      Log("warn ", "Ragdoll: no bone '%s' in this skeleton", part.bone.c_str());
      return false;
    }
    r.partBones.push_back(it->second);
  }

  const ChildrenMap children = BuildChildrenMap(scene);
  // Breadth first, so parents get a lower index than their children, which the posing methods rely
  // on. With hips at 0, a spine and a leg below it both store 0 as their parent; -1 means directly
  // under the armature or, without one, the world.
  std::deque<std::pair<Entity, int32_t>> queue;
  if (r.armature != NullEntity) {
    auto it = children.find(r.armature);
    if (it != children.end())
      for (Entity child : it->second) queue.push_back({child, -1});
  } else {
    for (Entity joint : skeleton.joints) {
      if (!reg.Valid(joint)) continue;
      const Parent* p = reg.TryGet<Parent>(joint);
      if (!p || !reg.Valid(p->parent)) queue.push_back({joint, -1});
    }
  }
  std::unordered_set<Entity> visited;
  while (!queue.empty()) {
    const auto [node, parentIndex] = queue.front();
    queue.pop_front();
    if (!visited.insert(node).second) continue;
    const Transform* t = reg.TryGet<Transform>(node);
    // Meshes and skins are not bones: neither they nor what hangs below them is queued.
    if (!t || reg.AllOf<MeshRenderer>(node) || reg.AllOf<Skin>(node)) continue;
    const int32_t index = static_cast<int32_t>(r.nodes.size());
    r.nodes.push_back(node);
    r.nodeParent.push_back(parentIndex);
    r.startLocals.push_back(*t);
    auto it = children.find(node);
    if (it != children.end())
      for (Entity child : it->second) queue.push_back({child, index});
  }

  r.nodeToPart.assign(r.nodes.size(), -1);
  for (size_t i = 0; i < r.partBones.size(); ++i) {
    auto at = std::find(r.nodes.begin(), r.nodes.end(), r.partBones[i]);
    // A part's bone the walk did not reach, such as one below a mesh, could not be posed.
    if (at == r.nodes.end()) return false;
    r.nodeToPart[size_t(at - r.nodes.begin())] = static_cast<int32_t>(i);
  }
  for (Entity bone : r.partBones) r.startBonePoses.push_back(DecomposePose(CurrentWorld(scene, bone)));
  r.nodeWorld.assign(r.nodes.size(), glm::mat4(1.0f));

  // Switches off the character's own bodies, so they don't collide with the ragdoll's parts; those
  // marked on_bone stay on. The list is what Update, or a restart, switches on again.
  for (Entity below : Subtree(children, r.owner)) {
    const PhysicsBody* body = reg.TryGet<PhysicsBody>(below);
    if (world.HasBody(below) && !(body && body->on_bone)) {
      world.SetBodyEnabled(below, false);
      r.disabledBodies.push_back(below);
    }
    if (reg.AllOf<NavAgent>(below)) reg.EmplaceOrReplace<Ragdolled>(below);
  }
  reg.EmplaceOrReplace<Ragdolled>(r.owner);
  impl.instances.push_back(std::move(instance));
  return true;
}

// ---- pushing and queries ----

bool Ragdolls::Push(Entity e, glm::vec3 impulse, std::optional<glm::vec3> point) {
  Instance* r = m_impl->Find(e);
  return r && m_impl->PushInstance(*r, e, impulse, point);
}

bool Ragdolls::Impl::PushInstance(Instance& instance, Entity e, glm::vec3 impulse, std::optional<glm::vec3> point) {
  Instance* r = &instance;
  if (r->state != 1) return false;
  // A single NaN would spread through the simulation, so non-finite input is refused before it
  // reaches a body.
  if (!Finite(impulse) || (point && !Finite(*point))) return false;
  if (r->pending) {
    // Impulses add up until the bodies exist, but only the latest point and bone are kept.
    r->options.impulse += impulse;
    if (point) {
      r->options.hasPoint = true;
      r->options.point = *point;
    }
    for (size_t i = r->partBones.size(); i-- > 0;) {
      if (r->partBones[i] == e) {
        r->options.bone = r->def->parts[i].bone;
        break;
      }
    }
    return true;
  }
  // Mirrors and frozen ragdolls hold no bodies and can't be pushed.
  if (!r->ragdoll || !world) return false;
  PhysicsWorld::Impl& w = world->Internals();
  // The part is chosen in order: the bone asked for, else the part whose centre is nearest to the
  // point, else none, and the whole body is pushed.
  int32_t part = -1;
  for (size_t i = r->partBones.size(); i-- > 0;) {
    if (r->partBones[i] == e) {
      part = static_cast<int32_t>(i);
      break;
    }
  }
  if (part < 0 && point) {
    float best = INFINITY;
    for (size_t i = 0; i < r->positions.size(); ++i) {
      const float d = glm::length(r->positions[i] - *point);
      if (d < best) {
        best = d;
        part = static_cast<int32_t>(i);
      }
    }
  }
  if (part < 0) {
    // Every part gets the same change of velocity, so the body moves off without twisting: 160 N s
    // on a mass of 80 gives 2 m/s. The floor of 1 avoids a division by zero or a tiny mass.
    const glm::vec3 dv = impulse / std::max(1.0f, r->def->mass);
    for (BodyId id : r->ragdoll->bodies) {
      if (btRigidBody* body = w.ids.Body(id)) {
        body->setLinearVelocity(body->getLinearVelocity() + ToBt(dv));
        body->activate(true);
      }
    }
    return true;
  }
  btRigidBody* body = w.ids.Body(r->ragdoll->bodies[size_t(part)]);
  if (!body) return false;
  if (point) {
    // Bullet wants the point relative to the centre of mass; an impulse off the centre also spins
    // the part.
    body->applyImpulse(ToBt(impulse), ToBt(*point) - body->getCenterOfMassPosition());
  } else {
    body->applyCentralImpulse(ToBt(impulse));
  }
  // Bullet does not wake a sleeping body for an impulse, so without this the push might not show.
  body->activate(true);
  return true;
}

int32_t Ragdolls::State(Entity e) const {
  const Instance* r = m_impl->Find(e);
  return r ? r->state : 0;
}

bool Ragdolls::IsSettled(Entity e) const {
  const Instance* r = m_impl->Find(e);
  return r && r->state == 1 && !r->pending && r->settledTime > 0.0f;
}

bool Ragdolls::Impl::FaceUp(const Instance& r) {
  // Before the build there is no rotation to judge by, so the answer is false.
  if (r.pending || r.rotations.empty()) return false;
  return (r.rotations[0] * r.localForward).y > 0.0f;
}

bool Ragdolls::IsFaceUp(Entity e) const {
  const Instance* r = m_impl->Find(e);
  return r && Impl::FaceUp(*r);
}

}  // namespace qs
