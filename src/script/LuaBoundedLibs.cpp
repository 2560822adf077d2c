// The library functions that could run without end inside one C call, where the time limit's hook
// never fires: xpcall's handler, string.rep over empty pieces, table.move over a huge range. Each
// answers as Lua's own, errors included.
#include "script/LuaInternal.h"

#include <climits>

namespace qs::lua_detail {

namespace {

// Calls the function in upvalue 1 with the arguments on the stack: its first result.
int CallUpvalue(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

// The handler xpcall installs; upvalue: the script's handler.
int GuardedHandler(lua_State* L) {
  char message[256];
  if (TimeIsUp(L, message, sizeof message)) {
    lua_settop(L, 1);
    return 1;
  }
  return CallUpvalue(L);
}

int FinishPcall(lua_State* L, int status, lua_KContext extra) {
  if (status != LUA_OK && status != LUA_YIELD) {
    lua_pushboolean(L, 0);
    lua_pushvalue(L, -2);
    return 2;
  }
  return lua_gettop(L) - static_cast<int>(extra);
}

// Lua's xpcall (yieldable), with the script's handler wrapped.
int GuardedXpcall(lua_State* L) {
  const int n = lua_gettop(L);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_pushvalue(L, 2);
  lua_pushcclosure(L, &GuardedHandler, 1);
  lua_replace(L, 2);
  lua_pushboolean(L, 1);
  lua_pushvalue(L, 1);
  lua_rotate(L, 3, 2);
  const int status = lua_pcallk(L, n - 2, LUA_MULTRET, 2, 2, &FinishPcall);
  return FinishPcall(L, status, 2);
}

// string.rep; upvalue: Lua's. Pieces of no length make the empty text at once, where Lua's would
// copy nothing n times.
int BoundedRep(lua_State* L) {
  std::size_t length = 0, separator = 0;
  luaL_checklstring(L, 1, &length);
  const lua_Integer n = luaL_checkinteger(L, 2);
  luaL_optlstring(L, 3, "", &separator);
  if (n <= 0) {
    lua_pushliteral(L, "");
    return 1;
  }
  // Lua's own check, here so its error names the caller's line.
  constexpr std::size_t kMaxSize = sizeof(std::size_t) < sizeof(int) ? ~std::size_t(0) : std::size_t(INT_MAX);
  if (length + separator < length || length + separator > kMaxSize / static_cast<std::size_t>(n)) {
    return luaL_error(L, "resulting string too large");
  }
  if (length == 0 && separator == 0) {
    lua_pushliteral(L, "");
    return 1;
  }
  return CallUpvalue(L);
}

// Lua's check that a value can be read (or written) as a table: a table, or a value whose
// metatable has the metamethods.
void CheckTable(lua_State* L, int arg, bool write) {
  if (lua_type(L, arg) == LUA_TTABLE) return;
  int n = 1;
  const auto has = [&](const char* key) {
    lua_pushstring(L, key);
    return lua_rawget(L, -++n) != LUA_TNIL;
  };
  if (lua_getmetatable(L, arg) && (write ? has("__newindex") : has("__index"))) {
    lua_pop(L, n);
    return;
  }
  luaL_checktype(L, arg, LUA_TTABLE);
}

// Lua's table.move, with the time checked every few thousand elements.
int BoundedMove(lua_State* L) {
  constexpr lua_Integer kBetweenChecks = 1 << 12;
  const lua_Integer f = luaL_checkinteger(L, 2);
  const lua_Integer e = luaL_checkinteger(L, 3);
  const lua_Integer t = luaL_checkinteger(L, 4);
  const int tt = !lua_isnoneornil(L, 5) ? 5 : 1;
  CheckTable(L, 1, false);
  CheckTable(L, tt, true);
  if (e >= f) {
    luaL_argcheck(L, f > 0 || e < LUA_MAXINTEGER + f, 3, "too many elements to move");
    const lua_Integer n = e - f + 1;
    luaL_argcheck(L, t <= LUA_MAXINTEGER - n + 1, 4, "destination wrap around");
    const bool forward = t > e || t <= f || (tt != 1 && !lua_compare(L, 1, tt, LUA_OPEQ));
    for (lua_Integer i = 0; i < n; i++) {
      if (i % kBetweenChecks == kBetweenChecks - 1) CheckTime(L);
      const lua_Integer k = forward ? i : n - 1 - i;
      lua_geti(L, 1, f + k);
      lua_seti(L, tt, t + k);
    }
  }
  lua_pushvalue(L, tt);
  return 1;
}

void WrapField(lua_State* L, const char* name, lua_CFunction wrapper) {
  lua_getfield(L, -1, name);
  lua_pushcclosure(L, wrapper, 1);
  lua_setfield(L, -2, name);
}

}  // namespace

void GuardXpcall(lua_State* L) {
  lua_pushcfunction(L, &GuardedXpcall);
  lua_setglobal(L, "xpcall");
}

void BoundTableLibrary(lua_State* L) {
  lua_pushcfunction(L, &BoundedMove);
  lua_setfield(L, -2, "move");
}

void BoundStringRep(lua_State* L) { WrapField(L, "rep", &BoundedRep); }

}  // namespace qs::lua_detail
