// The binding layer's cost on the hot path scripts use most: a method with three number arguments
// (e:move(x, y, z)) called 10 million times from a Lua loop, against the same loop calling a raw
// lua_CFunction that does the same checks by hand (luaL_checkudata, luaL_checknumber).
#include "script/Lua.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <lauxlib.h>
#include <lua.h>

namespace {

struct Mover {
  double x = 0, y = 0, z = 0;
};

constexpr const char* kLoop = "local m = mover for i = 1, 10000000 do m:move(1, 2, 3) end";

int RawMove(lua_State* L) {
  auto* m = static_cast<Mover*>(luaL_checkudata(L, 1, "raw_mover"));
  m->x += luaL_checknumber(L, 2);
  m->y += luaL_checknumber(L, 3);
  m->z += luaL_checknumber(L, 4);
  return 0;
}

// A userdata whose metatable's __index is a plain table holding the raw function.
void RegisterRaw(lua_State* L) {
  new (lua_newuserdatauv(L, sizeof(Mover), 0)) Mover{};
  luaL_newmetatable(L, "raw_mover");
  lua_newtable(L);
  lua_pushcfunction(L, &RawMove);
  lua_setfield(L, -2, "move");
  lua_setfield(L, -2, "__index");
  lua_setmetatable(L, -2);
  lua_setglobal(L, "mover");
}

// The same type through the layer, with a property beside the method as real types have.
void RegisterBound(qs::LuaState& lua) {
  qs::LuaUsertype<Mover>(lua.Get(), "Mover")
      .ReadOnly("x", [](const Mover& m) { return m.x; })
      .Method("move", [](Mover& m, qs::LuaArgs& a) {
        m.x += a.Number(2);
        m.y += a.Number(3);
        m.z += a.Number(4);
      });
  lua.Globals().Set("mover", Mover{});
}

void RunLoop(benchmark::State& state, qs::LuaState& lua) {
  qs::LuaFunction loop = lua.LoadFunction(kLoop, "=loop");
  for (auto _ : state) {
    qs::LuaResult r = loop.Call();
    if (!r.ok) state.SkipWithError(r.error.c_str());
  }
  state.SetItemsProcessed(state.iterations() * 10000000);
}

void BM_RawCFunctionMethod(benchmark::State& state) {
  qs::LuaState lua;
  lua.OpenLibraries({qs::LuaLib::Base});
  RegisterRaw(lua.Get());
  RunLoop(state, lua);
}
BENCHMARK(BM_RawCFunctionMethod)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BoundMethod(benchmark::State& state) {
  qs::LuaState lua;
  lua.OpenLibraries({qs::LuaLib::Base});
  RegisterBound(lua);
  RunLoop(state, lua);
}
BENCHMARK(BM_BoundMethod)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Both loops alternate within each iteration, so a busy machine slows both alike; the counter
// "ratio" is the bound loop's total time over the raw loop's.
void BM_BoundOverRawPaired(benchmark::State& state) {
  qs::LuaState raw;
  raw.OpenLibraries({qs::LuaLib::Base});
  RegisterRaw(raw.Get());
  qs::LuaState bound;
  bound.OpenLibraries({qs::LuaLib::Base});
  RegisterBound(bound);
  const char* shortLoop = "local m = mover for i = 1, 1000000 do m:move(1, 2, 3) end";
  qs::LuaFunction rawLoop = raw.LoadFunction(shortLoop, "=loop");
  qs::LuaFunction boundLoop = bound.LoadFunction(shortLoop, "=loop");
  double rawSeconds = 0, boundSeconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    rawLoop.Call();
    auto t1 = std::chrono::steady_clock::now();
    boundLoop.Call();
    auto t2 = std::chrono::steady_clock::now();
    rawSeconds += std::chrono::duration<double>(t1 - t0).count();
    boundSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["raw_ns_per_call"] = rawSeconds * 1e9 / (state.iterations() * 1e6);
  state.counters["bound_ns_per_call"] = boundSeconds * 1e9 / (state.iterations() * 1e6);
  state.counters["ratio"] = boundSeconds / rawSeconds;
}
BENCHMARK(BM_BoundOverRawPaired)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
