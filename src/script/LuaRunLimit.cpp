// The count hook behind the time limit and the run's end, and the budgets that arm it.
#include "script/LuaRunLimit.h"

#include "script/LuaInternal.h"
#include "script/LuaState.h"

#include <cstdio>

namespace qs {

namespace {

using lua_detail::Clock;
using lua_detail::StateInfo;

constexpr int kCheckEvery = 1000;  // instructions between two looks at the clock

void CountHook(lua_State* L, lua_Debug*);

// Raises the error, and from now on checks at every instruction of this thread, so code that catches
// the error meets it again at once.
[[noreturn]] void Stop(lua_State* L, const char* message) {
  lua_sethook(L, &CountHook, LUA_MASKCOUNT, 1);
  lua_pushstring(L, message);
  lua_error(L);
  __builtin_unreachable();
}

void CountHook(lua_State* L, lua_Debug*) {
  StateInfo* info = lua_detail::Info(L);
  const Clock::time_point now = Clock::now();
  const char* what = info->what ? info->what : "Lua code";
  char message[256];
  if (info->has_end && now >= info->end) {
    info->past_end = true;
    std::snprintf(message, sizeof message, "%s stopped: the run's time is up", what);
    Stop(L, message);
  }
  if (info->time_limit > 0.0) {
    if (info->budget == StateInfo::Budget::None) {
      info->budget = StateInfo::Budget::Loose;
      info->what = nullptr;
      info->deadline = now + lua_detail::Seconds(info->time_limit);
    } else if (now >= info->deadline) {
      std::snprintf(message, sizeof message, "%s ran for more than %g s; stopped", what, info->time_limit);
      Stop(L, message);
    }
  }
  if (lua_gethookcount(L) != kCheckEvery) lua_sethook(L, &CountHook, LUA_MASKCOUNT, kCheckEvery);
}

}  // namespace

void lua_detail::UpdateRunHook(lua_State* L) {
  const StateInfo* info = Info(L);
  if (info->time_limit > 0.0 || info->has_end) {
    lua_sethook(L, &CountHook, LUA_MASKCOUNT, kCheckEvery);
  } else {
    lua_sethook(L, nullptr, 0, 0);
  }
}

void LuaState::SetTimeLimit(double seconds) {
  lua_detail::Info(m_L)->time_limit = seconds > 0.0 ? seconds : 0.0;
  lua_detail::UpdateRunHook(m_L);
}

void LuaState::SetRunEnd(std::optional<std::chrono::steady_clock::time_point> end) {
  StateInfo* info = lua_detail::Info(m_L);
  info->has_end = end.has_value();
  if (end) info->end = *end;
  lua_detail::UpdateRunHook(m_L);
}

bool LuaState::PastRunEnd() const { return lua_detail::Info(m_L)->past_end; }

LuaRunBudget::LuaRunBudget(const LuaState& lua, const char* what) : m_info(lua_detail::Info(lua.Get())) {
  if (m_info->budget == StateInfo::Budget::Named) return;
  m_outermost = true;
  m_info->budget = StateInfo::Budget::Named;
  m_info->what = what;
  m_info->deadline = Clock::now() + lua_detail::Seconds(m_info->time_limit);
}

LuaRunBudget::~LuaRunBudget() {
  if (!m_outermost) return;
  m_info->budget = StateInfo::Budget::None;
  m_info->what = nullptr;
}

}  // namespace qs
