// The typed argument reads of bound functions and their error texts.
#include "script/LuaArgs.h"

#include "script/LuaFunction.h"
#include "script/LuaInternal.h"

#include <string>

namespace qs {

namespace lua_detail {

// Reads the arguments of a bound C++ function from the Lua stack by index and turns a wrong type
// into a Lua error in the calling script. The required reads check the type first and go through
// RaiseArgumentError, which does not return; the optional reads give an empty result instead. The
// checks are strict because Lua's own conversions would accept numbers as strings and the reverse;
// LenientNumber alone allows them. Values that outlive the call are handed out as LuaRef.
void RaiseArgumentError(lua_State* L, int index, int expectedType, const char* message) {
  const int actual = lua_type(L, index);
  std::string actualName = lua_typename(L, actual);
  // luaL_getmetafield pushes nothing when the field is missing, so the pop belongs inside this
  // branch only. A __name that is not text leaves the plain type name in place.
  if (actual == LUA_TUSERDATA && luaL_getmetafield(L, index, "__name") != LUA_TNIL) {
    if (const char* name = lua_tostring(L, -1)) actualName = name;
    lua_pop(L, 1);
  }
  // luaL_error puts the calling script's "name:line: " first; the C++ build of Lua throws, so
  // actualName is destroyed on the way out.
  if (message) {
    luaL_error(L, "stack index %d, expected %s, received %s: %s", index, lua_typename(L, expectedType),
               actualName.c_str(), message);
  }
  luaL_error(L, "stack index %d, expected %s, received %s", index, lua_typename(L, expectedType),
             actualName.c_str());
  // luaL_error never returns, but its signature does not say so; this tells the compiler that no
  // path leads out of here.
  __builtin_unreachable();
}

}  // namespace lua_detail

using lua_detail::RaiseArgumentError;

int LuaArgs::Count() const { return lua_gettop(m_L); }

// The cast relies on LuaType using Lua's own type codes, including the one for an index past the
// last argument.
LuaType LuaArgs::Type(int index) const { return static_cast<LuaType>(lua_type(m_L, index)); }

void LuaArgs::RaiseNotNumber(int index) const { RaiseArgumentError(m_L, index, LUA_TNUMBER, lua_detail::kNotNumber); }

long long LuaArgs::Integer(int index) const {
  // Only Lua's integer subtype passes: 3 is accepted, while 3.0 and "3" raise an error.
  if (!lua_isinteger(m_L, index)) RaiseArgumentError(m_L, index, LUA_TNUMBER, lua_detail::kNotInteger);
  return lua_tointegerx(m_L, index, nullptr);
}

std::string_view LuaArgs::StringView(int index) const {
  // The type is tested first because lua_tolstring would turn a number on the stack into a string
  // in place.
  if (lua_type(m_L, index) != LUA_TSTRING) RaiseArgumentError(m_L, index, LUA_TSTRING, nullptr);
  std::size_t length = 0;
  const char* text = lua_tolstring(m_L, index, &length);
  // The view points into Lua's own memory and holds only while the string stays reachable, for
  // instance on the stack; String makes a copy. The explicit length keeps embedded zero bytes.
  return {text, length};
}

std::string LuaArgs::String(int index) const { return std::string(StringView(index)); }

bool LuaArgs::Bool(int index) const {
  if (lua_type(m_L, index) != LUA_TBOOLEAN) RaiseArgumentError(m_L, index, LUA_TBOOLEAN, nullptr);
  return lua_toboolean(m_L, index) != 0;
}

bool LuaArgs::IsInteger(int index) const { return lua_isinteger(m_L, index) != 0; }

bool LuaArgs::IsTable(int index) const {
  const int type = lua_type(m_L, index);
  // Userdata counts as a table here, so Table and OptTable accept it as well.
  return type == LUA_TTABLE || type == LUA_TUSERDATA;
}

LuaRef LuaArgs::Table(int index) const {
  if (!IsTable(index)) RaiseArgumentError(m_L, index, LUA_TTABLE, lua_detail::kNotTable);
  return LuaRef::FromStack(m_L, index);
}

LuaFunction LuaArgs::Function(int index) const {
  const int type = lua_type(m_L, index);
  if (type != LUA_TFUNCTION) {
    if (type != LUA_TTABLE && type != LUA_TUSERDATA) {
      RaiseArgumentError(m_L, index, LUA_TFUNCTION, lua_detail::kNotCallable);
    }
    // A table or userdata is callable only through __call; the field is fetched just to prove that
    // it exists, then popped.
    if (luaL_getmetafield(m_L, index, "__call") == LUA_TNIL) {
      RaiseArgumentError(m_L, index, LUA_TFUNCTION, lua_detail::kNoCall);
    }
    lua_pop(m_L, 1);
  }
  // The state's default message handler is read from the registry and goes with the function, so
  // errors in later calls pass through it.
  lua_rawgetp(m_L, LUA_REGISTRYINDEX, &lua_detail::kDefaultHandlerKey);
  LuaRef handler = LuaRef::PopFromStack(m_L);
  return LuaFunction(LuaRef::FromStack(m_L, index), std::move(handler));
}

void* LuaArgs::CheckUserdata(int index, const void* key) const {
  if (void* memory = lua_detail::ToUserdata(m_L, index, key)) return memory;
  // The key tells userdata types apart, so the message can separate a wrong userdata type from a
  // value that is no userdata.
  const bool isUserdata = lua_type(m_L, index) == LUA_TUSERDATA;
  RaiseArgumentError(m_L, index, LUA_TUSERDATA, isUserdata ? lua_detail::kWrongUserdata : lua_detail::kNotUserdata);
}

std::optional<double> LuaArgs::OptNumber(int index) const {
  // A numeric string such as "5" gives no value here, whereas LenientNumber reads it as 5.
  if (lua_type(m_L, index) != LUA_TNUMBER) return std::nullopt;
  return lua_tonumberx(m_L, index, nullptr);
}

std::optional<long long> LuaArgs::OptInteger(int index) const {
  if (!lua_isinteger(m_L, index)) return std::nullopt;
  return lua_tointegerx(m_L, index, nullptr);
}

std::optional<std::string> LuaArgs::OptString(int index) const {
  if (lua_type(m_L, index) != LUA_TSTRING) return std::nullopt;
  std::size_t length = 0;
  const char* text = lua_tolstring(m_L, index, &length);
  return std::string(text, length);
}

std::optional<bool> LuaArgs::OptBool(int index) const {
  if (lua_type(m_L, index) != LUA_TBOOLEAN) return std::nullopt;
  return lua_toboolean(m_L, index) != 0;
}

LuaRef LuaArgs::OptTable(int index) const {
  if (!IsTable(index)) return {};
  return LuaRef::FromStack(m_L, index);
}

double LuaArgs::LenientNumber(int index) const {
  return lua_tonumberx(m_L, index, nullptr);  // 0 when the value does not convert
}

LuaRef LuaArgs::Any(int index) const { return LuaRef::FromStack(m_L, index); }

std::vector<LuaRef> LuaArgs::Rest(int first) const {
  std::vector<LuaRef> values;
  // With four arguments and first = 3 this yields two values; a first beyond the last argument
  // yields an empty list.
  for (int i = first; i <= lua_gettop(m_L); ++i) values.push_back(LuaRef::FromStack(m_L, i));
  return values;
}

LuaRef LuaArgs::NewTable() const {
  lua_newtable(m_L);
  return LuaRef::PopFromStack(m_L);
}

void LuaArgs::Raise(const std::string& message) const {
  // Lua copies the bytes, and lua_error adds no script position, unlike luaL_error.
  lua_pushlstring(m_L, message.data(), message.size());
  lua_error(m_L);
  __builtin_unreachable();
}

void LuaArgs::NoMatchingOverload() const {
  luaL_error(m_L, "%s", lua_detail::kNoMatchingOverload);
  __builtin_unreachable();
}

}  // namespace qs
