// The network object: construction (the lag and relay switches, ENet started once per process),
// the frame's update in its fixed order, the level hook, the teleport counters and the queries
// the rest of the program asks.
#include "net/Network.h"

#include <cstdlib>
#include <mutex>

#include "app/core/Log.h"
#include "net/NetComponents.h"
#include "net/NetworkImpl.h"
#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"

namespace qs {

Network::Impl::Impl() {
  // The variable is in milliseconds and the field in seconds, so 150 becomes 0.15. Text that is no
  // number reads as 0, and a negative delay is held at 0.
  if (const char* lagText = std::getenv("QS_NET_LAG")) lag = std::max(0.0, std::atof(lagText)) / 1000.0;
  if (const char* relayText = std::getenv("QS_NET_RELAY")) relayMode = std::atoi(relayText);
  static std::once_flag started;
  // ENet's start is process-wide, so every later Network shares it, and it is shut down at exit
  // rather than with whichever object dies first.
  std::call_once(started, [] {
    if (enet_initialize() != 0) Log("error", "ENet failed to start");
    std::atexit(enet_deinitialize);
  });
}

Network::Impl::~Impl() {
  Leave();
  StopLobbyListing();
  StopLanSearch();
  if (ActiveInstance == this) ActiveInstance = nullptr;
}

Network::Network() : m_impl(std::make_unique<Impl>()) {}
Network::~Network() = default;

void Network::SetRagdolls(Ragdolls& ragdolls) { m_impl->ragdolls = &ragdolls; }

bool Network::Host(int port, int maxPlayers) { return m_impl->Host(port, maxPlayers); }
bool Network::Join(const std::string& address, int port) { return m_impl->Join(address, port); }
void Network::Leave() { m_impl->Leave(); }

void Network::Update(float dt, const LocalPlayerState& local) {
  Impl& n = *m_impl;
  if (!n.host) return;
  n.localState = local;
  // The clock moves before Service, which compares the delayed packets' due times with it.
  n.clock += dt;
  n.Service();
  // Draining the transport can end the session, as when the host is lost, so the pointer is tested
  // again before anything uses it.
  if (!n.host) return;
  if (n.waitingForAnswer) n.ReportNoAnswer();
  if (!n.isHost && !n.pendingGameId.empty()) n.JoinOnline();
  if (!n.host || !n.scene) return;
  n.ApplyPendingLooks();
  if (n.isHost) {
    n.AdvertiseOnline();
    n.ServeRelays();
  }
  if (n.physics) n.physics->SetOwnershipTracking(true);
  // Objects of unloaded cells are forgotten before the host looks for destroyed ones, so unloading
  // is not mistaken for destruction.
  n.SyncReplicated();
  if (n.isHost) {
    n.BroadcastSpawnsAndDestroys();
    n.ClaimTouched();
  } else if (n.connected) {
    n.ApplyObjectStates(dt);
  }
  if (!n.host) return;

  n.PlayRemotes(dt);
  if (!n.isHost) n.TickPendingDestroys(dt);
  n.ApplyObjectSamples(dt);
  bool seating = false;
  // A remote still marked seated after its played seat fell to 0 counts too, so SeatAvatar also
  // runs when a player gets out.
  for (const auto& [id, remote] : n.remotes) seating = seating || remote.playedSeat != 0 || remote.seated;
  if (seating) {
    n.scene->UpdateWorldTransforms();
    for (auto& [id, remote] : n.remotes) n.SeatAvatar(remote);
  }
  n.SendSnapshots(dt);
  // ENet only queues what was sent; without the flush it would wait for the next frame's Service.
  enet_host_flush(n.host);
}

void Network::StartLevel(Scene& scene, PhysicsWorld& physics, ScriptSystem& scripts, const std::string& levelFile,
                         const std::string& levelName, const std::string& assetsFolder) {
  Impl& n = *m_impl;
  n.scene = &scene;
  n.physics = &physics;
  n.scripts = &scripts;
  n.levelFile = levelFile;
  n.levelName = levelName;
  n.assetsFolder = assetsFolder;
  ++n.levelSeq;
  n.AssignNetIds();
  for (auto& [id, remote] : n.remotes) {
    // The old level's entities went with it: forget them without destroying anything.
    remote.root = remote.collider = NullEntity;
    remote.rightArm = remote.rightForeArm = remote.rightHand = NullEntity;
    remote.currentClip.clear();
    remote.tag.clear();
    remote.hasJumpClip = remote.hasCrouchWalkClip = false;
    remote.colliderCrouched = false;
    remote.seated = false;
    remote.rigBuilt = false;
    // Samples from the old level would otherwise blend the player across from a place that no
    // longer exists.
    remote.samples.samples.clear();
    remote.samples.clock = 0.0f;
    // This builds only for a remote without a body, so the handles must be null by now.
    n.AddRemoteBody(id, remote);
  }
  if (n.host && n.isHost) n.Broadcast({{"t", "level"}, {"file", n.LevelFileName()}, {"seq", n.levelSeq}}, 0);
  // The host's states drive these bodies; left dynamic, the client's own physics would pull
  // against them.
  if (n.host && !n.isHost && n.connected) n.MakeAllKinematic();
}

// The count has four bits in the snapshot's flags byte, so 15 wraps to 0.
void Network::BumpLocalTeleport() { m_impl->localTeleport = static_cast<uint8_t>((m_impl->localTeleport + 1) & 15); }

void Network::BumpObjectTeleport(Entity entity) {
  Impl& n = *m_impl;
  if (!n.host || !n.scene || !n.scene->registry.Valid(entity)) return;
  const Replicated* r = n.scene->registry.TryGet<Replicated>(entity);
  // Id 0 means not numbered yet, and only the owner's count may change.
  if (!r || r->net_id == 0 || n.OwnerOfId(r->net_id) != n.localId) return;
  uint8_t& counter = n.teleportCounters[r->net_id];
  counter = static_cast<uint8_t>((counter + 1) & 15);
}

bool Network::IsActive() const { return m_impl->host != nullptr; }
bool Network::IsHost() const { return m_impl->host && m_impl->isHost; }
// isHost starts out false, so without the host test an offline machine would pass for a client.
bool Network::IsClient() const { return m_impl->host && !m_impl->isHost; }
bool Network::IsConnected() const { return m_impl->host && m_impl->connected; }
int Network::LocalId() const { return m_impl->localId; }
int Network::MaxPlayers() const { return m_impl->maxPlayers; }

}  // namespace qs
