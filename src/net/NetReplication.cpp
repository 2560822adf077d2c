// Replicated entities and their net ids: the level's objects numbered alike on every machine,
// the tables kept in step with streaming cells, run-time objects numbered and announced by the
// host, destroyed ones announced, and the one-shot object events, breaks and rope paths.
#include <algorithm>

#include "net/NetComponents.h"
#include "net/NetworkImpl.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "script/ScriptSystem.h"

namespace qs {

namespace {

// The list is returned by value, so a caller may add, renumber or destroy entities while looping
// over it. A registry with no storage for the component yet gives an empty list.
std::vector<Entity> EntitiesWith(const Registry& registry) {
  const Storage<Replicated>* storage = registry.FindStorage<Replicated>();
  return storage ? storage->Entities() : std::vector<Entity>{};
}

}  // namespace

// The cell root is recorded only when there is one. An object outside streaming cells gets no
// cellOf entry here, and the unload pass of SyncReplicated works from that table.
void Network::Impl::RegisterReplicated(uint32_t id, Entity entity) {
  replicated[id] = entity;
  const Entity root = CellRootOf(entity);
  if (root != NullEntity) cellOf[id] = root;
}

// Climbs the parent chain from the entity itself until it meets a cell root or a member that names
// its root. At most kMaxNetChain entities are examined, so a cycle of parents ends in NullEntity
// instead of hanging the frame.
Entity Network::Impl::CellRootOf(Entity entity) const {
  if (!scene) return NullEntity;
  const Registry& registry = scene->registry;
  Entity at = entity;
  for (int examined = 0; examined < kMaxNetChain && registry.Valid(at); ++examined) {
    if (registry.AllOf<StreamCellRoot>(at)) return at;
    if (const CellMember* member = registry.TryGet<CellMember>(at)) return member->cell_root;
    const Parent* parent = registry.TryGet<Parent>(at);
    if (!parent) return NullEntity;
    at = parent->parent;
  }
  return NullEntity;
}

// Returns 0 for no scene, a dead entity, a missing component and an object not numbered yet alike.
// Callers take 0 as "has no net id", so no object may be given that number.
uint32_t Network::Impl::NetIdOf(Entity entity) const {
  if (!scene || !scene->registry.Valid(entity)) return 0;
  const Replicated* r = scene->registry.TryGet<Replicated>(entity);
  return r ? r->net_id : 0;
}

// Empties the tables, then numbers in two passes: saved ids from 1 to network_ids are kept, and
// the rest follow in sorted order. With network_ids at 40 and three unnumbered objects, those get
// 41, 42 and 43, and lastLevelId becomes 43.
void Network::Impl::AssignNetIds() {
  replicated.clear();
  objectBuffers.clear();
  pendingDestroys.clear();
  lastSent.clear();
  owners.clear();
  states.clear();
  teleportCounters.clear();
  predicted.clear();
  claimed.clear();
  clientTouch.clear();
  heldByClient.clear();
  cellOf.clear();
  parked.clear();
  destroyedLevelIds.clear();
  nextRuntimeId = kFirstRuntimeNetId;
  lastLevelId = 0;
  if (!scene) return;
  Registry& registry = scene->registry;
  // A negative setting counts as 0, and then every object that is no template is numbered by the
  // sort.
  const uint32_t given = static_cast<uint32_t>(std::max(0, scene->settings.network_ids));
  struct Unnumbered {
    std::string name;
    Entity entity;
  };
  std::vector<Unnumbered> unnumbered;
  for (Entity e : EntitiesWith(registry)) {
    if (registry.AllOf<Template>(e)) continue;
    const uint32_t id = registry.Get<Replicated>(e).net_id;
    if (given != 0 && id >= 1 && id <= given) {
      RegisterReplicated(id, e);
      continue;
    }
    const NameComponent* name = registry.TryGet<NameComponent>(e);
    unnumbered.push_back({name ? name->name : std::string(), e});
  }
  // Every machine loads the same file, so the same names in the same order give the same ids.
  std::sort(unnumbered.begin(), unnumbered.end(), [](const Unnumbered& a, const Unnumbered& b) {
    if (a.name != b.name) return a.name < b.name;
    // Objects sharing a name, or having none, fall back on entity order, so their ids agree
    // between machines only if the entities were created in the same order.
    return static_cast<uint32_t>(a.entity) < static_cast<uint32_t>(b.entity);
  });
  uint32_t id = given;
  for (const Unnumbered& u : unnumbered) {
    registry.Get<Replicated>(u.entity).net_id = ++id;
    replicated[id] = u.entity;
  }
  // Ids up to this one belong to level objects. SyncReplicated binds only these again when they
  // reappear, and only their destruction is remembered in destroyedLevelIds.
  lastLevelId = id;
}

// Forgets the objects of unloaded cells first and then binds the ones that appeared, so an id
// whose cell was unloaded and loaded again is free for its new entity.
void Network::Impl::SyncReplicated() {
  if (!scene) return;
  Registry& registry = scene->registry;

  // Objects whose cell unloaded leave every table; where they were left and that they were
  // destroyed stay.
  std::vector<uint32_t> unloaded;
  // Ids are gathered before anything is erased, because the next loop erases from cellOf itself.
  for (const auto& [id, root] : cellOf)
    if (!registry.Valid(root)) unloaded.push_back(id);
  for (uint32_t id : unloaded) {
    if (isHost) {
      // Only the last sent state can be parked, since the entity is already gone. An object that
      // has no sent state is not parked and comes back where the level puts it.
      if (auto sent = lastSent.find(id); sent != lastSent.end()) parked[id] = sent->second;
      // The owner has to be read before the owners entry is erased below. Clients are told that
      // the host, player 1, has the object again.
      if (OwnerOfId(id) != 1) Broadcast({{"t", "owner"}, {"id", id}, {"owner", 1}}, 0);
    }
    replicated.erase(id);
    owners.erase(id);
    clientTouch.erase(id);
    heldByClient.erase(id);
    states.erase(id);
    predicted.erase(id);
    claimed.erase(id);
    objectBuffers.erase(id);
    lastSent.erase(id);
    cellOf.erase(id);
  }

  // Level objects that appeared: a cell loaded, or a level object was made again.
  std::vector<std::pair<uint32_t, Entity>> appeared;
  for (Entity e : EntitiesWith(registry)) {
    const Replicated& r = registry.Get<Replicated>(e);
    if (r.net_id < 1 || r.net_id > lastLevelId || r.part || registry.AllOf<Template>(e)) continue;
    auto known = replicated.find(r.net_id);
    // An id bound to a live entity keeps that entity, so a second object carrying the same id is
    // ignored.
    if (known != replicated.end() && (known->second == e || registry.Valid(known->second))) continue;
    appeared.emplace_back(r.net_id, e);
  }
  for (const auto& [id, e] : appeared) {
    // A reloaded cell brings back objects that were destroyed earlier in the level, so they are
    // removed again and never registered.
    if (destroyedLevelIds.count(id) != 0) {
      if (scripts) scripts->DestroyEntity(e);
      continue;
    }
    RegisterReplicated(id, e);
    const PhysicsBody* body = registry.TryGet<PhysicsBody>(e);
    const bool dynamicKind = body && body->kind == 1;
    if (isHost) {
      auto left = parked.find(id);
      if (left == parked.end()) continue;
      // The parked state supplies only position and rotation, so the scale is taken from the
      // freshly loaded object before its matrix is replaced.
      const glm::vec3 scale = ScaleOf(scene->WorldMatrix(e));
      Transform placed;
      placed.position = left->second.position;
      placed.rotation = left->second.rotation;
      placed.scale = scale;
      scene->SetWorldMatrix(e, placed.Matrix());
      if (physics && physics->IsDynamic(e)) physics->SetBodyTransform(e, placed.position, placed.rotation);
      parked.erase(left);
    } else if (dynamicKind && physics) {
      physics->MakeKinematic(e);  // the host's snapshots drive it
    }
  }
}

// Finds changes by comparing the registry with the table: an entity with id 0 is new, and an id
// whose entity is dead or no longer replicated is gone. Code that creates or destroys objects
// needs no announcement of its own.
void Network::Impl::BroadcastSpawnsAndDestroys() {
  if (!scene) return;
  Registry& registry = scene->registry;

  std::vector<Entity> fresh;
  for (Entity e : EntitiesWith(registry)) {
    const Replicated& r = registry.Get<Replicated>(e);
    // Parts are left out because they are numbered together with the object that lists them.
    if (r.net_id == 0 && !r.part && !registry.AllOf<Template>(e)) fresh.push_back(e);
  }
  for (Entity e : fresh) {
    Replicated& r = registry.Get<Replicated>(e);
    const uint32_t id = nextRuntimeId++;
    r.net_id = id;
    replicated[id] = e;
    // Parts must have their ids before SpawnMessage runs, as it copies them into the message. If
    // the object gets id N, two live replicated parts get N+1 and N+2.
    for (Entity part : r.parts) {
      if (!registry.Valid(part)) continue;
      Replicated* pr = registry.TryGet<Replicated>(part);
      if (!pr) continue;
      pr->net_id = nextRuntimeId++;
      replicated[pr->net_id] = part;
    }
    const Json spawn = SpawnMessage(id, e);
    if (!spawn.is_null()) Broadcast(spawn, 0);
  }

  std::vector<uint32_t> gone;
  for (const auto& [id, e] : replicated) {
    if (registry.Valid(e) && registry.AllOf<Replicated>(e)) continue;
    // An unloading cell is no destroy: SyncReplicated forgets its objects.
    if (auto cell = cellOf.find(id); cell != cellOf.end() && !registry.Valid(cell->second)) continue;
    gone.push_back(id);
  }
  for (uint32_t id : gone) {
    // Remembered for players who join later, whom WelcomePlayer tells, and for cells that load the
    // object again.
    if (id <= lastLevelId) destroyedLevelIds.insert(id);
    cellOf.erase(id);
    Broadcast({{"t", "destroy"}, {"id", id}, {"level", levelSeq}}, 0);
    lastSent.erase(id);
    replicated.erase(id);
  }
}

// Serves both the broadcast of a new object and the catch-up of a joining player. A dead entity or
// a part gives null, which callers must check before sending.
Json Network::Impl::SpawnMessage(uint32_t id, Entity entity) const {
  if (!scene || !scene->registry.Valid(entity)) return nullptr;
  const Registry& registry = scene->registry;
  const Replicated* r = registry.TryGet<Replicated>(entity);
  if (!r || r->part) return nullptr;
  Json parts = Json::array();
  for (Entity part : r->parts) {
    const Replicated* pr = registry.Valid(part) ? registry.TryGet<Replicated>(part) : nullptr;
    // A missing part is written as 0 and not skipped, so the later parts keep their places in the
    // list.
    parts.push_back(pr ? pr->net_id : 0u);
  }
  const glm::mat4 world = scene->WorldMatrix(entity);
  const glm::quat q = RotationOf(world);
  return {{"t", "spawn"},
          {"id", id},
          {"source", r->source},
          {"parts", parts},
          {"p", {world[3].x, world[3].y, world[3].z}},
          {"q", {q.x, q.y, q.z, q.w}},
          {"level", levelSeq}};
}

Entity Network::EntityOf(uint32_t netId) const { return m_impl->LiveReplicated(netId); }

// The event goes out under the nearest ancestor with a net id, beginning with the entity itself,
// so a child without an id can still raise one. If the climb finds none, nothing is sent.
void Network::SendObjectEvent(Entity entity, const nlohmann::json& event) {
  Impl& n = *m_impl;
  if (!n.host || !n.isHost || !n.scene) return;
  const Registry& registry = n.scene->registry;
  Entity at = entity;
  for (int examined = 0; examined < kMaxNetChain && registry.Valid(at); ++examined) {
    if (const Replicated* r = registry.TryGet<Replicated>(at); r && r->net_id != 0) {
      n.Broadcast({{"t", "obj"}, {"id", r->net_id}, {"ev", event}, {"level", n.levelSeq}}, 0);
      return;
    }
    const Parent* parent = registry.TryGet<Parent>(at);
    if (!parent) return;
    at = parent->parent;
  }
}

void Network::BroadcastBreak(Entity entity, glm::vec3 point, float force) {
  Impl& n = *m_impl;
  if (!n.host || !n.isHost) return;
  SendObjectEvent(entity, {{"break", {point.x, point.y, point.z}}, {"force", force}});
}

// The client's counterpart of BroadcastBreak. Unlike SendObjectEvent it doesn't climb to a parent:
// an entity without its own net id sends nothing.
void Network::RequestBreak(Entity entity, glm::vec3 point, float force) {
  Impl& n = *m_impl;
  if (!n.host || n.isHost || !n.serverPeer) return;
  const uint32_t id = n.NetIdOf(entity);
  if (id == 0) return;
  n.SendTo(n.serverPeer, {{"t", "break"}, {"id", id}, {"p", {point.x, point.y, point.z}}, {"force", force}});
}

// Taking the requests empties the queue, so each is handed out once.
std::vector<Network::BreakRequest> Network::TakeBreakRequests() { return std::exchange(m_impl->breakRequests, {}); }

// Points are flattened to x, y, z in turn, so two points make six numbers. The host marks its rope
// with id 1, while a client's message carries no id.
void Network::SendRope(const std::vector<glm::vec3>& points) {
  Impl& n = *m_impl;
  if (!n.host) return;
  Json pts = Json::array();
  for (const glm::vec3& p : points) {
    pts.push_back(p.x);
    pts.push_back(p.y);
    pts.push_back(p.z);
  }
  if (n.isHost) {
    n.Broadcast({{"t", "rope"}, {"id", 1}, {"pts", pts}}, 0);
  } else if (n.serverPeer && n.connected) {
    n.SendTo(n.serverPeer, {{"t", "rope"}, {"pts", pts}});
  }
}

}  // namespace qs
