// The world-transform update: serial (as with QS_JOBS="0") against the worker pool.
// Hierarchies: 100,000 entities in 1,000 trees of 100, every root moved each iteration so every
// entity recomputes. Flat: 100,000 roots, all moved each iteration.
#include <benchmark/benchmark.h>

#include <thread>

#include "app/JobPool.h"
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

BENCHMARK(BM_UpdateHierarchies)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UpdateHierarchiesUnchanged)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UpdateFlat)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
