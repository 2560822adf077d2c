// The network's readers: packets (messages and snapshots) into a host and a client that are in one
// session over loopback, and lobby replies and LAN answers into a listed host, an online joiner
// and a searcher. Both run inside a network namespace of the process's own: a bent address in a
// lobby reply makes the sides punch and join wherever it says.
#include <enet/enet.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "FuzzTarget.h"
#include "net/Network.h"
#include "net/NetworkImpl.h"
#include "physics/PhysicsWorld.h"
#include "render/GlObjects.h"
#include "scene/Scene.h"
#include "scene/TestLevel.h"
#include "script/ScriptSystem.h"

namespace qs::fuzz {
namespace {

// One player's side of a session: its level, bodies, scripts and network.
struct Side {
  Scene scene;
  PhysicsWorld physics;
  ScriptSystem scripts;
  Network network;
  void Start() {
    BuildTestLevel(scene);
    physics.Build(scene);
    network.StartLevel(scene, physics, scripts, "test.glb", "Test", PrivateFolder().string());
  }
  void Frame(float dt) {
    network.Poll(dt);
    network.Update(dt, LocalPlayerState{.has_player = true, .position = {0.0f, 1.0f, 0.0f}});
    PhysicsWorld::CharacterInput input;
    physics.Step(dt, scene, input);
    (void)network.TakeEvents();
    (void)network.TakeLevelChange();
    (void)network.TakeBreakRequests();
  }
};

Side* g_host = nullptr;
Side* g_client = nullptr;
int g_port = 0;

uint16_t SocketPort(ENetSocket socket) {
  ENetAddress own{};
  enet_socket_get_address(socket, &own);
  return own.port;
}

ENetAddress Loopback(uint16_t port) {
  ENetAddress to{};
  enet_address_set_host_ip(&to, "127.0.0.1");
  to.port = port;
  return to;
}

// Pumps both sides until the client is welcomed; false after two seconds.
bool Connect() {
  if (!g_host->network.IsHost()) {
    for (int attempt = 0; attempt < 20 && !g_host->network.IsHost(); ++attempt)
      g_host->network.Host(20000 + static_cast<int>(std::rand() % 20000), 8);
    g_port = g_host->network.IsHost() ? SocketPort(g_host->network.Internals().host->socket) : 0;
  }
  if (!g_client->network.IsActive()) g_client->network.Join("127.0.0.1", g_port);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    g_host->Frame(0.01f);
    g_client->Frame(0.01f);
    if (g_client->network.IsConnected() && g_host->network.Players().size() >= 2) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void CheckPlayers(const Side& side) {
  for (const NetPlayer& p : side.network.Players()) {
    if (!std::isfinite(p.position.x + p.position.y + p.position.z)) Fault("a player stands at a place that is not a number");
    if (p.entity == NullEntity) continue;
    const Transform* t = side.scene.registry.TryGet<Transform>(p.entity);
    if (t && !std::isfinite(t->position.x + t->position.y + t->position.z))
      Fault("a remote player's body is posed where no number is");
  }
}

}  // namespace

void StartNetSession() {
  if (!OwnNetwork()) Fault("the network targets need a network namespace of their own (root or user namespaces)");
  glObjectsEnabled = false;
  g_host = new Side;
  g_client = new Side;
  g_host->Start();
  g_client->Start();
  if (!Connect()) Fault("the host and the client do not meet on loopback");
}

void RunNetSession(std::span<const uint8_t> bytes) {
  // Packets, each a byte saying who receives it (even: the host, from the client; odd: the
  // client, from the host), two bytes of length (little-endian) and the packet.
  if (!g_client->network.IsConnected() && !Connect()) Fault("the client can't join again after an input");
  const int clientId = g_client->network.LocalId();
  size_t at = 0;
  while (at + 3 <= bytes.size()) {
    const bool toClient = bytes[at] & 1;
    const size_t length = std::min<size_t>(bytes[at + 1] | (bytes[at + 2] << 8), bytes.size() - at - 3);
    const uint8_t* packet = bytes.data() + at + 3;
    if (toClient)
      g_client->network.Internals().HandlePacket(1, packet, length);
    else
      g_host->network.Internals().HandlePacket(clientId, packet, length);
    at += 3 + length;
  }
  // What the packets set going is played out: remote bodies, objects, snapshots both ways.
  for (int frame = 0; frame < 3; ++frame) {
    g_host->Frame(1.0f / 30.0f);
    g_client->Frame(1.0f / 30.0f);
  }
  CheckPlayers(*g_host);
  CheckPlayers(*g_client);
}

namespace {

// The lobby the three sides are told of: a plain socket on loopback that sends the inputs.
ENetSocket g_lobby = ENET_SOCKET_NULL;
Network* g_listed = nullptr;
Network* g_joiner = nullptr;
Network* g_finder = nullptr;

void Send(const ENetAddress& to, std::span<const uint8_t> bytes) {
  ENetBuffer buffer{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  enet_socket_send(g_lobby, &to, &buffer, 1);
}

}  // namespace

void StartLobby() {
  if (!OwnNetwork()) Fault("the network targets need a network namespace of their own (root or user namespaces)");
  g_listed = new Network;  // starts ENet
  g_joiner = new Network;
  g_finder = new Network;
  g_lobby = enet_socket_create(ENET_SOCKET_TYPE_DATAGRAM);
  ENetAddress address = Loopback(0);
  enet_socket_bind(g_lobby, &address);
  enet_socket_set_option(g_lobby, ENET_SOCKOPT_NONBLOCK, 1);
  const std::string lobby = "127.0.0.1:" + std::to_string(SocketPort(g_lobby));
  for (Network* n : {g_listed, g_joiner, g_finder})
    if (!n->SetLobby(lobby)) Fault("the loopback lobby is refused");
  g_listed->SetListOnline(true);
}

void RunLobby(std::span<const uint8_t> bytes) {
  // One datagram: "QSLB1 ..." is the lobby's, anything else a LAN answer; each goes to every side
  // that would read it.
  if (!g_listed->IsHost())
    for (int attempt = 0; attempt < 20 && !g_listed->IsHost(); ++attempt)
      g_listed->Host(20000 + static_cast<int>(std::rand() % 20000), 8);
  if (!g_joiner->IsActive()) g_joiner->Join("online:g1", 0);
  (void)g_finder->OnlineGames();
  (void)g_finder->LanGames();
  g_finder->Poll(0.01f);
  Network::Impl& finder = g_finder->Internals();
  if (g_listed->IsHost()) Send(Loopback(SocketPort(g_listed->Internals().host->socket)), bytes);
  if (g_joiner->Internals().host) Send(Loopback(SocketPort(g_joiner->Internals().host->socket)), bytes);
  if (finder.listingSocket != ENET_SOCKET_NULL) Send(Loopback(SocketPort(finder.listingSocket)), bytes);
  if (finder.lanSearchSocket != ENET_SOCKET_NULL) Send(Loopback(SocketPort(finder.lanSearchSocket)), bytes);
  const LocalPlayerState none;
  for (int frame = 0; frame < 3; ++frame) {
    g_listed->Update(0.05f, none);
    g_listed->Poll(0.05f);
    g_joiner->Update(0.05f, none);
    g_joiner->Poll(0.05f);
    g_finder->Poll(0.05f);
  }
  for (const LanGame& g : g_finder->OnlineGames())
    (void)nlohmann::json({{"a", g.address}, {"h", g.host}, {"i", g.info}}).dump(-1, ' ', false,
                                                                               nlohmann::json::error_handler_t::strict);
  for (const LanGame& g : g_finder->LanGames())
    (void)nlohmann::json({{"a", g.address}, {"h", g.host}, {"i", g.info}}).dump(-1, ' ', false,
                                                                               nlohmann::json::error_handler_t::strict);
}

}  // namespace qs::fuzz
