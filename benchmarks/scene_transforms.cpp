// The world-transform update: serial (as with QS_JOBS="0") against the worker pool.
// Hierarchies: 100,000 entities in 1,000 trees of 100, every root moved each iteration so every
// entity recomputes. Flat: 100,000 roots, all moved each iteration. The paired cases time ours and
// its yardstick back to back in every iteration, so the machine's load hits both alike, and report
// the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>

#include "app/core/JobPool.h"
#include "scene/Scene.h"

namespace {

qs::Transform Offset(float x) {
  qs::Transform t;
  t.position = {x, 0.5f, -0.25f};
  t.rotation = glm::normalize(glm::quat(0.9f, 0.1f, 0.3f, 0.0f));
  t.scale = glm::vec3(1.01f);
  return t;
}

void BuildHierarchies(qs::Scene& scene, std::vector<qs::Entity>& roots) {
  for (int h = 0; h < 1000; ++h) {
    const qs::Entity root = scene.CreateEntity("Root", Offset(float(h)));
    roots.push_back(root);
    std::vector<qs::Entity> tree{root};
    for (int i = 1; i < 100; ++i) {
      const qs::Entity e = scene.CreateEntity("Node", Offset(0.1f * i));
      scene.registry.Emplace<qs::Parent>(e, tree[(i - 1) / 3]);  // a tree of branching 3
      tree.push_back(e);
    }
  }
}

qs::JobPool& PoolFor(const benchmark::State& state) {
  static qs::JobPool serial(1, false);
  return state.range(0) ? qs::JobPool::Instance() : serial;
}

void BM_UpdateHierarchies(benchmark::State& state) {
  qs::Scene scene;
  std::vector<qs::Entity> roots;
  BuildHierarchies(scene, roots);
  qs::JobPool& pool = PoolFor(state);
  scene.UpdateWorldTransforms(pool);
  float step = 0.0f;
  for (auto _ : state) {
    step += 1.0f;
    for (qs::Entity r : roots) scene.registry.Get<qs::Transform>(r).position.y = step;
    scene.UpdateWorldTransforms(pool);
    benchmark::DoNotOptimize(scene.transform_frame);
  }
  state.SetItemsProcessed(state.iterations() * 100000);
  state.SetLabel(state.range(0) ? "pool" : "serial");
}

void BM_UpdateHierarchiesUnchanged(benchmark::State& state) {
  qs::Scene scene;
  std::vector<qs::Entity> roots;
  BuildHierarchies(scene, roots);
  qs::JobPool& pool = PoolFor(state);
  scene.UpdateWorldTransforms(pool);
  for (auto _ : state) scene.UpdateWorldTransforms(pool);
  state.SetItemsProcessed(state.iterations() * 100000);
  state.SetLabel(state.range(0) ? "pool" : "serial");
}

void BM_UpdateFlat(benchmark::State& state) {
  qs::Scene scene;
  for (int i = 0; i < 100000; ++i) scene.CreateEntity("Root", Offset(float(i)));
  qs::JobPool& pool = PoolFor(state);
  scene.UpdateWorldTransforms(pool);
  auto& locals = *scene.registry.FindStorage<qs::Transform>();
  float step = 0.0f;
  for (auto _ : state) {
    state.PauseTiming();
    step += 1.0f;
    for (size_t i = 0; i < locals.Size(); ++i) locals.Raw()[i].position.y = step;
    state.ResumeTiming();
    scene.UpdateWorldTransforms(pool);
  }
  state.SetItemsProcessed(state.iterations() * 100000);
  state.SetLabel(state.range(0) ? "pool" : "serial");
}

// CPU seconds of the calling thread: time spent waiting for a core on a loaded machine is left out.
double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// What the update's rule asks of an unchanged entity, on packed arrays: compare ten floats, the
// parent and the changed stamp, write the visited stamp.
struct PackedRecord {
  uint32_t visited_frame = 0, changed_frame = 1;
  qs::Transform cached_local;
  qs::Entity cached_parent = qs::NullEntity;
};

size_t PackedUnchangedPass(const std::vector<qs::Transform>& locals, std::vector<PackedRecord>& records,
                           uint32_t frame) {
  size_t same = 0;
  for (size_t i = 0; i < locals.size(); ++i) {
    PackedRecord& r = records[i];
    same += r.cached_parent == qs::NullEntity && r.changed_frame != 0 && r.cached_local == locals[i];
    r.visited_frame = frame;
  }
  return same;
}

// The least an update can do to the scene's records: stamp each one visited, comparing nothing.
void StampOnlyPass(qs::WorldTransform* worlds, size_t count, uint32_t frame) {
  for (size_t i = 0; i < count; ++i) worlds[i].visited_frame = frame;
}

// Unchanged hierarchies, serial, against the same comparison over packed arrays of as many entities,
// and against stamping the scene's records alone (what even a walk told which entities changed
// would still do).
void BM_UnchangedAgainstPackedCompare(benchmark::State& state) {
  qs::Scene scene;
  std::vector<qs::Entity> roots;
  BuildHierarchies(scene, roots);
  static qs::JobPool serial(1, false);
  scene.UpdateWorldTransforms(serial);
  scene.UpdateWorldTransforms(serial);  // the shape stood still: the remembered walk from here on
  const size_t count = scene.registry.FindStorage<qs::Transform>()->Size();
  std::vector<qs::Transform> locals(count, Offset(1.0f));
  std::vector<PackedRecord> records(count);
  for (PackedRecord& r : records) r.cached_local = Offset(1.0f);
  qs::WorldTransform* worlds = scene.registry.FindStorage<qs::WorldTransform>()->Raw();
  double ours = 0.0, packed = 0.0, stamp = 0.0;
  uint32_t frame = 0;
  // Each timed pass follows a packed one, which leaves the caches as it would.
  for (auto _ : state) {
    const double t0 = ThreadSeconds();
    scene.UpdateWorldTransforms(serial);
    const double t1 = ThreadSeconds();
    benchmark::DoNotOptimize(PackedUnchangedPass(locals, records, ++frame));
    const double t2 = ThreadSeconds();
    StampOnlyPass(worlds, count, scene.transform_frame);
    benchmark::ClobberMemory();
    const double t3 = ThreadSeconds();
    benchmark::DoNotOptimize(PackedUnchangedPass(locals, records, ++frame));
    const double t4 = ThreadSeconds();
    ours += t1 - t0;
    packed += (t2 - t1) + (t4 - t3);
    stamp += t3 - t2;
  }
  const double perEntity = 1e9 / double(state.iterations()) / double(count);
  state.counters["ns_per_entity"] = ours * perEntity;
  state.counters["packed_ns_per_entity"] = 0.5 * packed * perEntity;
  state.counters["ours_over_packed"] = packed > 0.0 ? 2.0 * ours / packed : 0.0;
  state.counters["stamp_only_ns_per_entity"] = stamp * perEntity;
  state.counters["ours_over_stamp_only"] = stamp > 0.0 ? ours / stamp : 0.0;
}

// The serial update against the pool's by the wall clock, `move` run before each, paired in every
// iteration so a busy machine slows both alike.
template <class Move>
void TimeSerialAgainstPool(benchmark::State& state, qs::Scene& scene, Move move) {
  static qs::JobPool serial(1, false);
  qs::JobPool& pool = qs::JobPool::Instance();
  scene.UpdateWorldTransforms(pool);
  scene.UpdateWorldTransforms(pool);
  using Clock = std::chrono::steady_clock;
  double serialSeconds = 0.0, poolSeconds = 0.0;
  for (auto _ : state) {
    move();
    const auto t0 = Clock::now();
    scene.UpdateWorldTransforms(serial);
    const auto t1 = Clock::now();
    move();
    const auto t2 = Clock::now();
    scene.UpdateWorldTransforms(pool);
    const auto t3 = Clock::now();
    serialSeconds += std::chrono::duration<double>(t1 - t0).count();
    poolSeconds += std::chrono::duration<double>(t3 - t2).count();
  }
  state.counters["serial_ms"] = 1e3 * serialSeconds / double(state.iterations());
  state.counters["pool_ms"] = 1e3 * poolSeconds / double(state.iterations());
  state.counters["pool_speedup"] = poolSeconds > 0.0 ? serialSeconds / poolSeconds : 0.0;
  state.counters["workers"] = double(pool.WorkerCount());
}

// Flat roots, all moved each iteration.
void BM_FlatPoolAgainstSerial(benchmark::State& state) {
  qs::Scene scene;
  for (int i = 0; i < 100000; ++i) scene.CreateEntity("Root", Offset(float(i)));
  auto& locals = *scene.registry.FindStorage<qs::Transform>();
  float step = 0.0f;
  TimeSerialAgainstPool(state, scene, [&] {
    step += 1.0f;
    for (size_t i = 0; i < locals.Size(); ++i) locals.Raw()[i].position.y = step;
  });
}

// Hierarchies, every root moved each iteration.
void BM_HierarchiesPoolAgainstSerial(benchmark::State& state) {
  qs::Scene scene;
  std::vector<qs::Entity> roots;
  BuildHierarchies(scene, roots);
  float step = 0.0f;
  TimeSerialAgainstPool(state, scene, [&] {
    step += 1.0f;
    for (qs::Entity r : roots) scene.registry.Get<qs::Transform>(r).position.y = step;
  });
}

BENCHMARK(BM_UpdateHierarchies)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UpdateHierarchiesUnchanged)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UpdateFlat)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnchangedAgainstPackedCompare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlatPoolAgainstSerial)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HierarchiesPoolAgainstSerial)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
