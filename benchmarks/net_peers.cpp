// What peers cost a host that are not playing: 400 players connecting and leaving (each with a
// body of a model with three clips), as the heap the host keeps per cycle against a bare ENet host
// serving the same connections; and 4,000-byte "QSLB1 " datagrams from a port that is not the
// lobby, 100 a frame (2,000 a second at 20 frames a second), as the host's frame against the same
// frame without them and against a bare ENet host draining the same datagrams.
#include <benchmark/benchmark.h>
#include <enet/enet.h>
#include <malloc.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/core/Log.h"
#include "net/NetworkImpl.h"
#include "physics/PhysicsWorld.h"
#include "render/GlObjects.h"
#include "scene/Scene.h"
#include "support/Humanoid.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
size_t HeapInUse() { return mallinfo2().uordblks; }

ENetAddress Loopback(int port) {
  ENetAddress address{};
  enet_address_set_host_ip(&address, "127.0.0.1");
  address.port = static_cast<enet_uint16>(port);
  return address;
}

// A fresh client connects to the port, is served until `joined` says so, leaves, and is served
// until `left` says so.
template <typename Serve, typename Joined, typename Left>
void Cycle(int port, Serve serve, Joined joined, Left left) {
  ENetHost* client = enet_host_create(nullptr, 1, 2, 0, 0);
  const ENetAddress address = Loopback(port);
  ENetPeer* peer = enet_host_connect(client, &address, 2, 0);
  ENetEvent event{};
  bool connected = false;
  for (int round = 0; round < 20000 && !(connected && joined()); ++round) {
    while (enet_host_service(client, &event, 0) > 0) {
      if (event.type == ENET_EVENT_TYPE_CONNECT) connected = true;
      if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
    }
    serve();
  }
  enet_peer_disconnect(peer, 0);
  for (int round = 0; round < 20000 && !left(); ++round) {
    while (enet_host_service(client, &event, 0) > 0)
      if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
    serve();
  }
  enet_host_destroy(client);
}

int FreePort() {
  ENetSocket socket = enet_socket_create(ENET_SOCKET_TYPE_DATAGRAM);
  ENetAddress address = Loopback(0);
  enet_socket_bind(socket, &address);
  enet_socket_get_address(socket, &address);
  enet_socket_destroy(socket);
  return address.port;
}

// An empty level in the folder with a network hosting on a free port, attached to it.
struct HostedLevel {
  explicit HostedLevel(const std::string& folder) {
    qs::glObjectsEnabled = false;
    scene.level_folder = folder;
    physics.Build(scene);
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt)
      if (const int p = FreePort(); host.Host(p, 8)) port = p;
    host.Internals().scene = &scene;
    host.Internals().physics = &physics;
  }
  qs::Scene scene;
  qs::PhysicsWorld physics;
  qs::Network host;  // last: it leaves before the level goes
  int port = 0;
};

void BM_ConnectCycles(benchmark::State& state) {
  qs::Network first;  // starts ENet
  qs::test::TempDir dir;
  qs::OpenLogFile(dir / "log.txt");  // as the player does: no lines kept in memory
  {
    qs::test::LevelBuilder model;
    qs::test::HumanoidSpec spec;
    spec.name = "Bot";
    for (const char* clip : {"player_idle", "player_walk", "player_jump"}) spec.clips.push_back({.name = clip, .bones = {"Hips"}});
    qs::test::AddHumanoid(model, spec);
    model.Write(dir / "bot.glb");
  }
  constexpr int kCycles = 400;
  for (auto _ : state) {
    HostedLevel level(dir.path().string());
    qs::Network& host = level.host;
    const int port = level.port;
    qs::Network::Impl& n = host.Internals();
    n.avatar = "bot.glb";
    const auto serveHost = [&] {  // a frame: the update, then the events the scripts would take
      host.Update(0.01f, qs::LocalPlayerState{});
      host.TakeEvents();
    };
    const auto joined = [&] { return n.remotes.size() == 1; };
    const auto left = [&] { return n.remotes.empty(); };
    for (int i = 0; i < 20; ++i) Cycle(port, serveHost, joined, left);  // ENet's peers and the pools warm
    const size_t hostBefore = HeapInUse();
    const Clock::time_point hostStart = Clock::now();
    for (int i = 0; i < kCycles; ++i) Cycle(port, serveHost, joined, left);
    const double hostTime = Seconds(Clock::now() - hostStart);
    const long hostGrowth = static_cast<long>(HeapInUse()) - static_cast<long>(hostBefore);
    host.Leave();

    // The bare library serving the same connections.
    ENetAddress address = Loopback(0);
    ENetHost* bare = enet_host_create(&address, 7, 2, 0, 0);
    int peers = 0;
    const auto serveBare = [&] {
      ENetEvent event{};
      while (enet_host_service(bare, &event, 0) > 0) {
        if (event.type == ENET_EVENT_TYPE_CONNECT) ++peers;
        if (event.type == ENET_EVENT_TYPE_DISCONNECT) --peers;
        if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
      }
    };
    const int barePort = bare->address.port;
    const auto bareJoined = [&] { return peers == 1; };
    const auto bareLeft = [&] { return peers == 0; };
    for (int i = 0; i < 20; ++i) Cycle(barePort, serveBare, bareJoined, bareLeft);
    const size_t bareBefore = HeapInUse();
    const Clock::time_point bareStart = Clock::now();
    for (int i = 0; i < kCycles; ++i) Cycle(barePort, serveBare, bareJoined, bareLeft);
    const double bareTime = Seconds(Clock::now() - bareStart);
    const long bareGrowth = static_cast<long>(HeapInUse()) - static_cast<long>(bareBefore);
    enet_host_destroy(bare);

    state.counters["host_heap_growth_bytes"] = static_cast<double>(hostGrowth);
    state.counters["host_bytes_per_cycle"] = static_cast<double>(hostGrowth) / kCycles;
    state.counters["bare_heap_growth_bytes"] = static_cast<double>(bareGrowth);
    state.counters["time_ratio_to_bare"] = hostTime / bareTime;
  }
}
BENCHMARK(BM_ConnectCycles)->Iterations(1)->Unit(benchmark::kMillisecond);

// A UDP socket on loopback sending the same datagram again and again.
struct Flooder {
  Flooder() {
    socket = enet_socket_create(ENET_SOCKET_TYPE_DATAGRAM);
    ENetAddress address = Loopback(0);
    enet_socket_bind(socket, &address);
    std::string pad(4000 - 40, 'x');
    bytes = "QSLB1 {\"op\":\"hosted\",\"id\":\"g\",\"public\":\"" + pad + "\"}";
    bytes.resize(4000, ' ');
  }
  ~Flooder() { enet_socket_destroy(socket); }
  void Send(int port, int count) {
    const ENetAddress to = Loopback(port);
    ENetBuffer buffer{const_cast<char*>(bytes.data()), bytes.size()};
    for (int i = 0; i < count; ++i) enet_socket_send(socket, &to, &buffer, 1);
  }
  ENetSocket socket;
  std::string bytes;
};

void BM_LobbyFloodFromAnotherPort(benchmark::State& state) {
  HostedLevel level("");
  qs::Network& host = level.host;
  const int port = level.port;
  host.SetLobby("127.0.0.1:" + std::to_string(FreePort()));  // a lobby, but not the sender

  ENetAddress address = Loopback(0);
  ENetHost* bare = enet_host_create(&address, 7, 2, 0, 0);
  const int barePort = bare->address.port;
  Flooder flooder;
  constexpr int kPerFrame = 100;
  double flood = 0.0, quiet = 0.0, bareFlood = 0.0;
  for (auto _ : state) {
    flooder.Send(port, kPerFrame);
    Clock::time_point start = Clock::now();
    host.Update(0.05f, qs::LocalPlayerState{});
    host.TakeEvents();
    flood += Seconds(Clock::now() - start);

    start = Clock::now();
    host.Update(0.05f, qs::LocalPlayerState{});
    host.TakeEvents();
    quiet += Seconds(Clock::now() - start);

    flooder.Send(barePort, kPerFrame);
    start = Clock::now();
    ENetEvent event{};
    while (enet_host_service(bare, &event, 0) > 0)
      if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
    bareFlood += Seconds(Clock::now() - start);
  }
  enet_host_destroy(bare);
  const double frames = static_cast<double>(state.iterations());
  state.counters["flood_frame_us"] = 1e6 * flood / frames;
  state.counters["quiet_frame_us"] = 1e6 * quiet / frames;
  state.counters["bare_drain_us"] = 1e6 * bareFlood / frames;
  state.counters["ratio_to_bare"] = flood / bareFlood;
}
BENCHMARK(BM_LobbyFloodFromAnotherPort)->Unit(benchmark::kMicrosecond);

}  // namespace
