// How C++ values cross into Lua: the Lua type names, the nil tag, and the one push rule every part
// of the binding layer uses (booleans, numbers, strings, optionals, references, usertype values).
// Lua's own headers stay in the .cpp files; only `lua_State` is named here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

struct lua_State;

namespace qs {

// The Lua type of a value (the values of LUA_T*; None is an absent stack slot).
enum class LuaType { None = -1, Nil = 0, Boolean = 1, LightUserdata = 2, Number = 3, String = 4,
                     Table = 5, Function = 6, Userdata = 7, Thread = 8 };

// Pushed as nil.
struct LuaNil {};
inline constexpr LuaNil kLuaNil{};

namespace lua_detail {

// One address per C++ type: the registry keys of its usertype's metatable and member tables.
template <class T>
struct TypeKey {
  static inline const char metatable = 0;
  static inline const char members = 0;
};

void PushNil(lua_State* L);
void PushBool(lua_State* L, bool value);
void PushNumber(lua_State* L, double value);
void PushInteger(lua_State* L, long long value);
void PushString(lua_State* L, std::string_view value);
// Pushes a new userdata with room for a value of `size` bytes, carrying the metatable registered
// under `key`, and returns the value's memory; raises a Lua error when no usertype is registered
// under the key.
void* NewUserdata(lua_State* L, const void* key, std::size_t size, const char* typeName);
// The value's memory in the userdata at index when its metatable is the one registered under key,
// else null.
void* ToUserdata(lua_State* L, int index, const void* key);

template <class T>
concept PushesItself = requires(const T& v, lua_State* L) { v.PushTo(L); };

// Pushes one C++ value: bool, integers (as Lua integers), floating numbers, text, LuaNil,
// nullptr (nil), std::optional (nil when empty), LuaRef and LuaFunction, or a registered usertype.
template <class T>
void Push(lua_State* L, const T& value) {
  using V = std::decay_t<T>;
  if constexpr (std::is_same_v<V, bool>) {
    PushBool(L, value);
  } else if constexpr (std::is_integral_v<V> || std::is_enum_v<V>) {
    PushInteger(L, static_cast<long long>(value));
  } else if constexpr (std::is_floating_point_v<V>) {
    PushNumber(L, static_cast<double>(value));
  } else if constexpr (std::is_same_v<V, LuaNil> || std::is_same_v<V, std::nullptr_t>) {
    PushNil(L);
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    PushString(L, std::string_view(value));
  } else if constexpr (PushesItself<V>) {
    value.PushTo(L);
  } else if constexpr (requires { value.has_value(); *value; }) {
    if (value.has_value()) {
      Push(L, *value);
    } else {
      PushNil(L);
    }
  } else {
    static_assert(alignof(V) <= 8, "Lua aligns userdata to 8 bytes");
    static_assert(std::is_copy_constructible_v<V>, "usertype values are pushed as copies");
    void* memory = NewUserdata(L, &TypeKey<V>::metatable, sizeof(V), nullptr);
    new (memory) V(value);
  }
}

// A value to push later, without templates in the .cpp: its address and the push for its type.
struct PushItem {
  void (*push)(lua_State*, const void*);
  const void* value;
};
template <class T>
PushItem MakePushItem(const T& value) {
  return {[](lua_State* L, const void* v) { Push(L, *static_cast<const T*>(v)); }, &value};
}

}  // namespace lua_detail
}  // namespace qs
