// Private to the binding layer's .cpp files: Lua's headers, the per-state record the layer keeps in
// Lua's extra space, and the shared error texts.
#pragma once

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include "script/LuaError.h"
#include "script/LuaFunction.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>

namespace qs::lua_detail {

using Clock = std::chrono::steady_clock;
inline Clock::duration Seconds(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

class RunWatch;

// Reached from every thread of a state (Lua copies the extra space into new threads); it is also
// the allocator's record, so it is made before the state and freed after it.
struct StateInfo {
  lua_State* main = nullptr;
  // The thread running the innermost bound call, so references work inside coroutines.
  lua_State* current = nullptr;
  // How many bound calls and protected host blocks are running: above 0 an error has a protected
  // call to go to; at 0 it would reach the panic handler, which resets the whole stack.
  int depth = 0;

  // The allocator's count, and its cap (0: none).
  std::size_t bytes = 0;
  std::size_t byte_limit = 0;

  // The run limit (LuaRunLimit.cpp): seconds a call may run (0: none), the run's end when set.
  double time_limit = 0.0;
  bool has_end = false;
  Clock::time_point end{};
  bool past_end = false;
  // The running budget: none, a named call's, or the loose one of host code that runs Lua outside
  // every named call (LooseBudget).
  enum class Budget { None, Named, Loose } budget = Budget::None;
  const char* what = nullptr;
  // When the running budget's time is up, in clock ticks (kNoDeadline: never); the watchdog
  // thread reads it, so it is atomic.
  static constexpr Clock::rep kNoDeadline = Clock::duration::max().count();
  std::atomic<Clock::rep> deadline{kNoDeadline};
  // The watchdog that installs the count hook once time is up (LuaRunWatch.h).
  RunWatch* watch = nullptr;
  // Set when a budget's time ran out (by the hook or a long C call); cleared when the outermost
  // budget opens, so after a host call it tells whether the call overran.
  bool overran = false;
  // The state is closing (LuaState::Close): its finalizers share the one budget closing opened.
  bool closing = false;
  // Where a finalizer's error goes (LuaState::SetFinalizerErrorSink); dropped while empty.
  std::function<void(const std::string&)> finalizer_error;
};

inline StateInfo*& InfoSlot(lua_State* L) { return *static_cast<StateInfo**>(lua_getextraspace(L)); }
inline StateInfo* Info(lua_State* L) { return InfoSlot(L); }
// The thread host-side operations on a reference should use.
inline lua_State* Current(lua_State* main) { return Info(main)->current; }

// Marks L as the running thread for the life of a bound call.
class CurrentThreadScope {
 public:
  explicit CurrentThreadScope(lua_State* L) : m_info(Info(L)), m_previous(m_info->current) {
    m_info->current = L;
    ++m_info->depth;
  }
  ~CurrentThreadScope() {
    m_info->current = m_previous;
    --m_info->depth;
  }

 private:
  StateInfo* m_info;
  lua_State* m_previous;
};

// Starts a budget's clock now (none when the state has no time limit).
inline void OpenBudget(StateInfo& info, StateInfo::Budget kind, const char* what) {
  info.budget = kind;
  info.what = what;
  const Clock::rep deadline = info.time_limit > 0.0
                                  ? (Clock::now() + Seconds(info.time_limit)).time_since_epoch().count()
                                  : StateInfo::kNoDeadline;
  info.deadline.store(deadline, std::memory_order_relaxed);
}
inline void CloseBudget(StateInfo& info) {
  info.budget = StateInfo::Budget::None;
  info.what = nullptr;
  info.deadline.store(StateInfo::kNoDeadline, std::memory_order_relaxed);
}

// Host code that may run Lua outside every named call (a call, a protected block, a metamethod a
// reference reaches) runs on the loose clock, named "Lua code", from its outermost entry to its
// end.
class LooseBudget {
 public:
  explicit LooseBudget(lua_State* L) {
    StateInfo* info = Info(L);
    if (info->budget != StateInfo::Budget::None) return;
    m_info = info;
    info->overran = false;
    OpenBudget(*info, StateInfo::Budget::Loose, nullptr);
  }
  ~LooseBudget() {
    if (m_info) CloseBudget(*m_info);
  }
  LooseBudget(const LooseBudget&) = delete;
  LooseBudget& operator=(const LooseBudget&) = delete;

 private:
  StateInfo* m_info = nullptr;
};

// Runs host code inside a protected call on L: false, with Lua's message in *error when given,
// when the block ended by an error or an exception (LuaState::Protected).
bool RunProtectedOn(lua_State* L, void (*thunk)(void*), void* context, std::string* error);

// Runs a host-side operation on the state; on an error it gives `fallback`. With nothing protecting
// it an error reaches the panic handler, which throws LuaError. An operation that may run Lua code
// (reach a metamethod) runs inside a protected call of its own instead: the time limit stops Lua
// code with an error raised from a hook, and one that reached the panic handler would leave the
// thread's hooks off for good. With Lua frames on the thread (a bound call, a protected block) the
// error goes on to the protected call below them.
template <class F, class R>
R HostGuard(lua_State* L, bool mayRunLua, F&& operation, R fallback) {
  lua_Debug frame;
  if (mayRunLua && !lua_getstack(L, 0, &frame)) {
    R result = fallback;
    auto block = [&] { result = operation(); };
    RunProtectedOn(L, [](void* context) { (*static_cast<decltype(block)*>(context))(); }, &block, nullptr);
    return result;
  }
  try {
    return operation();
  } catch (const LuaError&) {
    return fallback;
  }
}

inline constexpr const char* kNotNumber = "not a numeric type";
inline constexpr const char* kNotInteger =
    "not a numeric type that fits exactly an integer (number maybe has significant decimals)";
inline constexpr const char* kNotTable = "value is not a table or a userdata that can behave like one";
inline constexpr const char* kNotUserdata = "value is not a valid userdata";
inline constexpr const char* kWrongUserdata = "value at this index does not properly reflect the desired type";
inline constexpr const char* kNotCallable = "must be a function or table or a userdata";
inline constexpr const char* kNoCall =
    "value's metatable does not have __call overridden in metatable, cannot call this type";
inline constexpr const char* kNoMatchingOverload =
    "sol: no matching function call takes this number of arguments and the specified types";
// sol2's wording, spelling included, since scripts and logs already carry it.
inline constexpr const char* kSelfNil =
    "sol: received nil for 'self' argument (use ':' for accessing member functions, make sure member "
    "variables are preceeded by the actual object with '.' syntax)";
inline constexpr const char* kReadOnly = "sol: cannot write to a readonly property";
inline constexpr const char* kNoNewIndex =
    "sol: cannot set (new_index) into this object: no defined new_index operation on usertype";
inline constexpr const char* kNotConstructible = "sol: cannot call this constructor (tagged as non-constructible)";
inline constexpr const char* kUnknownError = "An unknown error has triggered the default error handler";

// A usertype value's block starts with its metatable's address (which the value keeps alive), so a
// method checks its object with one read instead of fetching and comparing the metatable; the
// value itself follows, 8-aligned.
inline constexpr std::size_t kValueOffset = 8;

// Runs a bound callable for the current call of L, with the object of a method or property (null
// for a plain function); turns a C++ exception into a Lua error. Inline: it is the whole cost of a
// bound call beyond the callable itself.
[[gnu::always_inline]] inline int InvokeBound(lua_State* L, BoundHeader* bound, void* self) {
  std::string message;
  {
    CurrentThreadScope scope(L);
    try {
      LuaArgs args(L);
      return bound->invoke(bound->Callable(), self, args);
    } catch (const std::exception& e) {
      // Lua's own errors are not std::exceptions and pass through to the protected call above.
      message = e.what();
    }
  }
  lua_pushlstring(L, message.data(), message.size());
  return lua_error(L);
}

// The state's allocator: realloc under the cap in its StateInfo (the ud).
void* Allocate(void* ud, void* ptr, std::size_t oldSize, std::size_t newSize);
// The count hook the watchdog installs once time is up (LuaRunLimit.cpp).
void RunLimitHook(lua_State* L, lua_Debug* ar);
// True once the run's end or the running budget's deadline has passed; fills message with the
// error the hook raises then (LuaRunLimit.cpp).
bool TimeIsUp(lua_State* L, char* message, std::size_t size);
// Raises the time limit's error when time is up; C functions that may run long call it now and
// then, since the hook only stops Lua code (LuaRunLimit.cpp).
void CheckTime(lua_State* L);
// Replaces setmetatable so every __gc runs through the layer, on a coroutine of its own under the
// time limit, its error going to the state's finalizer sink (LuaFinalizers.cpp). Lua runs its own
// finalizers with hooks off, where nothing could stop a loop.
void GuardFinalizers(lua_State* L);
// xpcall whose message handler is not called again once time is up: Lua calls a handler with
// hooks off when the error came from the hook, so a looping handler would never end
// (LuaBoundedLibs.cpp).
void GuardXpcall(lua_State* L);
// The string library's find, match, gmatch and gsub with a matcher that watches the time limit,
// and rep without a loop over empty pieces; in the table on top of the stack (LuaPatterns.cpp).
void BoundStringLibrary(lua_State* L);
// string.rep without the loop over empty pieces, in the table on top of the stack
// (LuaBoundedLibs.cpp).
void BoundStringRep(lua_State* L);
// table.move watching the time limit, in the table on top of the stack (LuaBoundedLibs.cpp).
void BoundTableLibrary(lua_State* L);
// Replaces the coroutine library's resume, wrap and close in the table on top of the stack
// (LuaCoroutines.cpp).
void TrackCoroutines(lua_State* L);

// Registry key of the default message handler.
inline const char kDefaultHandlerKey = 0;

// Raises "stack index %d, expected %s, received %s: %s" (the usertype's name for a userdata; no
// ": %s" when message is null).
[[noreturn]] void RaiseArgumentError(lua_State* L, int index, int expectedType, const char* message);

}  // namespace qs::lua_detail
