// The time limit on calls into a state (LuaState::SetTimeLimit): a watchdog thread wakes when a
// call has run too long and installs a count hook, which stops the call with a Lua error that its
// protected call then returns like any other. Before that no hook is installed, so a call within
// its time runs at the full speed of Lua.
//
//   lua.SetTimeLimit(5.0);
//   LuaRunBudget budget(lua, "on_update");   // around each call the host makes into scripts
//   LuaResult r = hook.Call(dt);             // a script looping for ever fails after 5 s with
//                                            // "on_update ran for more than 5 s; stopped"
//
// Only Lua code is watched: time inside one bound C function counts, but is stopped only when Lua
// code runs again; the library calls that could run long (pattern matching, table.move) look at
// the time themselves, and finalizers run on coroutines of their own where the hook reaches them
// (LuaFinalizers.cpp). Once a call is past its time the hook stops every Lua instruction, so
// neither pcall, xpcall's handler nor a coroutine lets the loop go on. Budgets belong to the
// state's own thread.
#pragma once

namespace qs {

class LuaState;
namespace lua_detail {
struct StateInfo;
}

// One call into scripts under the time limit. The outermost budget starts the clock and names the
// call; a budget opened inside it (a script's call reaching another script) runs on its clock and
// name. Host code that runs Lua outside every budget (a call, a protected block, a metamethod a
// reference reaches) runs on a loose clock of its own, named "Lua code"; a budget opened inside
// that host code replaces it until it ends. `what` must outlive the budget.
class LuaRunBudget {
 public:
  LuaRunBudget(const LuaState& lua, const char* what);
  ~LuaRunBudget();
  LuaRunBudget(const LuaRunBudget&) = delete;
  LuaRunBudget& operator=(const LuaRunBudget&) = delete;

 private:
  lua_detail::StateInfo* m_info;
  bool m_outermost = false;
  bool m_insideLoose = false;
};

}  // namespace qs
