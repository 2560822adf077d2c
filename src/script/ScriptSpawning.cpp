// Making and removing whole groups of entities while a level runs: a copy of an entity with
// everything under it, a model file as new entities, a streamed cell, and the network's requests.
// New entities get their bodies here and their scripts start before the call returns.
#include "anim/AnimComponents.h"
#include "app/core/Executable.h"
#include "app/core/GameContext.h"
#include "nav/NavComponents.h"
#include "nav/Navigation.h"
#include "net/NetComponents.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorld.h"
#include "physics/SoftBodyComponents.h"
#include "render/RenderComponents.h"
#include "scene/Scene.h"
#include "scene/WorldStreaming.h"
#include "script/ScriptComponents.h"
#include "script/ScriptFrame.h"
#include "script/ScriptPaths.h"
#include "script/ScriptSystemImpl.h"

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

namespace qs {

namespace {

namespace fs = std::filesystem;

// Builds groups of entities and brings them to life in stages. CloneEntity lets CloneHierarchy
// create the entities and their components into a list, then walks that list for matrices and
// bodies, vehicles, navigation agents and scripts. Models and prepared cells go through
// StartSpawned instead, which gathers the new group by its Parent links and runs similar stages.
// In both, each body is requested before the first vehicle is made, and scripts start last,
// because a script may use or destroy any entity of the group.
template <class T>
void CopyComponent(Registry& registry, Entity from, Entity to) {
  if (const T* value = registry.TryGet<T>(from)) {
    const T copy = *value;  // Emplace may grow the storage under the reference
    registry.Emplace<T>(to, copy);
  }
}

// True when the entity's Parent chain reaches root (within the link bound).
bool Reaches(const Registry& registry, Entity e, Entity root) {
  // The bound ends the walk when links form a loop. The root does not reach itself unless it is in
  // such a loop, so callers add it on their own.
  for (int links = 0; links < kMaxChainLinks; ++links) {
    const Parent* parent = registry.TryGet<Parent>(e);
    if (!parent) return false;
    if (parent->parent == root) return true;
    e = parent->parent;
  }
  return false;
}

// The file a model path names: "engine:" in the engine's asset folder, a relative path in the
// level's folder, an absolute path as it is.
fs::path ResolveModelPath(const std::string& path, const std::string& levelFolder) {
  // rfind at position 0 tests only the prefix, which is 7 characters long: "engine:models/a.glb"
  // becomes assets/models/a.glb beside the executable.
  if (path.rfind("engine:", 0) == 0) return ExecutableFolder() / "assets" / path.substr(7);
  return fs::path(ResolveLevelPath(levelFolder, path));
}

}  // namespace

// Accepts a relative path, with or without the "engine:" prefix, that has no ".." step. The prefix
// is cut off first, so "engine:" alone is refused as empty and the part after it must be relative
// too. Only a whole step counts: "a/../b" is refused, while "a..b/c" passes.
bool IsSafeNetworkModelPath(const std::string& path) {
  const std::string rest = path.rfind("engine:", 0) == 0 ? path.substr(7) : path;
  if (rest.empty() || IsAbsoluteAnywhere(rest)) return false;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find_first_of("/\\", start);
    // The last step has no separator, so it ends at the size; start then becomes size + 1 and the
    // loop ends. For "a/.." the steps are 0 to 1 and 2 to 4, and the second one is refused.
    if (end == std::string::npos) end = rest.size();
    if (rest.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

// Copies one entity and then its children, depth first, so a parent stands before its children in
// the list. Only the component types named here are carried over; a new type needs its own line.
// State tied to the source's own body, crowd slot or constraint is reset, and CloneEntity has the
// copy's own made afterwards.
Entity ScriptSystem::Impl::CloneHierarchy(Entity source, const Transform& transform, Entity parent,
                                          std::vector<Entity>& list, int depth) {
  Scene& scene = *context->scene;
  Registry& registry = scene.registry;
  const NameComponent* name = registry.TryGet<NameComponent>(source);
  const Entity e = scene.CreateEntity(name ? name->name : std::string(), transform);
  if (e == NullEntity) return NullEntity;
  list.push_back(e);
  if (parent != NullEntity) registry.Emplace<Parent>(e, Parent{parent});

  CopyComponent<MeshRenderer>(registry, source, e);
  if (const PhysicsBody* body = registry.TryGet<PhysicsBody>(source)) {
    PhysicsBody copy = *body;
    copy.body_id = -1;  // the body is made afterwards
    registry.Emplace<PhysicsBody>(e, copy);
  }
  CopyComponent<Light>(registry, source, e);
  CopyComponent<Teleporter>(registry, source, e);
  CopyComponent<RagdollRig>(registry, source, e);
  CopyComponent<AnimGraph>(registry, source, e);
  CopyComponent<CustomProps>(registry, source, e);
  CopyComponent<Sprite>(registry, source, e);
  CopyComponent<Script>(registry, source, e);
  if (registry.AllOf<Replicated>(source)) {
    // A new replicated entity, announced by the host as such.
    Replicated fresh;
    fresh.source = registry.Get<Replicated>(source).source;
    registry.Emplace<Replicated>(e, fresh);
  }
  CopyComponent<CharacterAnimation>(registry, source, e);
  CopyComponent<ParticleEmitter>(registry, source, e);
  if (const NavAgent* agent = registry.TryGet<NavAgent>(source)) {
    NavAgent copy = *agent;
    // The source's crowd slot must not be shared; AddAgent registers the copy later. Without a
    // target, the copy does not set off for the source's destination.
    copy.crowd_index = -1;
    copy.has_target = false;
    registry.Emplace<NavAgent>(e, copy);
  }
  CopyComponent<Vehicle>(registry, source, e);
  CopyComponent<GaitAnimation>(registry, source, e);
  // The copy gets a default Wheel; nothing is taken over from the source's.
  if (registry.AllOf<Wheel>(source)) registry.Emplace<Wheel>(e);
  CopyComponent<Cloth>(registry, source, e);
  if (const Joint* joint = registry.TryGet<Joint>(source)) {
    Joint copy = *joint;
    // The copy is a joint of its own: not made, not broken, nothing measured yet.
    copy.built = copy.broken = false;
    copy.impulse = 0.0f;
    copy.waits = 0;
    registry.Emplace<Joint>(e, copy);
  }
  if (const HairGroom* groom = registry.TryGet<HairGroom>(source)) {
    HairGroom copy = *groom;
    copy.attached = NullEntity;  // the copy's hair is built anew
    registry.Emplace<HairGroom>(e, copy);
  }

  // Guards against a loop of parents: at the limit the entity itself is copied, but not its
  // children.
  if (depth >= kMaxChainLinks) return e;
  // The children are collected before any is cloned, because each clone adds a Parent and so
  // changes the storage walked here.
  std::vector<Entity> children;
  if (const Storage<Parent>* parents = registry.FindStorage<Parent>()) {
    const std::vector<Entity>& stored = parents->Entities();
    for (size_t i = stored.size(); i-- > 0;) {
      if (parents->Get(stored[i]).parent == source) children.push_back(stored[i]);
    }
  }
  for (Entity child : children) {
    if (!registry.Valid(child)) continue;
    // Taken by value, since creating entities in the recursion may move the stored transforms.
    const Transform local = registry.Get<Transform>(child);
    CloneHierarchy(child, local, e, list, depth + 1);
  }
  return e;
}

// The position is in the script frame, with Z up. Without one the copy takes the source's world
// pose, because it becomes a root with no parent: a source at (1, 0, 0) under an unrotated,
// unscaled parent at (5, 0, 0) gives a copy at (6, 0, 0).
Entity ScriptSystem::Impl::CloneEntity(Entity source, const std::optional<glm::vec3>& scriptPosition) {
  if (!context || !context->scene) return NullEntity;
  Scene& scene = *context->scene;
  Registry& registry = scene.registry;
  if (!registry.Valid(source)) return NullEntity;

  Transform placed = Transform::FromMatrix(scene.WorldMatrix(source));
  if (scriptPosition) placed.position = ZUpToYUp(*scriptPosition);
  std::vector<Entity> list;
  const Entity root = CloneHierarchy(source, placed, NullEntity, list);

  for (Entity e : list) {
    // Written now, before the physics world gets the entity, instead of at the next transform
    // update.
    if (WorldTransform* world = registry.TryGet<WorldTransform>(e)) world->world = scene.WorldMatrix(e);
    if (context->physics) context->physics->AddEntity(scene, e);
  }
  // Joint ends name bodies; the physics world resolves the names when it makes the constraints.
  // A vehicle needs its wheels' entities and its own body first.
  for (Entity e : list) {
    if (context->physics && registry.AllOf<Vehicle>(e)) context->physics->CreateVehicle(scene, e);
  }
  if (context->navigation) {
    for (Entity e : list) {
      if (registry.AllOf<NavAgent>(e)) context->navigation->AddAgent(scene, e);
    }
  }
  for (Entity e : list) {
    // Checked again for each entity, because a start function run earlier in this loop may have
    // destroyed this one or already started its script.
    if (!registry.Valid(e) || FindInstance(e)) continue;
    const Script* found = registry.TryGet<Script>(e);
    if (!found) continue;
    // A copy, because the started script may add Script components and move the storage.
    // RunOnStart takes the last instance, so a successful StartScriptInstance has to leave the new
    // one at the back.
    const Script script = *found;
    if (StartScriptInstance(e, script.name, script.source)) RunOnStart(instances.back());
  }
  return root;
}

// The entities argument only tells whether loading gave anything; the group itself is found
// through the Parent links. With copy set, the group gets bodies and vehicles but neither
// navigation agents nor running scripts.
Entity ScriptSystem::Impl::StartSpawned(Entity root, const std::vector<Entity>& entities, bool copy) {
  Scene& scene = *context->scene;
  Registry& registry = scene.registry;
  if (entities.empty()) {
    // Nothing was loaded, so the root made for it is removed rather than left behind empty.
    DestroyEntity(root);
    return NullEntity;
  }
  scene.UpdateWorldTransforms();
  // The group is collected first and changed afterwards, so components are not added or removed
  // during the registry walk.
  std::vector<Entity> spawned{root};
  registry.EachEntity([&](Entity e) {
    if (e != root && Reaches(registry, e, root)) spawned.push_back(e);
  });
  for (Entity e : spawned) {
    if (context->physics) context->physics->AddEntity(scene, e);
    // Must come before the next line, which would otherwise add the copy's agent to the
    // navigation.
    if (copy) registry.Remove<NavAgent>(e);
    if (context->navigation && registry.AllOf<NavAgent>(e)) context->navigation->AddAgent(scene, e);
  }
  for (Entity e : spawned) {
    if (context->physics && registry.AllOf<Vehicle>(e)) context->physics->CreateVehicle(scene, e);
  }
  if (!copy) {
    for (Entity e : spawned) {
      // An entity marked Template keeps its Script component, but the script is not started.
      if (!registry.Valid(e) || registry.AllOf<Template>(e) || FindInstance(e)) continue;
      const Script* found = registry.TryGet<Script>(e);
      if (!found) continue;
      const Script script = *found;
      if (StartScriptInstance(e, script.name, script.source)) RunOnStart(instances.back());
    }
  }
  return root;
}

// The root is named after the file, so "props/crate.glb" gives "crate". The out list is filled
// before scripts start; when copy is false, a script may already have destroyed some of its
// entities on return.
Entity ScriptSystem::Impl::SpawnModel(const std::string& path, const Transform& transform, bool copy,
                                      std::vector<Entity>* out) {
  Scene& scene = *context->scene;
  const fs::path file = ResolveModelPath(path, scene.level_folder);
  const Entity root = scene.CreateEntity(file.stem().string(), transform);
  const std::vector<Entity> entities = scene.LoadGltf(file.string(), root);
  if (out) *out = entities;
  return StartSpawned(root, entities, copy);
}

Entity ScriptSystem::SpawnCopy(const std::string& name, const glm::vec3& position, const glm::quat& rotation) {
  Impl& s = *m_impl;
  if (!s.lua || !s.context->scene) return NullEntity;
  const Entity source = s.context->scene->FindByName(name);
  if (source == NullEntity) return NullEntity;
  // CloneEntity expects the script frame and converts back, so the engine position is turned to Z
  // up here.
  const Entity copy = s.CloneEntity(source, YUpToZUp(position));
  // The copy's scripts have already run and may have destroyed it; its transform must not be
  // touched then.
  if (copy == NullEntity || !s.context->scene->registry.Valid(copy)) return copy;
  s.context->scene->registry.Get<Transform>(copy).rotation = rotation;
  // The body was made with the source's rotation, so changing the Transform alone would leave the
  // two apart.
  if (s.context->physics && s.context->physics->HasBody(copy)) s.context->physics->SetBodyTransform(copy, position, rotation);
  return copy;
}

Entity ScriptSystem::SpawnModel(const std::string& path, const glm::vec3& position, const glm::quat& rotation,
                                std::vector<Entity>* out) {
  Impl& s = *m_impl;
  if (!s.lua || !s.context->scene) return NullEntity;
  // The path comes from a peer: it may only name files inside the game's own folders.
  if (!IsSafeNetworkModelPath(path)) return NullEntity;
  Transform transform;
  transform.position = position;
  transform.rotation = rotation;
  // Position and rotation are already in the engine's frame. Passing true for copy keeps scripts
  // and agents from starting here.
  return s.SpawnModel(path, transform, true, out);
}

// Takes the file loader and replaces how cells are made and destroyed. Both functions capture
// this, so the loader must not outlive the script system, and they ignore the scene they are
// handed in favour of the context's.
CellLoader ScriptSystem::StreamingCellLoader() {
  CellLoader loader = FileCellLoader();
  loader.instantiate = [this](Scene&, std::shared_ptr<const PreparedGltf> cell, const std::string& name) {
    return InstantiateCell(std::move(cell), name, true);
  };
  loader.destroy = [this](Scene&, Entity entity) { DestroyEntity(entity); };
  return loader;
}

Entity ScriptSystem::InstantiateCell(std::shared_ptr<const PreparedGltf> file, const std::string& name,
                                     bool tagAsCell) {
  Impl& s = *m_impl;
  if (!s.lua || !s.context->scene) return NullEntity;
  const Entity root = s.context->scene->CreateEntity(name, Transform{});
  if (tagAsCell) s.context->scene->registry.Emplace<StreamCellRoot>(root);
  // A null file gives an empty list, on which StartSpawned destroys the root again and returns
  // NullEntity.
  const std::vector<Entity> entities = file ? s.context->scene->Instantiate(*file, root) : std::vector<Entity>{};
  return s.StartSpawned(root, entities, false);
}

}  // namespace qs
