// The library functions that could run without end inside one C call, where the time limit's hook
// never fires: xpcall's handler, string.rep over empty pieces, table.move over a huge range.
#include "script/LuaInternal.h"

namespace qs::lua_detail {

namespace {

// The handler xpcall installs; upvalue: the script's handler.
int GuardedHandler(lua_State* L) {
  char message[256];
  if (TimeIsUp(L, message, sizeof message)) {
    lua_settop(L, 1);
    return 1;
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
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
  if (n > 0 && length == 0 && separator == 0) {
    lua_pushliteral(L, "");
    return 1;
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

// table.move; upvalue: Lua's, called on slices with the time checked between them, in the order
// Lua's would move the elements.
int BoundedMove(lua_State* L) {
  constexpr lua_Integer kSlice = 1 << 16;
  const lua_Integer f = luaL_checkinteger(L, 2);
  const lua_Integer e = luaL_checkinteger(L, 3);
  const lua_Integer t = luaL_checkinteger(L, 4);
  const bool otherTable = !lua_isnoneornil(L, 5);
  if (e < f || e - f < kSlice) {
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    return 1;
  }
  luaL_argcheck(L, f > 0 || e < LUA_MAXINTEGER + f, 3, "too many elements to move");
  const lua_Integer n = e - f + 1;
  luaL_argcheck(L, t <= LUA_MAXINTEGER - n + 1, 4, "destination wrap around");
  lua_settop(L, 5);
  const bool forward = t > e || t <= f || (otherTable && !lua_compare(L, 1, 5, LUA_OPEQ));
  for (lua_Integer done = 0; done < n; done += kSlice) {
    CheckTime(L);
    const lua_Integer count = n - done < kSlice ? n - done : kSlice;
    const lua_Integer from = forward ? f + done : e - done - count + 1;
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushvalue(L, 1);
    lua_pushinteger(L, from);
    lua_pushinteger(L, from + count - 1);
    lua_pushinteger(L, t + (from - f));
    if (otherTable) lua_pushvalue(L, 5);
    lua_call(L, otherTable ? 5 : 4, 0);
  }
  lua_pushvalue(L, otherTable ? 5 : 1);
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

void BoundTableLibrary(lua_State* L) { WrapField(L, "move", &BoundedMove); }

void BoundStringRep(lua_State* L) { WrapField(L, "rep", &BoundedRep); }

}  // namespace qs::lua_detail
