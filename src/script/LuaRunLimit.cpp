// The count hook behind the time limit and the run's end, and the budgets whose clocks it reads.
// The hook is installed only by the watchdog (LuaRunWatch.h), once a deadline has passed.
#include "script/LuaRunLimit.h"

#include "script/LuaInternal.h"
#include "script/LuaRunWatch.h"
#include "script/LuaState.h"

#include <cstdio>

namespace qs {

namespace {

using lua_detail::Clock;
using lua_detail::StateInfo;

// Whether the run's end or the running budget's deadline has passed, with the error to raise.
bool TimeUp(StateInfo& info, char* message, std::size_t size) {
  const Clock::time_point now = Clock::now();
  const char* what = info.what ? info.what : "Lua code";
  if (info.has_end && now >= info.end) {
    info.past_end = true;
    std::snprintf(message, size, "%s stopped: the run's time is up", what);
    return true;
  }
  if (info.time_limit > 0.0 && now.time_since_epoch().count() >= info.deadline.load(std::memory_order_relaxed)) {
    std::snprintf(message, size, "%s ran for more than %g s; stopped", what, info.time_limit);
    return true;
  }
  return false;
}

}  // namespace

// Once time is up the hook stays on, with a count of one, so code that catches the error meets it
// again at its next instruction, and neither pcall nor a coroutine lets the loop go on.
void lua_detail::RunLimitHook(lua_State* L, lua_Debug*) {
  StateInfo* info = Info(L);
  char message[256];
  if (!info->watch->KeepHook(L, [&] { return TimeUp(*info, message, sizeof message); })) return;
  info->overran = true;
  lua_pushstring(L, message);
  lua_error(L);
}

bool lua_detail::TimeIsUp(lua_State* L, char* message, std::size_t size) {
  StateInfo* info = Info(L);
  if (info->budget == StateInfo::Budget::None && !info->has_end) return false;
  return TimeUp(*info, message, size);
}

void lua_detail::CheckTime(lua_State* L) {
  char message[256];
  if (!TimeIsUp(L, message, sizeof message)) return;
  Info(L)->overran = true;
  luaL_error(L, "%s", message);
}

void LuaState::SetTimeLimit(double seconds) {
  StateInfo* info = lua_detail::Info(m_L);
  info->time_limit = seconds > 0.0 ? seconds : 0.0;
  info->watch->Configure(info->time_limit, info->has_end ? std::optional(info->end) : std::nullopt);
}

void LuaState::SetRunEnd(std::optional<std::chrono::steady_clock::time_point> end) {
  StateInfo* info = lua_detail::Info(m_L);
  info->has_end = end.has_value();
  if (end) info->end = *end;
  info->watch->Configure(info->time_limit, end);
}

bool LuaState::PastRunEnd() const { return lua_detail::Info(m_L)->past_end; }

bool LuaState::Overran() const { return lua_detail::Info(m_L)->overran; }

LuaRunBudget::LuaRunBudget(const LuaState& lua, const char* what) : m_info(lua_detail::Info(lua.Get())) {
  if (m_info->budget == StateInfo::Budget::Named) return;
  m_outermost = true;
  m_insideLoose = m_info->budget == StateInfo::Budget::Loose;
  if (!m_insideLoose) m_info->overran = false;
  lua_detail::OpenBudget(*m_info, StateInfo::Budget::Named, what);
}

LuaRunBudget::~LuaRunBudget() {
  if (!m_outermost) return;
  if (m_insideLoose) {
    lua_detail::OpenBudget(*m_info, StateInfo::Budget::Loose, nullptr);  // the host code around starts afresh
  } else {
    lua_detail::CloseBudget(*m_info);
  }
}

}  // namespace qs
