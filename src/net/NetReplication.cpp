// What the session, the messages and the frame's update reach of the replication, ownership,
// lobby and LAN pieces: their tables and checks. Keeping the tables in step with the scene, the
// ownership rules, the lobby datagrams and the LAN socket come with those pieces; until then their
// entry points here leave everything as it is.
#include "net/NetComponents.h"
#include "net/NetworkImpl.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"

namespace qs {

Network::Impl* Network::Impl::ActiveInstance = nullptr;

void Network::Impl::SyncReplicated() {}

void Network::Impl::BroadcastSpawnsAndDestroys() {}

void Network::Impl::ClaimTouched() {}

void Network::Impl::ApplyObjectStates(float) {}

void Network::Impl::ApplySeatRule(int sender, uint32_t seat) {
  // Handing the vehicle to its rider comes with the ownership rules; the seat is kept for the
  // host's snapshots and the driver look-up.
  auto found = remotes.find(sender);
  if (found != remotes.end()) found->second.seat = seat;
}

void Network::Impl::SetOwner(uint32_t id, int owner, bool touch) {
  // States and samples from the old authority must not steer the new one.
  states.erase(id);
  objectBuffers.erase(id);
  if (owner == 1) {
    owners.erase(id);
    clientTouch.erase(id);
    return;
  }
  owners[id] = owner;
  if (touch) {
    clientTouch[id] = clock;
  } else {
    clientTouch.erase(id);
  }
}

void Network::Impl::ReclaimObject(uint32_t id, const ObjectState& state) {
  SetOwner(id, 1, false);
  Broadcast({{"t", "owner"}, {"id", id}, {"owner", 1}}, 0);
  const Entity entity = LiveReplicated(id);
  if (entity == NullEntity || !physics) return;
  // The host goes on from where the client let go.
  physics->SetBodyTransform(entity, state.position, state.rotation);
  physics->SetVelocity(entity, state.velocity);
  physics->SetSpin(entity, state.spin);
}

bool Network::Impl::IsPredictable(Entity entity) const {
  if (!scene || !scene->registry.Valid(entity)) return false;
  const Registry& registry = scene->registry;
  const PhysicsBody* body = registry.TryGet<PhysicsBody>(entity);
  if (!body || body->kind != 1) return false;
  const Parent* parent = registry.TryGet<Parent>(entity);
  if (parent && parent->parent != NullEntity) return false;
  return !registry.AllOf<Vehicle>(entity);
}

int Network::Impl::OwnerOfId(uint32_t id) const {
  auto found = owners.find(id);
  return found == owners.end() ? 1 : found->second;
}

Json Network::Impl::OwnersArray() const {
  Json list = Json::array();
  for (const auto& [id, owner] : owners) list.push_back(Json::array({id, owner}));
  return list;
}

Json Network::Impl::SpawnMessage(uint32_t id, Entity entity) const {
  if (!scene || !scene->registry.Valid(entity)) return nullptr;
  const Replicated* r = scene->registry.TryGet<Replicated>(entity);
  if (!r || r->part) return nullptr;
  Json parts = Json::array();
  for (Entity part : r->parts) {
    const Replicated* pr = scene->registry.Valid(part) ? scene->registry.TryGet<Replicated>(part) : nullptr;
    parts.push_back(pr ? pr->net_id : 0u);
  }
  const glm::mat4 world = scene->WorldMatrix(entity);
  const glm::quat q = RotationOf(world);
  return {{"t", "spawn"},
          {"id", id},
          {"level", levelSeq},
          {"source", r->source},
          {"parts", parts},
          {"p", {world[3].x, world[3].y, world[3].z}},
          {"q", {q.x, q.y, q.z, q.w}}};
}

void Network::Impl::AssignNetIds() {
  replicated.clear();
  destroyedLevelIds.clear();
  owners.clear();
  clientTouch.clear();
  heldByClient.clear();
  pendingDestroys.clear();
  objectBuffers.clear();
  states.clear();
  lastSent.clear();
  teleportCounters.clear();
  predicted.clear();
  lastLevelId = scene ? static_cast<uint32_t>(std::max(0, scene->settings.network_ids)) : 0u;
  if (!scene) return;
  // The level's own ids, as the level file numbered them; numbering the rest comes with the
  // replicated objects.
  scene->registry.View<Replicated>().Each([this](Entity e, const Replicated& r) {
    if (r.net_id != 0) replicated[r.net_id] = e;
  });
}

int Network::Impl::InterceptDatagram(ENetHost*, ENetEvent*) { return 0; }

void Network::Impl::SendToLobby(const Json&) {}

void Network::Impl::ListenForLan() {}

void Network::Impl::CloseLan() {}

void Network::Impl::JoinOnline() {}

void Network::Impl::AdvertiseOnline() {}

void Network::Impl::ServeRelays() {}

std::string Network::Impl::LevelFileName() const {
  const size_t slash = levelFile.find_last_of("/\\");
  return slash == std::string::npos ? levelFile : levelFile.substr(slash + 1);
}

}  // namespace qs
