// A host snapshot of 1,000 replicated moving dynamic objects (45 + 57 x 1,000 bytes): writing it
// on the host and reading it on a client, against a plain loop copying the same records between
// arrays and a byte buffer; the 45-byte snapshot between full ones when nothing moves; and both
// through ENet on a loopback pair of hosts, against ENet carrying the same bytes alone.
// The pairs run both sides in turn within each iteration, so a busy machine slows both alike,
// and report the ratio.
#include <benchmark/benchmark.h>
#include <enet/enet.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "net/NetComponents.h"
#include "net/NetworkImpl.h"
#include "physics/ColliderGeometry.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"

namespace {

constexpr int kObjects = 1000;
constexpr size_t kFullBytes = 45 + 57 * kObjects;

qs::ColliderGeometry Box() {
  qs::ColliderGeometry g;
  for (int i = 0; i < 8; ++i)
    g.points.push_back(glm::vec3((i & 1) ? 0.5f : -0.5f, (i & 2) ? 0.5f : -0.5f, (i & 4) ? 0.5f : -0.5f));
  g.indices = {0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6, 0, 1, 5, 0, 5, 4, 2, 6, 7, 2, 7, 3, 0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5};
  return g;
}

// The host: 1,000 replicated dynamic boxes in flight, and its player.
struct HostLevel {
  HostLevel() {
    const qs::ColliderGeometry box = Box();
    for (int i = 0; i < kObjects; ++i) {
      qs::Transform t;
      t.position = glm::vec3(2.0f * (i % 40), 10.0f + (i / 40), 0.0f);
      const qs::Entity e = scene.CreateEntity("Crate", t);
      scene.registry.Emplace<qs::PhysicsBody>(e).kind = 1;
      scene.registry.Emplace<qs::ColliderGeometry>(e, box);
      scene.registry.Emplace<qs::Replicated>(e, qs::Replicated{static_cast<uint32_t>(i + 1), "Crate", {}, false});
      impl.replicated[i + 1] = e;
    }
    physics.Build(scene);
    for (const auto& [id, e] : impl.replicated) physics.SetVelocity(e, glm::vec3(1.0f, 2.0f, 3.0f));
    scene.UpdateWorldTransforms();
    impl.isHost = true;
    impl.connected = true;
    impl.scene = &scene;
    impl.physics = &physics;
    impl.localState.has_player = true;
    impl.levelSeq = 1;
  }
  qs::Scene scene;
  qs::PhysicsWorld physics;
  qs::Network::Impl impl;
};

// Every 20th snapshot is full: all 1,000 objects, with their velocities.
void BM_WriteHostSnapshot(benchmark::State& state) {
  HostLevel host;
  size_t bytes = 0;
  for (auto _ : state) {
    host.impl.snapshotCount = 20;
    std::vector<uint8_t> snapshot = host.impl.WriteHostSnapshot();
    bytes = snapshot.size();
    benchmark::DoNotOptimize(snapshot.data());
  }
  if (bytes != kFullBytes) state.SkipWithError("the snapshot is not 45 + 57 x 1,000 bytes");
  state.counters["bytes"] = static_cast<double>(bytes);
}

// Between full snapshots, with nothing moved since the last one.
void BM_WriteHostSnapshotAtRest(benchmark::State& state) {
  HostLevel host;
  host.impl.snapshotCount = 20;
  host.impl.WriteHostSnapshot();
  size_t bytes = 0;
  for (auto _ : state) {
    host.impl.snapshotCount = 21;
    std::vector<uint8_t> snapshot = host.impl.WriteHostSnapshot();
    bytes = snapshot.size();
    benchmark::DoNotOptimize(snapshot.data());
  }
  if (bytes != 45) state.SkipWithError("a snapshot at rest is not 45 bytes");
  state.counters["bytes"] = static_cast<double>(bytes);
}

// A client mirroring the host's 1,000 objects, without bodies: only the records are measured.
struct ClientLevel {
  ClientLevel() {
    impl.scene = &scene;
    impl.connected = true;
    impl.localId = 2;
    impl.hostLevelSeq = 1;
    scene.settings.player = false;
    for (int i = 0; i < kObjects; ++i) impl.replicated[i + 1] = scene.CreateEntity("Crate");
  }
  qs::Scene scene;
  qs::Network::Impl impl;
  float time = 0.0f;
  // Stamps the snapshot newer than the last one read, as the host's clock would.
  void Stamp(std::vector<uint8_t>& snapshot) {
    time += 0.05f;
    std::memcpy(snapshot.data() + 5, &time, sizeof(time));
  }
};

// A client with the same 1,000 objects mirrored reads the full snapshot.
void BM_ReadHostSnapshot(benchmark::State& state) {
  HostLevel host;
  host.impl.snapshotCount = 20;
  std::vector<uint8_t> snapshot = host.impl.WriteHostSnapshot();
  ClientLevel client;
  for (auto _ : state) {
    client.Stamp(snapshot);  // a newer snapshot each time
    client.impl.HandleSnapshot(1, snapshot.data(), snapshot.size());
  }
  if (client.impl.states.size() != kObjects) state.SkipWithError("the client did not take every object");
  state.counters["bytes"] = static_cast<double>(snapshot.size());
}

// The bare work: the same 1,000 records of 57 bytes copied from arrays into a buffer.
struct Record {
  uint32_t id;
  float position[3], rotation[4];
  uint8_t flags;
  float velocity[3], spin[3];
};

std::vector<Record> PlainRecords() {
  std::vector<Record> records(kObjects);
  for (int i = 0; i < kObjects; ++i) records[i] = {static_cast<uint32_t>(i + 1), {1, 2, 3}, {0, 0, 0, 1}, 3, {1, 2, 3}, {0, 0, 0}};
  return records;
}

std::vector<uint8_t> PlainWrite(const std::vector<Record>& records) {
  std::vector<uint8_t> buffer(45);
  buffer.reserve(kFullBytes);
  for (const Record& r : records) {
    const size_t at = buffer.size();
    buffer.resize(at + 57);
    uint8_t* out = buffer.data() + at;
    std::memcpy(out, &r.id, 4);
    std::memcpy(out + 4, r.position, 28);
    out[32] = r.flags;
    std::memcpy(out + 33, r.velocity, 24);
  }
  return buffer;
}

void PlainRead(const std::vector<uint8_t>& buffer, std::vector<Record>& records) {
  const uint8_t* in = buffer.data() + 45;
  for (Record& r : records) {
    std::memcpy(&r.id, in, 4);
    std::memcpy(r.position, in + 4, 28);
    r.flags = in[32];
    std::memcpy(r.velocity, in + 33, 24);
    in += 57;
  }
}

void BM_PlainRecordsWrite(benchmark::State& state) {
  const std::vector<Record> records = PlainRecords();
  for (auto _ : state) {
    std::vector<uint8_t> buffer = PlainWrite(records);
    benchmark::DoNotOptimize(buffer.data());
  }
}

void BM_PlainRecordsRead(benchmark::State& state) {
  std::vector<uint8_t> buffer(kFullBytes, 0);
  std::vector<Record> records(kObjects);
  for (auto _ : state) {
    PlainRead(buffer, records);
    benchmark::DoNotOptimize(records.data());
  }
}

using Clock = std::chrono::steady_clock;

// Runs both, the first one first every other time, adding each one's seconds to its total.
template <typename Ours, typename Theirs>
void Paired(bool oursFirst, Ours&& ours, Theirs&& theirs, double& oursSeconds, double& theirSeconds) {
  auto timed = [](auto&& work) {
    const Clock::time_point start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  if (oursFirst) {
    oursSeconds += timed(ours);
    theirSeconds += timed(theirs);
  } else {
    theirSeconds += timed(theirs);
    oursSeconds += timed(ours);
  }
}

void BM_WriteHostSnapshotOverPlain(benchmark::State& state) {
  HostLevel host;
  const std::vector<Record> records = PlainRecords();
  double ours = 0.0, plain = 0.0;
  size_t bytes = 0;
  bool oursFirst = true;
  for (auto _ : state) {
    Paired(
        oursFirst,
        [&] {
          host.impl.snapshotCount = 20;
          std::vector<uint8_t> snapshot = host.impl.WriteHostSnapshot();
          benchmark::DoNotOptimize(snapshot.data());
          bytes = snapshot.size();
        },
        [&] {
          std::vector<uint8_t> buffer = PlainWrite(records);
          benchmark::DoNotOptimize(buffer.data());
        },
        ours, plain);
    oursFirst = !oursFirst;
  }
  if (bytes != kFullBytes) state.SkipWithError("the snapshot is not 45 + 57 x 1,000 bytes");
  state.counters["us_ours"] = 1e6 * ours / static_cast<double>(state.iterations());
  state.counters["us_plain"] = 1e6 * plain / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / plain;
}

void BM_ReadHostSnapshotOverPlain(benchmark::State& state) {
  HostLevel host;
  host.impl.snapshotCount = 20;
  std::vector<uint8_t> snapshot = host.impl.WriteHostSnapshot();
  ClientLevel client;
  std::vector<Record> records(kObjects);
  double ours = 0.0, plain = 0.0;
  bool oursFirst = true;
  for (auto _ : state) {
    client.Stamp(snapshot);
    Paired(
        oursFirst, [&] { client.impl.HandleSnapshot(1, snapshot.data(), snapshot.size()); },
        [&] {
          PlainRead(snapshot, records);
          benchmark::DoNotOptimize(records.data());
        },
        ours, plain);
    oursFirst = !oursFirst;
  }
  if (client.impl.states.size() != kObjects) state.SkipWithError("the client did not take every object");
  state.counters["us_ours"] = 1e6 * ours / static_cast<double>(state.iterations());
  state.counters["us_plain"] = 1e6 * plain / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / plain;
}

// Two ENet hosts on the loopback address, connected: the host side and a client.
struct EnetPair {
  EnetPair() {
    enet_initialize();
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = 0;
    server = enet_host_create(&address, 1, 2, 0, 0);
    client = enet_host_create(nullptr, 1, 2, 0, 0);
    if (!server || !client) return;
    ENetAddress bound{};
    enet_socket_get_address(server->socket, &bound);
    bound.host = address.host;
    toServer = enet_host_connect(client, &bound, 2, 0);
    ENetEvent event;
    for (int i = 0; i < 2000 && !toClient; ++i) {
      enet_host_service(client, &event, 1);
      if (enet_host_service(server, &event, 1) > 0 && event.type == ENET_EVENT_TYPE_CONNECT) toClient = event.peer;
    }
    for (int i = 0; i < 200 && toServer->state != ENET_PEER_STATE_CONNECTED; ++i) enet_host_service(client, &event, 1);
  }
  ~EnetPair() {
    if (client) enet_host_destroy(client);
    if (server) enet_host_destroy(server);
  }
  bool Ready() const { return toClient && toServer && toServer->state == ENET_PEER_STATE_CONNECTED; }
  // The host's way of sending a snapshot: an unreliable-fragment packet on channel 1, flushed.
  void Send(const std::vector<uint8_t>& bytes) {
    ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT);
    if (packet && enet_peer_send(toClient, 1, packet) != 0) enet_packet_destroy(packet);
    enet_host_flush(server);
  }
  // The client's service until the packet is whole; its bytes go to `take` before it is freed.
  template <typename Take>
  bool Receive(Take&& take) {
    ENetEvent event;
    for (int spins = 0; spins < 100000; ++spins) {
      while (enet_host_service(client, &event, 0) > 0) {
        if (event.type != ENET_EVENT_TYPE_RECEIVE) continue;
        take(event.packet->data, event.packet->dataLength);
        enet_packet_destroy(event.packet);
        return true;
      }
    }
    return false;
  }
  // Answers the client's pings outside the measured parts.
  void Idle() {
    ENetEvent event;
    while (enet_host_service(server, &event, 0) > 0) {
      if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
    }
  }
  ENetHost* server = nullptr;
  ENetHost* client = nullptr;
  ENetPeer* toServer = nullptr;
  ENetPeer* toClient = nullptr;
};

// The host writes its full snapshot and sends it, against ENet sending the same bytes; the client
// receives either.
void BM_HostSnapshotThroughEnet(benchmark::State& state) {
  HostLevel host;
  EnetPair enet;
  if (!enet.Ready()) return state.SkipWithError("no loopback connection");
  host.impl.snapshotCount = 20;
  const std::vector<uint8_t> same = host.impl.WriteHostSnapshot();
  double ours = 0.0, bare = 0.0;
  bool received = true;
  bool oursFirst = true;
  auto take = [](const uint8_t* data, size_t) { benchmark::DoNotOptimize(data); };
  for (auto _ : state) {
    Paired(
        oursFirst,
        [&] {
          host.impl.snapshotCount = 20;
          enet.Send(host.impl.WriteHostSnapshot());
          received &= enet.Receive(take);
        },
        [&] {
          enet.Send(same);
          received &= enet.Receive(take);
        },
        ours, bare);
    oursFirst = !oursFirst;
    enet.Idle();
  }
  if (!received) state.SkipWithError("a snapshot did not arrive");
  state.counters["us_ours"] = 1e6 * ours / static_cast<double>(state.iterations());
  state.counters["us_enet"] = 1e6 * bare / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / bare;
}

// ENet carries the host's full snapshot to the client, which reads it, against ENet carrying it
// alone.
void BM_ClientReadThroughEnet(benchmark::State& state) {
  HostLevel host;
  EnetPair enet;
  if (!enet.Ready()) return state.SkipWithError("no loopback connection");
  host.impl.snapshotCount = 20;
  std::vector<uint8_t> snapshot = host.impl.WriteHostSnapshot();
  ClientLevel client;
  double ours = 0.0, bare = 0.0;
  bool received = true;
  bool oursFirst = true;
  for (auto _ : state) {
    client.Stamp(snapshot);
    Paired(
        oursFirst,
        [&] {
          enet.Send(snapshot);
          received &= enet.Receive([&](const uint8_t* data, size_t length) { client.impl.HandleSnapshot(1, data, length); });
        },
        [&] {
          enet.Send(snapshot);
          received &= enet.Receive([](const uint8_t* data, size_t) { benchmark::DoNotOptimize(data); });
        },
        ours, bare);
    oursFirst = !oursFirst;
    enet.Idle();
  }
  if (!received) state.SkipWithError("a snapshot did not arrive");
  if (client.impl.states.size() != kObjects) state.SkipWithError("the client did not take every object");
  state.counters["us_ours"] = 1e6 * ours / static_cast<double>(state.iterations());
  state.counters["us_enet"] = 1e6 * bare / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / bare;
}

BENCHMARK(BM_WriteHostSnapshot)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteHostSnapshotAtRest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadHostSnapshot)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainRecordsWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainRecordsRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteHostSnapshotOverPlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadHostSnapshotOverPlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HostSnapshotThroughEnet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientReadThroughEnet)->Unit(benchmark::kMicrosecond);

}  // namespace
