// What holding a state to its limits costs scripts: the same plain Lua loop (arithmetic and a small
// table per step) in a bare state and in one with the time limit's count hook and the memory cap,
// alternating within each iteration so a busy machine slows both alike. The counter "ratio" is the
// held state's total time over the bare one's.
#include "script/Lua.h"

#include <benchmark/benchmark.h>
#include <chrono>

namespace {

constexpr const char* kLoop = "local s = 0 for i = 1, 1000000 do s = s + i % 7 local t = {i, s} s = s + #t end return s";

void BM_HeldOverBarePaired(benchmark::State& state) {
  qs::LuaState bare;
  bare.OpenLibraries({qs::LuaLib::Base});
  qs::LuaState held;
  held.OpenLibraries({qs::LuaLib::Base});
  held.SetTimeLimit(5.0);
  held.SetMemoryLimit(512u * 1024u * 1024u);
  qs::LuaFunction bareLoop = bare.LoadFunction(kLoop, "=loop");
  qs::LuaFunction heldLoop = held.LoadFunction(kLoop, "=loop");
  double bareSeconds = 0, heldSeconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    qs::LuaResult a = bareLoop.Call();
    auto t1 = std::chrono::steady_clock::now();
    qs::LuaResult b;
    {
      qs::LuaRunBudget budget(held, "loop");
      b = heldLoop.Call();
    }
    auto t2 = std::chrono::steady_clock::now();
    if (!a.ok || !b.ok) state.SkipWithError("a loop failed");
    bareSeconds += std::chrono::duration<double>(t1 - t0).count();
    heldSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["bare_ms"] = bareSeconds * 1e3 / state.iterations();
  state.counters["held_ms"] = heldSeconds * 1e3 / state.iterations();
  state.counters["ratio"] = heldSeconds / bareSeconds;
}
BENCHMARK(BM_HeldOverBarePaired)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(5);

}  // namespace
