// The time limit reaches whichever thread runs: loops inside coroutines, wrapped ones, and the
// handlers that closing a coroutine runs are stopped under the call's name; calls within their
// time go on untouched however many earlier deadlines pass; host code that reaches Lua outside
// every call runs on the loose clock; the run's end stops a coroutine too.
#include "LuaTestState.h"

#include <chrono>
#include <optional>
#include <thread>

namespace qs::test {
namespace {

using Clock = std::chrono::steady_clock;
using LuaRunLimitTest = LuaTest;

TEST_F(LuaRunLimitTest, ALoopIsStoppedInWhicheverThreadRunsIt) {
  lua.SetTimeLimit(0.1);
  const struct {
    const char* name;
    const char* before;  // run first, within its time; null: nothing
    const char* lua;
  } cases[] = {
      {"a wrapped coroutine", nullptr, "coroutine.wrap(function() while true do end end)()"},
      {"a coroutine catching the error", nullptr,
       "coroutine.wrap(function() while true do pcall(function() while true do end end) end end)()"},
      {"the outer coroutine after the inner one failed", nullptr,
       "coroutine.wrap(function() coroutine.resume(coroutine.create(function() while true do end end))\n"
       "  while true do end end)()"},
      {"a handler that closing a coroutine runs", nullptr,
       "local co = coroutine.create(function()\n"
       "  local x <close> = setmetatable({}, {__close = function() while true do end end})\n"
       "  coroutine.yield() end)\n"
       "coroutine.resume(co)\n"
       "coroutine.close(co)"},
      {"the main thread after a coroutine yielded", nullptr,
       "local g = coroutine.wrap(function() coroutine.yield() end) g() while true do end"},
      {"a coroutine an earlier call started", "gen = coroutine.wrap(function() coroutine.yield() while true do end end) gen()",
       "gen()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) {
      LuaRunBudget budget(lua, "on_start");
      ASSERT_TRUE(lua.Run(c.before, "=t").ok);
    }
    LuaRunBudget budget(lua, "on_update");
    LuaResult r = lua.Run(c.lua, "=t");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("on_update ran for more than 0.1 s; stopped"), std::string::npos) << r.error;
  }
  EXPECT_EQ(Eval("return coroutine.wrap(function() return 'after' end)()"), "after") << "a new call gets a new clock";
}

TEST_F(LuaRunLimitTest, CallsWithinTheirTimeGoOnAsEarlierDeadlinesPass) {
  lua.SetTimeLimit(0.5);
  // Each step takes 35 ms, half of it inside a coroutine on odd steps; the steps together run
  // twice the limit. Most of a step waits in host code, so a busy machine can't starve it past its
  // own limit, and a little keeps the processor busy in Lua, where a stop would land.
  lua.Globals().Set("nap", lua.Function([](LuaArgs& a) {
    std::this_thread::sleep_for(std::chrono::duration<double>(a.Number(1)));
    return a.Return();
  }));
  ASSERT_TRUE(lua.Run("local function busy(s) local t = os.clock() while os.clock() - t < s do end end\n"
                      "local function work(s) nap(s * 6 / 7) busy(s / 7) end\n"
                      "function step(n)\n"
                      "  if n % 2 == 0 then work(0.035) return n end\n"
                      "  coroutine.wrap(function() work(0.0175) coroutine.yield() end)()\n"
                      "  work(0.0175) return n end\n"
                      "function spin() while true do end end",
                      "=t").ok);
  LuaFunction step(lua.Globals().Get("step"), lua.DefaultHandler());
  LuaFunction spin(lua.Globals().Get("spin"), lua.DefaultHandler());
  std::vector<long long> done;
  for (int n = 1; n <= 30; ++n) {
    if (n == 10) std::this_thread::sleep_for(std::chrono::milliseconds(550));  // a deadline passes between calls
    if (n == 20) {  // a call that is stopped, and the next goes on as if nothing happened
      LuaRunBudget budget(lua, "spin");
      EXPECT_FALSE(spin.Call().ok);
    }
    LuaRunBudget budget(lua, "step");
    LuaResult r = step.Call(n);
    EXPECT_TRUE(r.ok) << n << ": " << r.error;
    if (r.ok) done.push_back(*r.First().ToInteger());
  }
  std::vector<long long> expected;
  for (int n = 1; n <= 30; ++n) expected.push_back(n);
  EXPECT_EQ(done, expected);
}

TEST_F(LuaRunLimitTest, HostCodeReachingLuaOutsideEveryCallRunsOnTheLooseClock) {
  lua.SetTimeLimit(0.1);
  ASSERT_TRUE(lua.Run("local function spin() while true do end end\n"
                      "stuck = setmetatable({}, {__index = spin, __newindex = spin, __len = spin})",
                      "=t").ok);
  LuaRef stuck = lua.Globals().Get("stuck");
  // Each operation is stopped and gives its neutral value; the next one still can be stopped.
  EXPECT_TRUE(stuck.Get("x").IsNil());
  EXPECT_TRUE(stuck.Get(1).IsNil());
  EXPECT_FALSE(stuck.Set("x", 1));
  EXPECT_EQ(stuck.Length(), 0);
  std::string error;
  EXPECT_FALSE(lua.Protected([&] { stuck.Get("y"); }, &error));
  EXPECT_EQ(error, "Lua code ran for more than 0.1 s; stopped");
  {
    LuaRunBudget budget(lua, "on_event");
    EXPECT_FALSE(lua.Protected([&] { stuck.Get("z"); }, &error));
    EXPECT_EQ(error, "on_event ran for more than 0.1 s; stopped") << "inside a call, the call's clock and name";
  }
  EXPECT_EQ(Eval("return rawget(stuck, 'x') or 'after'"), "after");
}

TEST_F(LuaRunLimitTest, TheRunsEndStopsACoroutineAndEverythingAfter) {
  lua.SetRunEnd(Clock::now() + std::chrono::milliseconds(150));
  LuaRunBudget budget(lua, "on_update");
  LuaResult r = lua.Run("coroutine.wrap(function() while true do end end)()", "=t");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("on_update stopped: the run's time is up"), std::string::npos) << r.error;
  EXPECT_TRUE(lua.PastRunEnd());
  r = lua.Run("return coroutine.wrap(function() return 1 end)()", "=t");
  EXPECT_FALSE(r.ok) << "past the end nothing runs";
  EXPECT_NE(r.error.find("on_update stopped: the run's time is up"), std::string::npos) << r.error;
}

}  // namespace
}  // namespace qs::test
