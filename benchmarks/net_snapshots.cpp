// A host snapshot of 1,000 replicated moving dynamic objects (45 + 57 x 1,000 bytes): writing it
// on the host and reading it on a client, against a plain loop copying the same records between
// arrays and a byte buffer; and the 45-byte snapshot between full ones when nothing moves.
#include <benchmark/benchmark.h>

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

// A client with the same 1,000 objects mirrored reads the full snapshot.
void BM_ReadHostSnapshot(benchmark::State& state) {
  HostLevel host;
  host.impl.snapshotCount = 20;
  std::vector<uint8_t> snapshot = host.impl.WriteHostSnapshot();
  qs::Scene scene;
  qs::Network::Impl client;
  client.scene = &scene;
  client.connected = true;
  client.localId = 2;
  client.hostLevelSeq = 1;
  scene.settings.player = false;  // no bodies: only the records are measured
  for (int i = 0; i < kObjects; ++i) client.replicated[i + 1] = scene.CreateEntity("Crate");
  float time = 0.0f;
  for (auto _ : state) {
    time += 0.05f;
    std::memcpy(snapshot.data() + 5, &time, sizeof(time));  // a newer snapshot each time
    client.HandleSnapshot(1, snapshot.data(), snapshot.size());
  }
  if (client.states.size() != kObjects) state.SkipWithError("the client did not take every object");
  state.counters["bytes"] = static_cast<double>(snapshot.size());
}

// The bare work: the same 1,000 records of 57 bytes copied from arrays into a buffer.
struct Record {
  uint32_t id;
  float position[3], rotation[4];
  uint8_t flags;
  float velocity[3], spin[3];
};

void BM_PlainRecordsWrite(benchmark::State& state) {
  std::vector<Record> records(kObjects);
  for (int i = 0; i < kObjects; ++i) records[i] = {static_cast<uint32_t>(i + 1), {1, 2, 3}, {0, 0, 0, 1}, 3, {1, 2, 3}, {0, 0, 0}};
  for (auto _ : state) {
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
    benchmark::DoNotOptimize(buffer.data());
  }
}

void BM_PlainRecordsRead(benchmark::State& state) {
  std::vector<uint8_t> buffer(kFullBytes, 0);
  std::vector<Record> records(kObjects);
  for (auto _ : state) {
    const uint8_t* in = buffer.data() + 45;
    for (Record& r : records) {
      std::memcpy(&r.id, in, 4);
      std::memcpy(r.position, in + 4, 28);
      r.flags = in[32];
      std::memcpy(r.velocity, in + 33, 24);
      in += 57;
    }
    benchmark::DoNotOptimize(records.data());
  }
}

BENCHMARK(BM_WriteHostSnapshot)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteHostSnapshotAtRest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadHostSnapshot)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainRecordsWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainRecordsRead)->Unit(benchmark::kMicrosecond);

}  // namespace
