// Finalizers under the time limit. Lua calls a __gc with hooks off, so a looping finalizer could
// never be stopped, and its error would only become a warning. Here setmetatable keeps Lua from
// marking the table itself: a guard userdata, held by the table only through a weak-keyed
// registry table and holding the table back, is finalized in its place and calls the __gc that
// the table's metatable holds then, on a coroutine of its own (where hooks run) under the running
// budget. The order and the object passed are Lua's own.
#include "script/LuaInternal.h"
#include "script/LuaRunWatch.h"

namespace qs::lua_detail {

namespace {

const char kGuardsKey = 0;     // registry: table -> its guard, weak keys
const char kGuardMetaKey = 0;  // registry: the guards' metatable

// The guard's __gc: runs the guarded table's __gc of the moment, if any.
int RunFinalizer(lua_State* L) {
  if (lua_getiuservalue(L, 1, 1) != LUA_TTABLE) return 0;
  const int object = lua_gettop(L);
  if (!lua_getmetatable(L, object)) return 0;
  lua_pushliteral(L, "__gc");
  if (lua_rawget(L, -2) == LUA_TNIL) return 0;
  const int finalizer = lua_gettop(L);

  StateInfo* info = Info(L);
  const bool ownBudget = info->budget == StateInfo::Budget::None;
  if (ownBudget) OpenBudget(*info, StateInfo::Budget::Named, "__gc");
  lua_State* co = lua_newthread(L);
  lua_pushvalue(L, finalizer);
  lua_pushvalue(L, object);
  lua_xmove(L, co, 2);
  int results = 0;
  int status;
  info->watch->SwitchTo(co);
  status = lua_resume(co, L, 1, &results);
  info->watch->SwitchTo(L);
  if (ownBudget) CloseBudget(*info);
  // An overrun inside another call is that call's: it fails at its next instruction and says so.
  const bool callersOverrun = !ownBudget && !info->closing && info->overran;
  if (status != LUA_OK && status != LUA_YIELD && !callersOverrun && info->finalizer_error) {
    std::size_t length = 0;
    const char* text = lua_tolstring(co, -1, &length);
    const std::string message = text ? std::string(text, length) : std::string(kUnknownError);
    try {
      info->finalizer_error(message);
    } catch (const std::exception&) {  // a report that fails must not end the collection
    }
  }
  return 0;
}

// Lua's setmetatable, with the guard above for a table whose new metatable has a __gc.
int GuardedSetMetatable(lua_State* L) {
  const int type = lua_type(L, 2);
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_argexpected(L, type == LUA_TNIL || type == LUA_TTABLE, 2, "nil or table");
  if (luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL) return luaL_error(L, "cannot change a protected metatable");
  lua_settop(L, 2);
  luaL_checkstack(L, 8, nullptr);
  lua_pushliteral(L, "__gc");  // 3
  const bool hasGc = type == LUA_TTABLE && (lua_pushvalue(L, 3), lua_rawget(L, 2) != LUA_TNIL);  // 4
  if (!hasGc) {
    lua_settop(L, 2);
    lua_setmetatable(L, 1);
    return 1;
  }
  // Everything that allocates comes first, so a memory error leaves the table as it was.
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kGuardsKey);  // 5
  lua_pushvalue(L, 1);
  if (lua_rawget(L, 5) == LUA_TNIL) {
    lua_pop(L, 1);
    lua_newuserdatauv(L, 0, 1);
    lua_pushvalue(L, 1);
    lua_setiuservalue(L, -2, 1);
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kGuardMetaKey);
    lua_setmetatable(L, -2);
    lua_pushvalue(L, 1);
    lua_insert(L, -2);
    lua_rawset(L, 5);
  } else {
    lua_pop(L, 1);
  }
  // Without __gc for the moment of setting, Lua does not mark the table for its own finalizer.
  // Clearing and restoring an existing key allocates nothing, so no collection runs between.
  lua_pushvalue(L, 3);
  lua_pushnil(L);
  lua_rawset(L, 2);
  lua_pushvalue(L, 2);
  lua_setmetatable(L, 1);
  lua_pushvalue(L, 3);
  lua_pushvalue(L, 4);
  lua_rawset(L, 2);
  lua_settop(L, 1);
  return 1;
}

}  // namespace

void GuardFinalizers(lua_State* L) {
  lua_newtable(L);
  lua_createtable(L, 0, 1);
  lua_pushliteral(L, "k");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kGuardsKey);
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, &RunFinalizer);
  lua_setfield(L, -2, "__gc");
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kGuardMetaKey);
  lua_pushcfunction(L, &GuardedSetMetatable);
  lua_setglobal(L, "setmetatable");
}

}  // namespace qs::lua_detail
