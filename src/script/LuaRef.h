// A counted hold on one Lua value (a registry reference), so C++ can keep tables, functions and
// userdata between calls. Copying takes a second reference; destruction releases it.
//
// Every LuaRef must be released (destroyed or Reset) before its LuaState closes. Operations work on
// the thread that is running Lua at the time (a coroutine when called from a bound function inside
// one). Called from the host, outside every Lua call, an operation that meets a Lua error (a failing
// __index, a value that can't be indexed) returns its neutral value instead; called from inside a
// bound function, the error goes on to the calling script like any Lua error. References may be
// destroyed while a Lua error unwinds C++ frames.
#pragma once

#include "script/LuaValue.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qs {

class LuaRef {
 public:
  // No value (pushes as nil).
  LuaRef() = default;
  LuaRef(const LuaRef& other);
  LuaRef(LuaRef&& other) noexcept;
  LuaRef& operator=(const LuaRef& other);
  LuaRef& operator=(LuaRef&& other) noexcept;
  ~LuaRef();

  // A reference to the value at a stack index of L (a state made by LuaState, or one of its threads).
  static LuaRef FromStack(lua_State* L, int index);
  // A reference to a new value made from a C++ value (see lua_detail::Push).
  template <class T>
  static LuaRef Make(lua_State* L, const T& value) {
    lua_detail::Push(L, value);
    return PopFromStack(L);
  }
  // Pops the top of L into a reference.
  static LuaRef PopFromStack(lua_State* L);

  // Drops the reference.
  void Reset();
  // While one lives, references into that closed state (its main thread) are dropped without
  // touching it: those that the state's finalizers made while it closed.
  class DeadState {
   public:
    explicit DeadState(lua_State* main);
    ~DeadState();
    DeadState(const DeadState&) = delete;
    DeadState& operator=(const DeadState&) = delete;

   private:
    lua_State* m_previous;
  };
  // True when no value is held (a held nil counts as held).
  bool Empty() const { return m_state == nullptr; }
  // The value's type; Nil when empty.
  LuaType Type() const;
  // True when empty or nil.
  bool IsNil() const { return Type() == LuaType::Nil; }
  // The main thread of the state the value lives in; null when empty.
  lua_State* State() const { return m_state; }
  // Pushes the value (nil when empty) onto L, which must belong to the same state.
  void PushTo(lua_State* L) const;

  // The value as each type, empty when it has another type (no conversion between numbers and text).
  std::optional<double> ToNumber() const;
  // Only a Lua integer (2.0 is a float and gives nothing).
  std::optional<long long> ToInteger() const;
  std::optional<std::string> ToString() const;
  std::optional<bool> ToBool() const;
  // The C++ value inside a userdata of usertype T, or null.
  template <class T>
  T* ToUser() const {
    return static_cast<T*>(UserdataOf(&lua_detail::TypeKey<T>::metatable));
  }
  // Lua's truth: false only for nil and false.
  bool Truthy() const;

  // t[key] with metamethods; nil when the read fails or the value can't be indexed.
  LuaRef Get(std::string_view key) const;
  LuaRef Get(long long key) const;
  // t[key] without metamethods; nil when this is not a table.
  LuaRef RawGet(std::string_view key) const;
  LuaRef RawGet(long long key) const;
  // t[key] = value with metamethods; false when the write fails.
  template <class V>
  bool Set(std::string_view key, const V& value) const {
    return SetField(key, lua_detail::MakePushItem(value), false);
  }
  // t[key] = value without metamethods; false when this is not a table.
  template <class V>
  bool RawSet(std::string_view key, const V& value) const {
    return SetField(key, lua_detail::MakePushItem(value), true);
  }
  template <class V>
  bool RawSet(long long key, const V& value) const {
    return SetIndex(key, lua_detail::MakePushItem(value));
  }
  // The length operator #t (honouring __len); 0 when it fails or gives no integer.
  long long Length() const;
  // Visits every entry of a raw traversal (next) of a table; nothing for other values. The visitor
  // returns false to stop early; it may use the state and throw. Inside the visitor, operations
  // behave as inside a bound function: a Lua error or exception ends the traversal, and then ForEach
  // returns false when called from the host, or passes the error on to the calling script.
  bool ForEach(const std::function<bool(const LuaRef& key, const LuaRef& value)>& visit) const;
  // The metatable, or an empty reference when there is none.
  LuaRef Metatable() const;
  // Both refer to the same value (raw equality).
  bool RawEquals(const LuaRef& other) const;
  // The address of a table, function, thread or userdata, which tells one from another; null for
  // other values.
  const void* Identity() const;

 private:
  void* UserdataOf(const void* key) const;
  bool SetField(std::string_view key, lua_detail::PushItem value, bool raw) const;
  bool SetIndex(long long key, lua_detail::PushItem value) const;

  lua_State* m_state = nullptr;  // the main thread; null when empty
  int m_ref = 0;
};

}  // namespace qs
