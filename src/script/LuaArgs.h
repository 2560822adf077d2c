// The arguments of one call from Lua into a bound C++ function, read explicitly by stack index,
// and the results it pushes back. Indices are Lua's own: in a method the object is 1 and the first
// argument 2; in a property setter the value is 3. Every error message names that index.
//
// Reading rules (the texts are sol2's, which scripts and reports already know; like sol2's, each
// starts with the calling script's "name:line: "):
//   Number(i)   a number, strictly ("stack index 2, expected number, received string: not a numeric type")
//   Integer(i)  a Lua integer; 2.0 is refused ("... not a numeric type that fits exactly an integer
//               (number maybe has significant decimals)")
//   String(i)   a string, strictly (numbers are refused); Bool(i) a boolean, strictly
//   Table(i)    a table or a userdata ("... value is not a table or a userdata that can behave like one")
//   User<T>(i)  a userdata of usertype T ("... value is not a valid userdata" / "... value at this
//               index does not properly reflect the desired type")
//   Function(i) a function or a value with __call, kept with the default traceback handler
//   Opt...(i)   the same types, but any other value (nil included) counts as absent; the slot is
//               still taken, so later arguments keep their indices
//   LenientNumber(i) Lua's number conversion without a check: numeric strings convert, the rest is 0
//   Any(i)      whatever is there (nil for a missing argument)
// A failed required read raises a Lua error at once (it unwinds through C++ destructors).
#pragma once

#include "script/LuaRef.h"
#include "script/LuaValue.h"

#include <lua.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qs {

class LuaFunction;

class LuaArgs {
 public:
  explicit LuaArgs(lua_State* L) : m_L(L) {}

  // The running thread; valid for the call only.
  lua_State* State() const { return m_L; }
  // How many values were passed (the object of a method included).
  int Count() const;
  // The type at index; None past the last argument.
  LuaType Type(int index) const;

  // Required reads; raise the argument error on any other type.
  // In the header: the read most method calls make, so it costs the two Lua calls and no call of ours.
  double Number(int index) const {
    if (lua_type(m_L, index) != LUA_TNUMBER) RaiseNotNumber(index);
    return lua_tonumberx(m_L, index, nullptr);
  }
  long long Integer(int index) const;
  std::string String(int index) const;
  // As String, but the bytes stay valid only while the value is on the stack (the call's duration).
  std::string_view StringView(int index) const;
  bool Bool(int index) const;
  LuaRef Table(int index) const;
  LuaFunction Function(int index) const;
  template <class T>
  T& User(int index) const {
    return *static_cast<T*>(CheckUserdata(index, &lua_detail::TypeKey<T>::metatable));
  }

  // Optional reads; empty for any other type.
  std::optional<double> OptNumber(int index) const;
  std::optional<long long> OptInteger(int index) const;
  std::optional<std::string> OptString(int index) const;
  std::optional<bool> OptBool(int index) const;
  // A table or a userdata, else an empty reference.
  LuaRef OptTable(int index) const;
  template <class T>
  T* OptUser(int index) const {
    return static_cast<T*>(lua_detail::ToUserdata(m_L, index, &lua_detail::TypeKey<T>::metatable));
  }

  // Lua's number conversion with no type check: numeric strings convert, anything else gives 0.
  double LenientNumber(int index) const;
  // The value at index, nil when absent.
  LuaRef Any(int index) const;
  // The values from index to the last argument.
  std::vector<LuaRef> Rest(int first) const;

  // Type tests without reading (Integer: a Lua integer only; Table: a table or a userdata).
  bool IsNumber(int index) const { return Type(index) == LuaType::Number; }
  bool IsInteger(int index) const;
  bool IsString(int index) const { return Type(index) == LuaType::String; }
  bool IsBool(int index) const { return Type(index) == LuaType::Boolean; }
  bool IsTable(int index) const;
  bool IsNil(int index) const { return Type(index) <= LuaType::Nil; }
  template <class T>
  bool Is(int index) const {
    return OptUser<T>(index) != nullptr;
  }

  // Pushes the values as the call's results and returns how many (return args.Return(a, b);).
  template <class... V>
  int Return(const V&... values) const {
    (lua_detail::Push(m_L, values), ...);
    return static_cast<int>(sizeof...(V));
  }
  // A new empty table (to fill and return).
  LuaRef NewTable() const;

  // Raises a Lua error with exactly this message.
  [[noreturn]] void Raise(const std::string& message) const;
  // Raises "<name:line>: sol: no matching function call takes this number of arguments and the
  // specified types".
  [[noreturn]] void NoMatchingOverload() const;

 private:
  void* CheckUserdata(int index, const void* key) const;
  [[noreturn]] void RaiseNotNumber(int index) const;
  lua_State* m_L;
};

namespace lua_detail {

// Reads a property setter's value (or any typed argument) by its C++ type, with the rules above.
template <class V>
V Read(const LuaArgs& args, int index) {
  using D = std::decay_t<V>;
  if constexpr (std::is_same_v<D, bool>) {
    return args.Bool(index);
  } else if constexpr (std::is_integral_v<D>) {
    return static_cast<D>(args.Integer(index));
  } else if constexpr (std::is_floating_point_v<D>) {
    return static_cast<D>(args.Number(index));
  } else if constexpr (std::is_same_v<D, std::string>) {
    return args.String(index);
  } else if constexpr (std::is_same_v<D, LuaRef>) {
    return args.Any(index);
  } else {
    return args.User<D>(index);
  }
}

}  // namespace lua_detail
}  // namespace qs
