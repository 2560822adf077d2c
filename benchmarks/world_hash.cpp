// The replay's world hash over 10,000 dynamic bodies, as it runs every frame of a recording or a
// playback, against a plain FNV-1a loop over the same 28-byte records from one array. The
// registry's view should cost little beside the hashing itself (within 1.5x).
#include <benchmark/benchmark.h>

#include <vector>

#include "app/core/Camera.h"
#include "bench/WorldHash.h"
#include "physics/PhysicsComponents.h"
#include "scene/ChangeStamp.h"
#include "scene/Registry.h"
#include "scene/Transform.h"

namespace {

constexpr int kBodies = 10000;

struct BodyRecord {
  float position[3];
  float rotation[4];
};
static_assert(sizeof(BodyRecord) == 28);

glm::vec3 PositionOf(int i) { return {0.5f * (i % 100), 0.25f * (i / 100), 0.125f * i}; }

void BM_WorldHash(benchmark::State& state) {
  qs::Registry registry;
  for (int i = 0; i < kBodies; ++i) {
    const qs::Entity e = registry.Create();
    qs::PhysicsBody body;
    body.kind = static_cast<uint32_t>(qs::BodyKind::Dynamic);
    registry.Emplace<qs::PhysicsBody>(e, body);
    qs::Transform t;
    t.position = PositionOf(i);
    registry.Emplace<qs::Transform>(e, t);
  }
  qs::Camera camera;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qs::HashWorld(1.0f, glm::vec3(1.0f), camera, registry));
  }
  state.SetItemsProcessed(state.iterations() * kBodies);
}

void BM_PlainRecordHash(benchmark::State& state) {
  std::vector<BodyRecord> records(kBodies);
  for (int i = 0; i < kBodies; ++i) {
    const glm::vec3 p = PositionOf(i);
    records[i] = {{p.x, p.y, p.z}, {0.0f, 0.0f, 0.0f, 1.0f}};
  }
  for (auto _ : state) {
    uint64_t hash = qs::kChangeStampStart;
    for (const BodyRecord& record : records) hash = qs::ChangeStamp(&record, sizeof record, hash);
    benchmark::DoNotOptimize(hash);
  }
  state.SetItemsProcessed(state.iterations() * kBodies);
}

BENCHMARK(BM_WorldHash);
BENCHMARK(BM_PlainRecordHash);

}  // namespace
