// Functions across the border, both ways: a Lua function held by C++ and called protected
// (LuaFunction, with its message handler), and a C++ callable made into a Lua function
// (MakeLuaFunction), which reads its arguments through LuaArgs.
//
// A bound callable has the form int(LuaArgs&) (the number of results it pushed) or void(LuaArgs&).
// It may capture anything copyable; the capture lives in the Lua function and is destroyed with it.
// It may throw: a std::exception becomes a Lua error with what() as its message (LuaError adds
// "lua: error: "). Lua errors raised inside it unwind through its destructors.
#pragma once

#include "script/LuaArgs.h"
#include "script/LuaRef.h"
#include "script/LuaValue.h"

#include <array>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qs {

// The outcome of a protected call or load.
struct LuaResult {
  bool ok = false;
  // The error's text: a string error followed by the traceback when the call had the default
  // handler; empty when the error value carried no text (callers say "Unknown exception").
  std::string error;
  // Every value the call returned, in order.
  std::vector<LuaRef> values;

  // The first result, or nil.
  LuaRef First() const { return values.empty() ? LuaRef() : values.front(); }
};

// A Lua function (or callable value) with the message handler it runs under.
class LuaFunction {
 public:
  LuaFunction() = default;
  LuaFunction(LuaRef function, LuaRef handler)
      : m_function(std::move(function)), m_handler(std::move(handler)) {}

  // Absent when nothing is held or the value is nil; any other value counts (calling it may fail).
  bool Present() const { return !m_function.IsNil(); }
  const LuaRef& Function() const { return m_function; }
  const LuaRef& Handler() const { return m_handler; }
  // Pushes the function itself (so a LuaFunction can be stored or returned like a value).
  void PushTo(lua_State* L) const { m_function.PushTo(L); }

  // Calls it protected with the arguments (any values lua_detail::Push takes). Never raises: a
  // failure, an absent function included, comes back as ok false with the error's text.
  template <class... A>
  LuaResult Call(const A&... args) const {
    std::array<lua_detail::PushItem, sizeof...(A)> items{lua_detail::MakePushItem(args)...};
    return CallWith(items.data(), static_cast<int>(items.size()));
  }
  // As Call, with the arguments already held as references.
  LuaResult CallWithRefs(const std::vector<LuaRef>& args) const;

 private:
  LuaResult CallWith(const lua_detail::PushItem* args, int count) const;
  LuaRef m_function;
  LuaRef m_handler;
};

namespace lua_detail {

// What a bound callable's Lua function carries in front of the callable.
using Invoke = int (*)(void* callable, void* self, LuaArgs& args);
struct BoundHeader {
  Invoke invoke;
  void (*destroy)(void* callable);
  // A member's usertype metatable (its address only, kept alive by the member's own closure or
  // type), so the object check compares addresses instead of Lua values; null for plain functions.
  const void* owner;
  void* Callable() { return reinterpret_cast<char*>(this) + 24; }
};
static_assert(sizeof(BoundHeader) <= 24);

// Pushes a new userdata holding a header and `size` bytes of callable; the header's destroy is null
// until the caller has constructed the callable.
BoundHeader* NewBound(lua_State* L, Invoke invoke, std::size_t size);
// Pops a bound userdata and pushes the Lua function that calls it.
void PushFunctionFromBound(lua_State* L);

template <class Fn>
void DestroyCallable(void* callable) {
  static_cast<Fn*>(callable)->~Fn();
}

// Pushes a bound userdata holding f, called through invoke.
template <class F>
void PushBound(lua_State* L, F&& f, Invoke invoke) {
  using Fn = std::decay_t<F>;
  static_assert(alignof(Fn) <= 8, "Lua aligns userdata to 8 bytes");
  BoundHeader* header = NewBound(L, invoke, sizeof(Fn));
  new (header->Callable()) Fn(std::forward<F>(f));
  if constexpr (!std::is_trivially_destructible_v<Fn>) header->destroy = &DestroyCallable<Fn>;
}

template <class Fn>
int InvokeFree(void* callable, void*, LuaArgs& args) {
  Fn& f = *static_cast<Fn*>(callable);
  if constexpr (std::is_void_v<std::invoke_result_t<Fn&, LuaArgs&>>) {
    f(args);
    return 0;
  } else {
    return f(args);
  }
}

}  // namespace lua_detail

// Pushes a Lua function that calls f (int(LuaArgs&) or void(LuaArgs&)).
template <class F>
void PushLuaFunction(lua_State* L, F&& f) {
  lua_detail::PushBound(L, std::forward<F>(f), &lua_detail::InvokeFree<std::decay_t<F>>);
  lua_detail::PushFunctionFromBound(L);
}

// A reference to a new Lua function that calls f.
template <class F>
LuaRef MakeLuaFunction(lua_State* L, F&& f) {
  PushLuaFunction(L, std::forward<F>(f));
  return LuaRef::PopFromStack(L);
}

}  // namespace qs
