// Iterating a two-component view of 1,000,000 entities against a plain loop over two arrays.
#include <benchmark/benchmark.h>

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

void BM_TwoComponentView(benchmark::State& state) {
  qs::Registry reg;
  for (int i = 0; i < kCount; ++i) {
    const qs::Entity e = reg.Create();
    reg.Emplace<Position>(e);
    reg.Emplace<Velocity>(e);
  }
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

BENCHMARK(BM_TwoComponentView)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainArrays)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainArraysLastFirst)->Unit(benchmark::kMillisecond);

}  // namespace
