// The watchdog behind the run limit (LuaRunLimit.h): a thread that sleeps until the running
// budget's deadline or the run's end and only then installs the count hook, on the thread that
// runs Lua code. Calls within their time run with no hook at all, since any hook makes Lua check
// at every instruction. Lua lets a hook be set while the state runs (its own interpreter does it
// from a signal handler); the lock keeps the watchdog to the thread that is running, which the
// coroutine library (LuaCoroutines.cpp) reports as it changes, so it never touches a coroutine
// that may since have been collected.
#pragma once

#include "script/LuaInternal.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace qs::lua_detail {

class RunWatch {
 public:
  // Watches the budgets in `info`; `main` runs first.
  RunWatch(const StateInfo& info, lua_State* main);
  ~RunWatch();
  RunWatch(const RunWatch&) = delete;
  RunWatch& operator=(const RunWatch&) = delete;

  // The time limit or the run's end changed; the thread starts once either is set.
  void Configure(double seconds, std::optional<Clock::time_point> end);
  // Ends the thread; hooks already installed stay.
  void Stop();
  // The state is closing: its finalizers still run under the watch, each on a coroutine of its
  // own, but the main thread, which closing frees last, is never hooked again.
  void BeginClose();
  // L runs Lua code from now on (a resume begins or ends); once time is up it gets the hook too.
  void SwitchTo(lua_State* L);
  // From the hook on L: true while `timeUp()`, asked under the lock, says so. Otherwise the hook
  // comes off L, which goes on unhooked: it was installed for a budget that has ended since.
  template <class F>
  bool KeepHook(lua_State* L, F&& timeUp) {
    std::lock_guard lock(m_mutex);
    if (timeUp()) return true;
    lua_sethook(L, nullptr, 0, 0);
    m_armed = false;
    return false;
  }

 private:
  void Run();
  void Arm(lua_State* L) {
    if (L) lua_sethook(L, &RunLimitHook, LUA_MASKCOUNT, 1);
  }

  const StateInfo& m_info;
  lua_State* const m_main;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::thread m_thread;
  // Guarded by m_mutex. While m_armed, the running thread has the hook.
  lua_State* m_running;
  bool m_armed = false;
  bool m_quit = false;
  bool m_closing = false;
  double m_seconds = 0.0;
  std::optional<Clock::time_point> m_end;
};

}  // namespace qs::lua_detail
