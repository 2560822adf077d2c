// Iterating a two-component view of 1,000,000 entities against a plain loop over two arrays. The
// paired case times the view and both plain loops back to back in every iteration, so the machine's
// load hits them alike, and reports the ratios.
#include <benchmark/benchmark.h>

#include <ctime>
#include <vector>

#include "scene/Registry.h"

namespace {

struct Position {
  float x = 0, y = 0, z = 0;
};
struct Velocity {
  float x = 1, y = 2, z = 3;
};

constexpr int kCount = 1000000;

// The per-entity work every variant does.
inline void Integrate(Position& p, const Velocity& v) {
  p.x += v.x * 0.016f;
  p.y += v.y * 0.016f;
  p.z += v.z * 0.016f;
}

// kCount entities, each with a Position and a Velocity added side by side.
void AddMovers(qs::Registry& reg) {
  for (int i = 0; i < kCount; ++i) {
    const qs::Entity e = reg.Create();
    reg.Emplace<Position>(e);
    reg.Emplace<Velocity>(e);
  }
}

void BM_TwoComponentView(benchmark::State& state) {
  qs::Registry reg;
  AddMovers(reg);
  auto view = reg.View<Position, Velocity>();
  for (auto _ : state) {
    view.Each([](Position& p, const Velocity& v) { Integrate(p, v); });
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_PlainArrays(benchmark::State& state) {
  std::vector<Position> positions(kCount);
  std::vector<Velocity> velocities(kCount);
  for (auto _ : state) {
    for (size_t i = 0; i < positions.size(); ++i) {
      Integrate(positions[i], velocities[i]);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

// The view's own order (last first), over the same two arrays.
void BM_PlainArraysLastFirst(benchmark::State& state) {
  std::vector<Position> positions(kCount);
  std::vector<Velocity> velocities(kCount);
  for (auto _ : state) {
    for (size_t i = positions.size(); i-- > 0;) {
      Integrate(positions[i], velocities[i]);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

// CPU seconds of the calling thread: time spent waiting for a core on a loaded machine is left out.
double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

void BM_ViewAgainstPlainLoops(benchmark::State& state) {
  qs::Registry reg;
  AddMovers(reg);
  auto view = reg.View<Position, Velocity>();
  std::vector<Position> positions(kCount);
  std::vector<Velocity> velocities(kCount);
  double viewSeconds = 0.0, forwardSeconds = 0.0, lastFirstSeconds = 0.0;
  for (auto _ : state) {
    const double t0 = ThreadSeconds();
    view.Each([](Position& p, const Velocity& v) { Integrate(p, v); });
    benchmark::ClobberMemory();
    const double t1 = ThreadSeconds();
    for (size_t i = 0; i < positions.size(); ++i) Integrate(positions[i], velocities[i]);
    benchmark::ClobberMemory();
    const double t2 = ThreadSeconds();
    for (size_t i = positions.size(); i-- > 0;) Integrate(positions[i], velocities[i]);
    benchmark::ClobberMemory();
    const double t3 = ThreadSeconds();
    viewSeconds += t1 - t0;
    forwardSeconds += t2 - t1;
    lastFirstSeconds += t3 - t2;
  }
  state.counters["view_over_forward"] = forwardSeconds > 0.0 ? viewSeconds / forwardSeconds : 0.0;
  state.counters["view_over_last_first"] = lastFirstSeconds > 0.0 ? viewSeconds / lastFirstSeconds : 0.0;
}

BENCHMARK(BM_TwoComponentView)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainArrays)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainArraysLastFirst)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewAgainstPlainLoops)->Unit(benchmark::kMillisecond);

}  // namespace
