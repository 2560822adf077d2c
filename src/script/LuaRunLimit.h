// The time limit on calls into a state (LuaState::SetTimeLimit): a count hook looks at the clock
// every thousand Lua instructions and stops a call that has run too long with a Lua error, which its
// protected call then returns like any other.
//
//   lua.SetTimeLimit(5.0);
//   LuaRunBudget budget(lua, "on_update");   // around each call the host makes into scripts
//   LuaResult r = hook.Call(dt);             // a script looping for ever fails after 5 s with
//                                            // "on_update ran for more than 5 s; stopped"
//
// Only Lua code is watched: time inside one C function (a bound call, a pattern match) counts, but
// is stopped only when Lua code runs again. Once a call is past its time the hook stops every Lua
// instruction, so neither pcall nor a coroutine lets the loop go on. Main thread only.
#pragma once

namespace qs {

class LuaState;
namespace lua_detail {
struct StateInfo;
}

// One call into scripts under the time limit. The outermost budget starts the clock and names the
// call; a budget opened inside it (a script's call reaching another script) runs on its clock and
// name. Code outside every budget (a finalizer, a metamethod the host reached) runs on a loose clock
// of its own, named "Lua code". `what` must outlive the budget.
class LuaRunBudget {
 public:
  LuaRunBudget(const LuaState& lua, const char* what);
  ~LuaRunBudget();
  LuaRunBudget(const LuaRunBudget&) = delete;
  LuaRunBudget& operator=(const LuaRunBudget&) = delete;

 private:
  lua_detail::StateInfo* m_info;
  bool m_outermost = false;
};

}  // namespace qs
