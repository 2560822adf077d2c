// Who simulates each replicated object: the owner table and its one setter, the host taking
// objects back from clients (touch, return, a freed seat), the seat rule, handing an object over
// from a host script, and the queries scripts and vehicles ask.
#include "app/core/Log.h"
#include "net/NetComponents.h"
#include "net/NetworkImpl.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"

namespace qs {

namespace {

// A seat is handed to its rider only when the rider is this close to the vehicle.
constexpr float kSeatReach = 10.0f;

}  // namespace

int Network::Impl::OwnerOfId(uint32_t id) const {
  auto found = owners.find(id);
  return found == owners.end() ? 1 : found->second;
}

bool Network::Impl::IsMineId(uint32_t id) const { return OwnerOfId(id) == localId; }

Json Network::Impl::OwnersArray() const {
  Json list = Json::array();
  for (const auto& [id, owner] : owners) list.push_back(Json::array({id, owner}));
  return list;
}

bool Network::Impl::IsPredictable(Entity entity) const {
  if (!scene || !scene->registry.Valid(entity)) return false;
  const Registry& registry = scene->registry;
  // The component's kind counts: a body made kinematic for a peer is still a dynamic object.
  const PhysicsBody* body = registry.TryGet<PhysicsBody>(entity);
  if (!body || body->kind != 1) return false;
  return !registry.AllOf<Parent>(entity) && !registry.AllOf<Vehicle>(entity);
}

void Network::Impl::SetOwner(uint32_t id, int owner, bool touch) {
  if (owner == 0) owner = 1;
  if (owner == 1) {
    owners.erase(id);
  } else {
    owners[id] = owner;
  }
  // States from the old authority must not steer the new one.
  states.erase(id);
  if (isHost) {
    if (touch && owner != 1) {
      clientTouch[id] = clock;
    } else {
      clientTouch.erase(id);
      heldByClient.erase(id);
    }
  }
  const Entity entity = LiveReplicated(id);
  if (entity == NullEntity) return;
  objectBuffers.erase(id);
  if (owner == localId) {
    if (physics) physics->RestoreDynamic(entity);
    predicted.erase(id);
    if (!isHost && touch) claimed[id] = clock;
    return;
  }
  claimed.erase(id);
  if (physics && physics->HeldEntity() == entity) physics->Drop(glm::vec3(0.0f));
  if (!isHost && WithinPrediction(entity, 0.0f)) {
    // The client keeps simulating it and now steers it toward the new owner's states.
    if (physics) physics->RestoreDynamic(entity);
    states[id] = CurrentState(entity);
    predicted[id] = -1.0f;
    return;
  }
  predicted.erase(id);
  MakeKinematicIfDynamic(entity);
}

void Network::Impl::ReclaimObject(uint32_t id, const std::optional<ObjectState>& state) {
  SetOwner(id, 1, false);
  Broadcast({{"t", "owner"}, {"id", id}, {"owner", 1}}, 0);
  const Entity entity = LiveReplicated(id);
  if (!state || entity == NullEntity || !physics) return;
  // The host goes on from where the client let go.
  physics->SetBodyTransform(entity, state->position, state->rotation);
  physics->SetVelocity(entity, state->velocity);
  physics->SetSpin(entity, state->spin);
}

void Network::Impl::ClaimTouched() {
  if (!physics) return;
  std::vector<Entity> touchedByHost = physics->TakeTouchedByPlayer();
  if (const Entity held = physics->HeldEntity(); held != NullEntity) touchedByHost.push_back(held);
  physics->TakeContactPairs();  // the host has no use for them
  for (Entity entity : touchedByHost) {
    const uint32_t id = NetIdOf(entity);
    if (id == 0) continue;
    auto taken = clientTouch.find(id);
    if (taken == clientTouch.end() || heldByClient.count(id) != 0 || clock - taken->second < 0.5f) continue;
    auto reported = states.find(id);
    ReclaimObject(id, reported != states.end() ? reported->second : CurrentState(entity));
  }
}

void Network::Impl::ApplySeatRule(int sender, uint32_t seat) {
  auto found = remotes.find(sender);
  if (found == remotes.end()) return;
  Remote& remote = found->second;
  const uint32_t old = remote.seat;
  if (seat == old) return;
  if (old != 0 && OwnerOfId(old) == sender) {
    SetOwner(old, 1, false);
    Broadcast({{"t", "owner"}, {"id", old}, {"owner", 1}}, 0);
  }
  remote.seat = seat;
  if (seat == 0 || replicated.count(seat) == 0 || OwnerOfId(seat) != 1 || seat == localState.seat) return;
  // A client may name any id as its seat: only a vehicle beside its player is handed over.
  const Entity vehicle = LiveReplicated(seat);
  if (vehicle == NullEntity || !scene->registry.AllOf<Vehicle>(vehicle) || !remote.hasState) return;
  const glm::vec3 at(scene->WorldMatrix(vehicle)[3]);
  if (glm::length(at - remote.position) > kSeatReach) return;
  SetOwner(seat, sender, false);
  Broadcast({{"t", "owner"}, {"id", seat}, {"owner", sender}}, 0);
}

void Network::Give(Entity entity, int player) {
  Impl& n = *m_impl;
  if (!n.host || !n.isHost) {
    Log("warn ", "Multiplayer: net.give only works on the host");
    return;
  }
  const uint32_t id = n.NetIdOf(entity);
  if (id == 0) {
    Log("warn ", "Multiplayer: net.give needs a replicated object (tick Replicate)");
    return;
  }
  const int to = player == 0 ? 1 : player;
  // An owner nobody plays would strand the object: nobody simulates or returns it.
  if (to != 1 && n.remotes.count(to) == 0) {
    Log("warn ", "Multiplayer: net.give: no player %d in this game", to);
    return;
  }
  n.SetOwner(id, to, false);
  n.Broadcast({{"t", "owner"}, {"id", id}, {"owner", to}}, 0);
}

bool Network::IsMine(Entity entity) const {
  const Impl& n = *m_impl;
  if (!n.host || !n.connected) return true;
  const uint32_t id = n.NetIdOf(entity);
  return id == 0 || n.IsMineId(id);
}

int Network::OwnerOf(Entity entity) const {
  const uint32_t id = m_impl->NetIdOf(entity);
  return id == 0 ? 1 : m_impl->OwnerOfId(id);
}

int Network::DriverOf(Entity entity) const {
  const Impl& n = *m_impl;
  const uint32_t id = n.NetIdOf(entity);
  if (id == 0) return 0;
  if (n.localState.seat == id) return n.localId == 0 ? 1 : n.localId;
  for (const auto& [playerId, remote] : n.remotes)
    if (remote.seat == id) return playerId;
  return 0;
}

}  // namespace qs
