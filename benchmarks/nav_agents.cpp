// Paths and the crowd against the bare library on the 256 x 256 m level with 300 boxes:
// qs::Navigation::FindPath against findNearestPoly, findPath and findStraightPath by hand, and 200
// agents walking for 600 steps of 1/60 s through qs::Navigation::Update against bare
// dtTileCache::update and dtCrowd::update calls that copy the positions back.
#include "nav/NavComponents.h"
#include "nav/NavigationImpl.h"
#include "nav_bench_level.h"
#include "physics/PhysicsComponents.h"
#include "render/GlObjects.h"
#include "render/Mesh.h"
#include "scene/Scene.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>

namespace {

using namespace qs;

// Compares the navigation wrapper with the library calls beneath it, both working on one mesh. The
// first call of Level builds a single Bench, which the four benchmarks then share. The bare
// versions take the query, filter, tile cache and crowd out of that same Navigation through
// State(). The path benchmarks leave the scene alone, while the crowd ones move its agents and so
// call Restart at the start of an iteration.
struct Bench {
  Scene scene;
  Navigation navigation;
  std::vector<std::pair<glm::vec3, glm::vec3>> pairs;  // path queries
  std::vector<Entity> agents;
  std::vector<glm::vec3> starts, goals;

  Bench() {
    std::mt19937 random = bench::MakeNavBenchLevel(scene);
    // On each axis path ends fall within 110 m of the centre, inside the floor's edge at 128 m.
    // Agents start within 15 m, and their goals, four times such a draw, lie within 60 m.
    std::uniform_real_distribution<float> anywhere(-110.0f, 110.0f), near(-15.0f, 15.0f);
    for (int i = 0; i < 1000; ++i) {
      pairs.push_back({glm::vec3(anywhere(random), 0, anywhere(random)), glm::vec3(anywhere(random), 0, anywhere(random))});
    }
    for (int i = 0; i < 200; ++i) {
      Transform t;
      t.position = glm::vec3(near(random), 0, near(random));
      const Entity e = scene.CreateEntity("Agent", t);
      scene.registry.Emplace<NavAgent>(e, NavAgent{});
      agents.push_back(e);
      starts.push_back(t.position);
      goals.push_back(glm::vec3(near(random) * 4, 0, near(random) * 4));
    }
    scene.UpdateWorldTransforms();
    std::FILE* saved = stderr;
    stderr = std::fopen("/dev/null", "w");
    navigation.Build(scene, std::nullopt, {});
    std::fclose(stderr);
    stderr = saved;
  }

  // Every agent back at its start with its goal, outside the timing.
  void Restart() {
    for (size_t i = 0; i < agents.size(); ++i) scene.registry.Get<Transform>(agents[i]).position = starts[i];
    scene.UpdateWorldTransforms();
    // A second loop, so that one world transform update covers all the moved agents before any is
    // reset and given its goal.
    for (size_t i = 0; i < agents.size(); ++i) {
      navigation.ResetAgent(scene, agents[i]);
      navigation.MoveTo(scene, agents[i], goals[i]);
    }
  }
};

Bench& Level() {
  // Allocated once and never deleted. Callers fetch it before their timing loop, so building the
  // level is not counted.
  static Bench* bench = new Bench();
  return *bench;
}

void BM_FindPath(benchmark::State& state) {
  Bench& b = Level();
  size_t points = 0;
  for (auto _ : state) {
    for (const auto& [from, to] : b.pairs) {
      const std::vector<glm::vec3> path = b.navigation.FindPath(from, to);
      points += path.size();
      benchmark::DoNotOptimize(path.data());
    }
  }
  state.counters["points/call"] = static_cast<double>(points) / (1000.0 * state.iterations());
}
BENCHMARK(BM_FindPath)->Unit(benchmark::kMillisecond);

void BM_BareFindPath(benchmark::State& state) {
  Bench& b = Level();
  const Navigation::Impl& s = b.navigation.State();
  // Half sizes of the search box: a point up to 2 m to the side of the mesh, or 4 m above or
  // below, can still be matched to a polygon.
  const float extents[3] = {2, 4, 2};
  dtPolyRef corridor[512];
  float straight[256 * 3];
  size_t points = 0;
  for (auto _ : state) {
    for (const auto& [from, to] : b.pairs) {
      dtPolyRef a = 0, z = 0;
      float pa[3], pz[3];
      s.query->findNearestPoly(&from.x, extents, &s.filter, &a, pa);
      s.query->findNearestPoly(&to.x, extents, &s.filter, &z, pz);
      // A reference still 0 means no polygon was near; the pair then adds no points but still
      // counts in the divisor of 1000.
      if (!a || !z) continue;
      int count = 0;
      s.query->findPath(a, z, pa, pz, &s.filter, corridor, &count, 512);
      if (count <= 0) continue;
      int n = 0;
      s.query->findStraightPath(pa, pz, corridor, count, straight, nullptr, nullptr, &n, 256, 0);
      points += static_cast<size_t>(n);
      benchmark::DoNotOptimize(straight);
    }
  }
  state.counters["points/call"] = static_cast<double>(points) / (1000.0 * state.iterations());
}
BENCHMARK(BM_BareFindPath)->Unit(benchmark::kMillisecond);

void BM_CrowdUpdate(benchmark::State& state) {
  Bench& b = Level();
  for (auto _ : state) {
    state.PauseTiming();
    b.Restart();
    state.ResumeTiming();
    // 600 steps of 1/60 s make 10 simulated seconds, so the time reported is for the whole walk,
    // not one step.
    for (int i = 0; i < 600; ++i) b.navigation.Update(b.scene, nullptr, 1.0f / 60.0f);
  }
}
BENCHMARK(BM_CrowdUpdate)->Unit(benchmark::kMillisecond);

void BM_BareCrowdUpdate(benchmark::State& state) {
  Bench& b = Level();
  Navigation::Impl& s = b.navigation.State();
  for (auto _ : state) {
    state.PauseTiming();
    b.Restart();
    state.ResumeTiming();
    for (int i = 0; i < 600; ++i) {
      s.tileCache->update(1.0f / 60.0f, s.navMesh);
      s.crowd->update(1.0f / 60.0f, nullptr);
      // The crowd moves its own agents; copying npos, found through crowd_index, carries the
      // result into the scene.
      for (Entity e : b.agents) {
        const dtCrowdAgent* agent = s.crowd->getAgent(b.scene.registry.Get<NavAgent>(e).crowd_index);
        b.scene.registry.Get<Transform>(e).position = glm::vec3(agent->npos[0], agent->npos[1], agent->npos[2]);
      }
    }
  }
}
BENCHMARK(BM_BareCrowdUpdate)->Unit(benchmark::kMillisecond);

}  // namespace
