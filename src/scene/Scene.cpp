// The scene's reset, names, parent links and the world-transform update.
#include "scene/Scene.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <glm/matrix.hpp>

#include "app/core/JobPool.h"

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
  registry.Ctx() = RegistryContext{};  // the decal pool goes with the level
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

namespace {

// Transform's == (ten floats compared exactly: -0 equals +0, NaN never equals) as three vector
// compares, so an unchanged entity costs no branch per float.
bool SameLocal(const Transform& a, const Transform& b) {
#if defined(__SSE2__)
  static_assert(sizeof(Transform) == 10 * sizeof(float) && std::is_standard_layout_v<Transform> &&
                offsetof(Transform, scale) == 7 * sizeof(float));
  const float* x = reinterpret_cast<const float*>(&a);
  const float* y = reinterpret_cast<const float*>(&b);
  const __m128 low = _mm_cmpeq_ps(_mm_loadu_ps(x), _mm_loadu_ps(y));
  const __m128 mid = _mm_cmpeq_ps(_mm_loadu_ps(x + 4), _mm_loadu_ps(y + 4));
  const __m128 high = _mm_cmpeq_ps(_mm_loadu_ps(x + 6), _mm_loadu_ps(y + 6));  // floats 6..9
  return _mm_movemask_ps(_mm_and_ps(_mm_and_ps(low, mid), high)) == 0xF;
#else
  return a == b;
#endif
}

// An unchanged entity costs little more than reading its records, so they are asked for this many
// steps ahead: the hardware's own streams keep too few of them in flight. The walk passes each
// record once a frame, so they are asked for with no temporal locality.
constexpr size_t kPrefetchSteps = 64;

void Prefetch(const WorldTransform* w, const Transform* l) {
  __builtin_prefetch(w, 1, 0);  // the compared fields' line
  // Transforms are packed closer than a line, so their last bytes fall in every line of them.
  static_assert(sizeof(Transform) <= 64);
  __builtin_prefetch(reinterpret_cast<const char*>(l) + sizeof(Transform) - 1, 0, 0);
}

// The plan's walk over steps [begin, end), by the walk's rule: recompute when the local, the parent
// or the parent's world moved. Identity: step k sits at k in both storages. Every step's parent is
// an earlier step of the range or an upper entity, and a world is stamped with this update's frame
// only when recomputed in it; so until something above or earlier in the range recomputed, no
// parent moved and the parents' records are not read. Returns whether any step recomputed.
template <bool kIdentity>
bool PlanRange(const TransformPlan& plan, const Transform* locals, WorldTransform* worlds, size_t begin,
               size_t end, uint32_t frame, bool aboveMoved) {
  const Entity* parentOf = plan.parent_entity.data();
  const uint32_t* parentAt = plan.parent_world.data();
  const uint32_t* localAt = plan.local.data();
  const uint32_t* worldAt = plan.world.data();
  bool moved = aboveMoved;
  auto step = [&](size_t k) __attribute__((always_inline)) {
    const Transform& l = locals[kIdentity ? k : localAt[k]];
    WorldTransform& w = worlds[kIdentity ? k : worldAt[k]];
    const Entity parent = parentOf[k];
    const bool hasParent = parent != NullEntity;  // a counted parent is alive, so never null
    const bool parentMoved = moved && hasParent && worlds[parentAt[k]].changed_frame == frame;
    if (!parentMoved && w.cached_parent == parent && w.changed_frame != 0 && SameLocal(l, w.cached_local)) {
      w.visited_frame = frame;
      return;
    }
    w.cached_local = l;
    w.cached_parent = parent;
    w.world = hasParent ? worlds[parentAt[k]].world * l.Matrix() : l.Matrix();
    w.changed_frame = frame;
    w.visited_frame = frame;
    moved = true;
  };
  const size_t prefetched = end - begin > kPrefetchSteps ? end - kPrefetchSteps : begin;
  size_t k = begin;
  for (; k < prefetched; ++k) {
    const size_t ahead = k + kPrefetchSteps;
    Prefetch(&worlds[kIdentity ? ahead : worldAt[ahead]], &locals[kIdentity ? ahead : localAt[ahead]]);
    step(k);
  }
  for (; k < end; ++k) step(k);
  return moved;
}

// Whether any Parent record names another entity than when the plan was made. One branch-free
// pass, so it streams like the update itself.
bool LinksRewritten(const Storage<Parent>* parents, const std::vector<Entity>& links) {
  if (!parents) return false;  // no storage then and none now: the versions already agree
  const Parent* now = parents->Raw();
  uint32_t differ = 0;
  for (size_t i = 0; i < links.size(); ++i)
    differ |= static_cast<uint32_t>(now[i].parent) ^ static_cast<uint32_t>(links[i]);
  return differ != 0;
}

template <typename T>
uint64_t VersionOf(const Storage<T>* storage) {
  return storage ? storage->StructureVersion() : 0;
}

}  // namespace

void Scene::UpdateWorldTransforms(JobPool& pool) {
  const uint32_t frame = ++transform_frame;
  if (UpdateByPlan(pool, frame)) return;

  std::vector<Entity> missing = registry.View<Transform>(Exclude<WorldTransform>{}).Collect();
  for (Entity e : missing) registry.Emplace<WorldTransform>(e);

  std::vector<Entity> roots = registry.View<Transform>(Exclude<Parent>{}).Collect();
  pool.ParallelFor(roots.size(), kRootChunk, [&](size_t begin, size_t end) {
    UpdateRootTransforms(roots.data() + begin, end - begin, frame);
  });

  registry.View<Transform, Parent>().Each(
      [&](Entity e, Transform&, Parent&) { UpdateChildTransform(e, 0, frame); });

  // A shape that stood still since the previous update is likely to stay: remember it.
  TransformPlan& plan = m_transformPlan;
  const uint64_t transforms = VersionOf(registry.FindStorage<Transform>());
  const uint64_t worlds = VersionOf(registry.FindStorage<WorldTransform>());
  const uint64_t parents = VersionOf(registry.FindStorage<Parent>());
  const bool still = transforms == plan.seen_transforms && worlds == plan.seen_worlds && parents == plan.seen_parents;
  const bool triedThisShape =
      plan.tried && transforms == plan.transforms && worlds == plan.worlds && parents == plan.parents;
  if (still && !triedThisShape) MakeTransformPlan();
  plan.seen_transforms = transforms;
  plan.seen_worlds = worlds;
  plan.seen_parents = parents;
}

void Scene::MakeTransformPlan() {
  TransformPlan& plan = m_transformPlan;
  plan.valid = false;
  plan.parent_entity.clear();
  plan.parent_world.clear();
  plan.local.clear();
  plan.world.clear();
  plan.blocks.clear();
  plan.upper_count = 0;
  Storage<Transform>* locals = registry.FindStorage<Transform>();
  Storage<WorldTransform>* worlds = registry.FindStorage<WorldTransform>();
  Storage<Parent>* parents = registry.FindStorage<Parent>();
  // Tried once per shape: a shape the plan can't serve goes on by the walk until it changes.
  plan.transforms = VersionOf(locals);
  plan.worlds = VersionOf(worlds);
  plan.parents = VersionOf(parents);
  plan.tried = true;
  if (!locals || !worlds) return;
  const size_t count = locals->Size();
  const Entity* entities = locals->Data();

  // Each entity's level: 0 without a counted parent, else one more than its parent's. A level
  // beyond the walk's depth limit, or a cycle, leaves the update to the walk.
  constexpr int32_t kUnknown = -1, kVisiting = -2;
  std::vector<int32_t> level(count, kUnknown), parentAt(count, -1);
  std::vector<uint32_t> chain;
  for (size_t start = 0; start < count; ++start) {
    chain.clear();
    uint32_t at = static_cast<uint32_t>(start);
    while (level[at] == kUnknown) {
      level[at] = kVisiting;
      chain.push_back(at);
      const Parent* link = parents ? parents->TryGet(entities[at]) : nullptr;
      if (!link || !registry.Valid(link->parent)) break;
      const uint32_t up = locals->IndexOf(link->parent);
      if (up == StorageBase::kNoIndex) break;
      parentAt[at] = static_cast<int32_t>(up);
      at = up;
    }
    if (chain.empty()) continue;  // known already
    if (level[at] == kVisiting && parentAt[at] >= 0) return;  // the walk came round: a cycle
    int32_t next = level[at] >= 0 ? level[at] + 1 : 0;
    for (size_t k = chain.size(); k-- > 0;) {
      if (next >= kMaxParentLinks) return;
      level[chain[k]] = next++;
    }
  }

  int32_t deepest = 0;
  for (int32_t l : level) deepest = std::max(deepest, l);
  std::vector<std::vector<uint32_t>> byLevel(static_cast<size_t>(deepest) + 1);
  for (size_t i = 0; i < count; ++i) byLevel[static_cast<size_t>(level[i])].push_back(static_cast<uint32_t>(i));
  std::vector<uint32_t> subtree(count, 1);
  for (size_t l = byLevel.size(); l-- > 1;)
    for (uint32_t i : byLevel[l]) subtree[static_cast<size_t>(parentAt[i])] += subtree[i];

  // Parents before children: storage order when every parent was made first (the usual case,
  // which the memory prefetcher follows), else level by level.
  bool parentsFirst = true;
  for (size_t i = 0; i < count && parentsFirst; ++i) parentsFirst = parentAt[i] < static_cast<int32_t>(i);
  std::vector<uint32_t> topo;
  topo.reserve(count);
  if (parentsFirst) {
    for (size_t i = 0; i < count; ++i) topo.push_back(static_cast<uint32_t>(i));
  } else {
    for (const std::vector<uint32_t>& group : byLevel) topo.insert(topo.end(), group.begin(), group.end());
  }

  // A subtree no larger than the grain is one worker's, whole; above it, an entity runs on the
  // caller first and its children's subtrees are split further.
  constexpr uint32_t kSubtreeGrain = 4 * kRootChunk, kUpper = 0xFFFFFFFFu;
  std::vector<uint32_t> unit(count), members(count, 0), order;
  order.reserve(count);
  for (uint32_t i : topo) {
    if (subtree[i] > kSubtreeGrain) {
      unit[i] = kUpper;
      order.push_back(i);
      continue;
    }
    const int32_t p = parentAt[i];
    unit[i] = p < 0 || unit[static_cast<size_t>(p)] == kUpper ? i : unit[static_cast<size_t>(p)];
    ++members[unit[i]];
  }
  plan.upper_count = order.size();
  // Subtrees in their tops' storage order, each contiguous, packed into blocks of at least a chunk.
  std::vector<uint32_t> place(count, 0);
  plan.blocks.push_back(static_cast<uint32_t>(order.size()));
  size_t placed = order.size();
  for (size_t i = 0; i < count; ++i) {
    if (unit[i] != i) continue;
    place[i] = static_cast<uint32_t>(placed);
    placed += members[i];
    if (placed - plan.blocks.back() >= kRootChunk) plan.blocks.push_back(static_cast<uint32_t>(placed));
  }
  if (plan.blocks.back() != placed) plan.blocks.push_back(static_cast<uint32_t>(placed));
  order.resize(count);
  for (uint32_t i : topo)
    if (unit[i] != kUpper) order[place[unit[i]]++] = i;

  bool identity = true;
  std::vector<uint32_t> worldOf(count);
  for (size_t i = 0; i < count; ++i) {
    worldOf[i] = worlds->IndexOf(entities[i]);
    if (worldOf[i] == StorageBase::kNoIndex) return;
    identity = identity && worldOf[i] == i && order[i] == i;
  }
  plan.parent_entity.assign(count, NullEntity);
  plan.parent_world.assign(count, TransformPlan::kNoParent);
  if (!identity) {
    plan.local.resize(count);
    plan.world.resize(count);
  }
  for (size_t k = 0; k < count; ++k) {
    const uint32_t i = order[k];
    if (!identity) {
      plan.local[k] = i;
      plan.world[k] = worldOf[i];
    }
    if (parentAt[i] >= 0) {
      plan.parent_world[k] = worldOf[static_cast<size_t>(parentAt[i])];
      plan.parent_entity[k] = entities[parentAt[i]];
    }
  }
  plan.named.resize(parents ? parents->Size() : 0);
  for (size_t i = 0; i < plan.named.size(); ++i) plan.named[i] = parents->Raw()[i].parent;
  plan.valid = true;
}

bool Scene::UpdateByPlan(JobPool& pool, uint32_t frame) {
  TransformPlan& plan = m_transformPlan;
  if (!plan.valid) return false;
  Storage<Transform>* locals = registry.FindStorage<Transform>();
  Storage<WorldTransform>* worlds = registry.FindStorage<WorldTransform>();
  Storage<Parent>* parents = registry.FindStorage<Parent>();
  if (VersionOf(locals) != plan.transforms || VersionOf(worlds) != plan.worlds || VersionOf(parents) != plan.parents) {
    plan.valid = false;
    return false;
  }
  if (LinksRewritten(parents, plan.named)) {
    plan.valid = plan.tried = false;  // the walk does this update and a new plan follows
    return false;
  }
  const Transform* local = locals->Raw();
  WorldTransform* world = worlds->Raw();
  const bool identity = plan.local.empty();
  auto walk = [&plan, local, world, frame, identity](size_t begin, size_t end, bool aboveMoved) {
    return identity ? PlanRange<true>(plan, local, world, begin, end, frame, aboveMoved)
                    : PlanRange<false>(plan, local, world, begin, end, frame, aboveMoved);
  };
  // Each block reads only its own subtrees and the tops above them, which are done before it.
  const bool upperMoved = walk(0, plan.upper_count, false);
  const uint32_t* blocks = plan.blocks.data();
  pool.ParallelFor(plan.blocks.size() - 1, 1,
                   [&](size_t begin, size_t end) { walk(blocks[begin], blocks[end], upperMoved); });
  return true;
}

void Scene::UpdateRootTransforms(const Entity* roots, size_t count, uint32_t frame) {
  // Only existing records are read and written here: no storage changes size during this pass.
  Storage<Transform>& locals = *registry.FindStorage<Transform>();
  Storage<WorldTransform>& worlds = *registry.FindStorage<WorldTransform>();
  for (size_t i = 0; i < count; ++i) {
    const Transform& local = locals.Get(roots[i]);
    WorldTransform& w = worlds.Get(roots[i]);
    if (!(w.cached_parent == NullEntity && w.changed_frame != 0 && SameLocal(local, w.cached_local))) {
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
  if (!parentChanged && w.cached_parent == parent && w.changed_frame != 0 && SameLocal(local, w.cached_local)) {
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
