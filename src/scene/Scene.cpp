// The scene's reset, names, parent links and the world-transform update.
#include "scene/Scene.h"

#include <cstring>

#include <glm/matrix.hpp>

#include "app/JobPool.h"

namespace qs {

namespace {

constexpr int kMaxParentLinks = 64;
constexpr size_t kRootChunk = 512;

// True for names that end in a full stop and exactly three ASCII digits, with more in front.
bool HasDuplicateSuffix(const std::string& s) {
  const size_t n = s.size();
  if (n <= 4) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return s[n - 4] == '.' && digit(s[n - 3]) && digit(s[n - 2]) && digit(s[n - 1]);
}

}  // namespace

void Scene::Clear() {
  registry.Clear();
  settings = WorldSettings{};
  name = "Untitled";
  level_folder.clear();
  scene_script.clear();
  clips.clear();
  playing.clear();
}

Entity Scene::CreateEntity(const std::string& entityName, const Transform& transform) {
  const Entity e = registry.Create();
  registry.Emplace<NameComponent>(e, entityName);
  registry.Emplace<Transform>(e, transform);
  WorldTransform world;
  world.world = transform.Matrix();
  registry.Emplace<WorldTransform>(e, world);
  return e;
}

Entity Scene::FindByName(const std::string& query) const {
  const Storage<NameComponent>* names = registry.FindStorage<NameComponent>();
  if (!names) return NullEntity;
  Entity candidate = NullEntity;
  const NameComponent* values = names->Raw();
  for (size_t i = names->Size(); i-- > 0;) {
    const std::string& stored = values[i].name;
    if (stored == query) return names->Data()[i];
    if (candidate == NullEntity && HasDuplicateSuffix(stored) && stored.size() - 4 == query.size() &&
        std::memcmp(stored.data(), query.data(), query.size()) == 0) {
      candidate = names->Data()[i];
    }
  }
  return candidate;
}

void Scene::Unparent(Entity e) {
  const Parent* link = registry.TryGet<Parent>(e);
  if (!link) return;
  const Entity former = link->parent;

  // Parent chains made by this engine are trees; the link limit only keeps a cycle from hanging.
  Entity at = former;
  for (int links = 0; links <= kMaxParentLinks && registry.Valid(at); ++links) {
    if (registry.AllOf<StreamCellRoot>(at)) {
      registry.EmplaceOrReplace<CellMember>(e, at);
      break;
    }
    const Parent* up = registry.TryGet<Parent>(at);
    if (!up) break;
    at = up->parent;
  }

  const glm::mat4 world = WorldMatrix(e);
  registry.EmplaceOrReplace<DetachedFrom>(e, former);
  registry.Remove<Parent>(e);
  registry.Get<Transform>(e) = Transform::FromMatrix(world);
}

glm::mat4 Scene::WorldMatrix(Entity e) const {
  const Transform* own = registry.TryGet<Transform>(e);
  glm::mat4 m = own ? own->Matrix() : glm::mat4(1.0f);
  Entity at = e;
  for (int links = 0;; ++links) {
    const Parent* link = registry.TryGet<Parent>(at);
    if (!link) break;
    const Entity p = link->parent;
    if (!registry.Valid(p) || links >= kMaxParentLinks) break;
    const Transform* pt = registry.TryGet<Transform>(p);
    if (pt) m = pt->Matrix() * m;
    at = p;
  }
  return m;
}

void Scene::SetWorldMatrix(Entity e, const glm::mat4& m) {
  glm::mat4 local = m;
  if (const Parent* link = registry.TryGet<Parent>(e); link && registry.Valid(link->parent)) {
    local = glm::inverse(WorldMatrix(link->parent)) * m;
  }
  if (Transform* t = registry.TryGet<Transform>(e)) {
    *t = Transform::FromMatrix(local);
  } else {
    registry.Emplace<Transform>(e, Transform::FromMatrix(local));
  }
}

void Scene::UpdateWorldTransforms() { UpdateWorldTransforms(JobPool::Instance()); }

void Scene::UpdateWorldTransforms(JobPool& pool) {
  const uint32_t frame = ++transform_frame;

  std::vector<Entity> missing = registry.View<Transform>(Exclude<WorldTransform>{}).Collect();
  for (Entity e : missing) registry.Emplace<WorldTransform>(e);

  std::vector<Entity> roots = registry.View<Transform>(Exclude<Parent>{}).Collect();
  pool.ParallelFor(roots.size(), kRootChunk, [&](size_t begin, size_t end) {
    UpdateRootTransforms(roots.data() + begin, end - begin, frame);
  });

  registry.View<Transform, Parent>().Each(
      [&](Entity e, Transform&, Parent&) { UpdateChildTransform(e, 0, frame); });
}

void Scene::UpdateRootTransforms(const Entity* roots, size_t count, uint32_t frame) {
  // Only existing records are read and written here: no storage changes size during this pass.
  Storage<Transform>& locals = *registry.FindStorage<Transform>();
  Storage<WorldTransform>& worlds = *registry.FindStorage<WorldTransform>();
  for (size_t i = 0; i < count; ++i) {
    const Transform& local = locals.Get(roots[i]);
    WorldTransform& w = worlds.Get(roots[i]);
    if (!(local == w.cached_local && w.cached_parent == NullEntity && w.changed_frame != 0)) {
      w.cached_local = local;
      w.cached_parent = NullEntity;
      w.world = local.Matrix();
      w.changed_frame = frame;
    }
    w.visited_frame = frame;
  }
}

WorldTransform& Scene::UpdateChildTransform(Entity e, int depth, uint32_t frame) {
  WorldTransform& w = registry.Get<WorldTransform>(e);
  if (w.visited_frame == frame) return w;
  const Transform& local = registry.Get<Transform>(e);

  Entity parent = NullEntity;
  if (const Parent* link = registry.TryGet<Parent>(e);
      link && depth < kMaxParentLinks && registry.Valid(link->parent) &&
      registry.AllOf<Transform>(link->parent)) {
    parent = link->parent;
  }

  const WorldTransform* pw = nullptr;
  bool parentChanged = false;
  if (parent != NullEntity) {
    pw = &UpdateChildTransform(parent, depth + 1, frame);
    parentChanged = pw->changed_frame == frame;
  }
  if (!parentChanged && w.cached_parent == parent && local == w.cached_local && w.changed_frame != 0) {
    w.visited_frame = frame;
    return w;
  }
  w.cached_local = local;
  w.cached_parent = parent;
  w.world = pw ? pw->world * local.Matrix() : local.Matrix();
  w.changed_frame = frame;
  w.visited_frame = frame;
  return w;
}

}  // namespace qs
