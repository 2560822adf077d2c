// What holding a state to its limits costs scripts, each limit on its own and both together: the
// same plain Lua loop (arithmetic and a small table per step) in a held and a bare state,
// alternating within each iteration so a busy machine slows both alike. The counter "ratio" is the
// held state's total time over the bare one's; the "min" and "max" rows give its range over the
// repetitions.
//   BM_TimeLimitOverBare   the time limit (5 s, a budget around each call) against the same kind
//                          of state without it: what the watchdog leaves in a call within its time
//   BM_MemoryCapOverBare   the layer's counting allocator with the 512 MiB cap against the bare
//                          library's state (luaL_newstate, Lua's own allocator)
//   BM_HeldOverBare        both limits, as the game sets them, against the bare library's state
#include "script/Lua.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLoop = "local s = 0 for i = 1, 1000000 do s = s + i % 7 local t = {i, s} s = s + #t end return s";

// The loop in a state of the library alone, called the way the host calls: protected, with a
// traceback handler.
class BareLoop {
 public:
  BareLoop() : m_L(luaL_newstate()) {
    luaL_requiref(m_L, LUA_GNAME, luaopen_base, 1);
    lua_pop(m_L, 1);
    luaL_loadstring(m_L, kLoop);
    m_loop = luaL_ref(m_L, LUA_REGISTRYINDEX);
  }
  ~BareLoop() { lua_close(m_L); }
  BareLoop(const BareLoop&) = delete;
  BareLoop& operator=(const BareLoop&) = delete;

  bool Run() {
    lua_pushcfunction(m_L, &Traceback);
    lua_rawgeti(m_L, LUA_REGISTRYINDEX, m_loop);
    const bool ok = lua_pcall(m_L, 0, 1, -2) == LUA_OK;
    lua_settop(m_L, 0);
    return ok;
  }

 private:
  static int Traceback(lua_State* L) {
    luaL_traceback(L, L, lua_tostring(L, 1), 1);
    return 1;
  }
  lua_State* m_L;
  int m_loop = LUA_NOREF;
};

// A state of the layer with the limits chosen; each run is one call under a budget, as the host
// makes it.
class LayerLoop {
 public:
  LayerLoop(double seconds, std::size_t bytes) {
    m_lua.OpenLibraries({qs::LuaLib::Base});
    m_lua.SetTimeLimit(seconds);
    m_lua.SetMemoryLimit(bytes);
    m_loop = m_lua.LoadFunction(kLoop, "=loop");
  }
  bool Run() {
    qs::LuaRunBudget budget(m_lua, "loop");
    return m_loop.Call().ok;
  }

 private:
  qs::LuaState m_lua;
  qs::LuaFunction m_loop;
};

// Runs bare and held in turn within each iteration and reports the held one's time over the bare one's.
template <class Bare, class Held>
void Paired(benchmark::State& state, Bare& bare, Held& held) {
  double bareSeconds = 0, heldSeconds = 0;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    const bool a = bare.Run();
    const Clock::time_point t1 = Clock::now();
    const bool b = held.Run();
    const Clock::time_point t2 = Clock::now();
    if (!a || !b) state.SkipWithError("a loop failed");
    bareSeconds += std::chrono::duration<double>(t1 - t0).count();
    heldSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["bare_ms"] = bareSeconds * 1e3 / state.iterations();
  state.counters["held_ms"] = heldSeconds * 1e3 / state.iterations();
  state.counters["ratio"] = heldSeconds / bareSeconds;
}

constexpr std::size_t kCap = 512u * 1024u * 1024u;

void BM_TimeLimitOverBare(benchmark::State& state) {
  LayerLoop bare(0.0, 0);
  LayerLoop held(5.0, 0);
  Paired(state, bare, held);
}

void BM_MemoryCapOverBare(benchmark::State& state) {
  BareLoop bare;
  LayerLoop held(0.0, kCap);
  Paired(state, bare, held);
}

void BM_HeldOverBare(benchmark::State& state) {
  BareLoop bare;
  LayerLoop held(5.0, kCap);
  Paired(state, bare, held);
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void Repeated(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(5)->ComputeStatistics("min", Min)->ComputeStatistics(
      "max", Max);
}

BENCHMARK(BM_TimeLimitOverBare)->Apply(Repeated);
BENCHMARK(BM_MemoryCapOverBare)->Apply(Repeated);
BENCHMARK(BM_HeldOverBare)->Apply(Repeated);

}  // namespace
