// Private to the binding layer's .cpp files: Lua's headers, the per-state record the layer keeps in
// Lua's extra space, and the shared error texts.
#pragma once

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include "script/LuaError.h"

#include <chrono>
#include <cstddef>

namespace qs::lua_detail {

using Clock = std::chrono::steady_clock;
inline Clock::duration Seconds(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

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
  // The running budget: none, a named call's, or a loose one the hook opened for code that runs
  // outside every named call (finalizers, metamethods reached from host code).
  enum class Budget { None, Named, Loose } budget = Budget::None;
  const char* what = nullptr;
  Clock::time_point deadline{};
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

// Runs a host-side operation on the state: with no protected call around it, an error reaches the
// panic handler, which throws LuaError; the operation then gives `fallback`.
template <class F, class R>
R HostGuard(F&& operation, R fallback) {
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

struct BoundHeader;
// Runs a bound callable for the current call of L, with the object of a method or property (null
// for a plain function); turns a C++ exception into a Lua error.
int InvokeBound(lua_State* L, BoundHeader* bound, void* self);

// The state's allocator: realloc under the cap in its StateInfo (the ud).
void* Allocate(void* ud, void* ptr, std::size_t oldSize, std::size_t newSize);
// Installs or removes the count hook after the run limit or the run's end changed.
void UpdateRunHook(lua_State* L);
// Drops a loose budget, so the next code outside a named call starts a fresh one: every call and
// host block the host begins does this.
inline void ForgetLooseBudget(StateInfo* info) {
  if (info->budget == StateInfo::Budget::Loose) info->budget = StateInfo::Budget::None;
}

// Registry key of the default message handler.
inline const char kDefaultHandlerKey = 0;

// Raises "stack index %d, expected %s, received %s: %s" (the usertype's name for a userdata; no
// ": %s" when message is null).
[[noreturn]] void RaiseArgumentError(lua_State* L, int index, int expectedType, const char* message);

}  // namespace qs::lua_detail
