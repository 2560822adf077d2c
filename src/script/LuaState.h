// One Lua state owned by C++: made with the layer's panic handler (an error outside every protected
// call throws LuaError instead of ending the process) and its default message handler (the error
// text followed by a traceback), with the libraries the caller chooses, chunk loading under a name,
// text-only, with a private environment, and protected blocks of host code. For code from outside,
// the state can be held to a memory cap and a time limit per call (LuaRunBudget).
//
// Main thread only: a state and everything made from it belong to the thread that made it (a
// state with a time limit or a run's end also keeps a watchdog thread of its own, LuaRunWatch.h).
#pragma once

#include "script/LuaFunction.h"
#include "script/LuaRef.h"
#include "script/LuaValue.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qs {

// The standard libraries a state can open.
enum class LuaLib {
  Base,       // the base functions as globals, without loadfile and dofile; load takes text chunks only
  Math,
  String,
  Table,
  Coroutine,
  Os,         // the whole os library
  OsTime,     // os with only clock, date, time and difftime
  Utf8,
};

class LuaState {
 public:
  // A new state with no libraries; Get() is null when Lua could not allocate one.
  LuaState();
  // Closes the state (Close).
  ~LuaState();
  LuaState(const LuaState&) = delete;
  LuaState& operator=(const LuaState&) = delete;

  lua_State* Get() const { return m_L; }

  // Runs the pending finalizers, as one call under the time limit, then frees the state; Get() is
  // null after. Every LuaRef into it must be gone before, or be dropped under LuaRef::DeadState
  // after (a finalizer may make new ones).
  void Close();
  // Where the error of a finalizer (a __gc) goes; Lua itself would only warn.
  void SetFinalizerErrorSink(std::function<void(const std::string&)> sink);

  // Opens the libraries in the order given, each under its usual global name.
  void OpenLibraries(std::initializer_list<LuaLib> libraries);

  // Caps the bytes the state may hold (0: no cap, the default). Past the cap an allocation fails
  // inside Lua, which collects once and then raises "not enough memory" in the running code.
  void SetMemoryLimit(std::size_t bytes);
  // The bytes the state holds now.
  std::size_t MemoryInUse() const;
  // A full garbage collection now.
  void CollectGarbage() const;
  // The wall time one call into the state may run (LuaRunBudget); 0 (the default) switches it off.
  void SetTimeLimit(double seconds);
  // The moment the run ends: Lua code running then or later is stopped with an error
  // (LuaRunLimit.h). No end by default.
  void SetRunEnd(std::optional<std::chrono::steady_clock::time_point> end);
  // True once the run's end has stopped Lua code.
  bool PastRunEnd() const;
  // True when the last call from the host (a budget, a protected block) ran out of time.
  bool Overran() const;

  // The global table.
  LuaRef Globals() const;
  // A new empty table.
  LuaRef NewTable() const;
  // A new table whose reads fall back to the globals (metatable {__index = globals}), for a chunk
  // whose own top-level names must stay private.
  LuaRef NewEnvironment() const;
  // The default message handler: a string error comes back as itself followed by Lua's
  // "stack traceback:"; any other error value as "An unknown error has triggered the default error
  // handler" with the traceback.
  const LuaRef& DefaultHandler() const { return m_handler; }
  // A Lua function calling f (see LuaFunction.h).
  template <class F>
  LuaRef Function(F&& f) const {
    return MakeLuaFunction(m_L, std::forward<F>(f));
  }
  // A reference to a C++ value pushed into this state.
  template <class V>
  LuaRef Make(const V& value) const {
    return LuaRef::Make(m_L, value);
  }

  // Compiles text as a chunk named chunkName (give "@name" so messages read "name:line:"); mode "t"
  // refuses precompiled chunks. With env the chunk's globals are that table. On success values[0]
  // of the result is the chunk's function; on failure error is Lua's message alone.
  LuaResult Load(std::string_view text, std::string_view chunkName, const LuaRef& env = {},
                 const char* mode = "t") const;
  // The loaded chunk as a protected function with the default handler; not Present() on failure,
  // with the message in *error when given.
  LuaFunction LoadFunction(std::string_view text, std::string_view chunkName, const LuaRef& env = {},
                           std::string* error = nullptr) const;
  // Loads and runs text protected with the default handler; the result holds what the chunk returned.
  LuaResult Run(std::string_view text, std::string_view chunkName, const LuaRef& env = {}) const;

  // Runs host code that touches the state inside a protected call, so a Lua error it meets (a
  // metamethod raising, a value that can't be indexed) ends the block instead of the process.
  // False, with Lua's message in *error when given, when the block ended by an error or an exception.
  template <class F>
  bool Protected(F&& block, std::string* error = nullptr) const {
    auto thunk = [](void* context) { (*static_cast<std::remove_reference_t<F>*>(context))(); };
    return RunProtected(thunk, &block, error);
  }

 private:
  bool RunProtected(void (*thunk)(void*), void* context, std::string* error) const;
  lua_State* m_L = nullptr;
  LuaRef m_handler;
};

}  // namespace qs
