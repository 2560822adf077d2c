// Pushing C++ values, and the usertype test every typed read and method call rests on.
#include "script/LuaValue.h"

#include "script/LuaInternal.h"

namespace qs::lua_detail {

// A push leaves one value on the Lua stack, and a usertype value is a userdata block that starts
// with its metatable's address and holds the value from kValueOffset on. NewUserdata writes that
// layout; ToUserdata compares metatables, then steps over the address.
void PushNil(lua_State* L) { lua_pushnil(L); }
void PushBool(lua_State* L, bool value) { lua_pushboolean(L, value ? 1 : 0); }
void PushNumber(lua_State* L, double value) { lua_pushnumber(L, value); }
void PushInteger(lua_State* L, long long value) { lua_pushinteger(L, static_cast<lua_Integer>(value)); }
void PushString(lua_State* L, std::string_view value) { lua_pushlstring(L, value.data(), value.size()); }

void* NewUserdata(lua_State* L, const void* key, std::size_t size, const char*) {
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, key) != LUA_TTABLE) {
    lua_pop(L, 1);
    luaL_error(L, "no usertype is registered for this value");
  }
  auto* block = static_cast<char*>(lua_newuserdatauv(L, kValueOffset + size, 0));
  *reinterpret_cast<const void**>(block) = lua_topointer(L, -2);
  // The stack holds metatable, block; swapping them lets lua_setmetatable pop the metatable and
  // leave just the block.
  lua_insert(L, -2);
  lua_setmetatable(L, -2);
  return block + kValueOffset;
}

void* ToUserdata(lua_State* L, int index, const void* key) {
  if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return nullptr;
  lua_rawgetp(L, LUA_REGISTRYINDEX, key);
  const bool same = lua_rawequal(L, -1, -2);
  // Popped before the block is read, so a negative index means the caller's slot again.
  lua_pop(L, 2);
  return same ? static_cast<char*>(lua_touserdata(L, index)) + kValueOffset : nullptr;
}

}  // namespace qs::lua_detail
