// The coroutine library's resume, wrap and close, answering exactly as Lua's own, but telling the
// run limit's watchdog (LuaRunWatch.h) which thread runs, so that a loop inside a coroutine, or in
// a to-be-closed variable's handler that closing a coroutine runs, is stopped like any other.
#include "script/LuaInternal.h"
#include "script/LuaRunWatch.h"

namespace qs::lua_detail {

namespace {

// co runs for the life of the scope; L, which resumed it, runs again after.
class RunningThread {
 public:
  RunningThread(lua_State* L, lua_State* co) : m_watch(*Info(L)->watch), m_back(L) { m_watch.SwitchTo(co); }
  ~RunningThread() { m_watch.SwitchTo(m_back); }
  RunningThread(const RunningThread&) = delete;
  RunningThread& operator=(const RunningThread&) = delete;

 private:
  RunWatch& m_watch;
  lua_State* m_back;
};

lua_State* CheckCoroutine(lua_State* L) {
  lua_State* co = lua_tothread(L, 1);
  luaL_argexpected(L, co, 1, "thread");
  return co;
}

// Moves narg arguments from L into co and resumes it: the count of results moved back to L, or
// -1 with the error on top of L.
int Resume(lua_State* L, lua_State* co, int narg) {
  if (!lua_checkstack(co, narg)) {
    lua_pushliteral(L, "too many arguments to resume");
    return -1;
  }
  lua_xmove(L, co, narg);
  int results = 0;
  int status;
  {
    RunningThread running(L, co);
    status = lua_resume(co, L, narg, &results);
  }
  if (status != LUA_OK && status != LUA_YIELD) {
    lua_xmove(co, L, 1);
    return -1;
  }
  if (!lua_checkstack(L, results + 1)) {
    lua_pop(co, results);
    lua_pushliteral(L, "too many results to resume");
    return -1;
  }
  lua_xmove(co, L, results);
  return results;
}

// Closes co's pending to-be-closed variables, whose handlers run on co.
int CloseThread(lua_State* L, lua_State* co) {
  RunningThread running(L, co);
#if LUA_VERSION_RELEASE_NUM >= 50406
  return lua_closethread(co, L);
#else
  return lua_resetthread(co);
#endif
}

// coroutine.resume(co, ...): true and what co yielded or returned, or false and its error.
int CoResume(lua_State* L) {
  lua_State* co = CheckCoroutine(L);
  const int results = Resume(L, co, lua_gettop(L) - 1);
  if (results < 0) {
    lua_pushboolean(L, 0);
    lua_insert(L, -2);
    return 2;
  }
  lua_pushboolean(L, 1);
  lua_insert(L, -(results + 1));
  return results + 1;
}

// The function coroutine.wrap gives: resumes its coroutine (the upvalue) and raises its errors,
// after closing it, with the caller's position before a string error as Lua does.
int CoWrapped(lua_State* L) {
  lua_State* co = lua_tothread(L, lua_upvalueindex(1));
  const int results = Resume(L, co, lua_gettop(L));
  if (results >= 0) return results;
  int status = lua_status(co);
  if (status != LUA_OK && status != LUA_YIELD) {
    status = CloseThread(L, co);
    lua_xmove(co, L, 1);
  }
  if (status != LUA_ERRMEM && lua_type(L, -1) == LUA_TSTRING) {
    luaL_where(L, 1);
    lua_insert(L, -2);
    lua_concat(L, 2);
  }
  return lua_error(L);
}

int CoWrap(lua_State* L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  lua_State* co = lua_newthread(L);
  lua_pushvalue(L, 1);
  lua_xmove(L, co, 1);
  lua_pushcclosure(L, &CoWrapped, 1);
  return 1;
}

// coroutine.close(co): a suspended or dead coroutine only; true, or false and the error a
// handler raised.
int CoClose(lua_State* L) {
  lua_State* co = CheckCoroutine(L);
  lua_Debug frame;
  if (co == L) return luaL_error(L, "cannot close a running coroutine");
  if (lua_status(co) == LUA_OK && lua_getstack(co, 0, &frame)) return luaL_error(L, "cannot close a normal coroutine");
  if (CloseThread(L, co) == LUA_OK) {
    lua_pushboolean(L, 1);
    return 1;
  }
  lua_pushboolean(L, 0);
  lua_xmove(co, L, 1);
  return 2;
}

}  // namespace

void TrackCoroutines(lua_State* L) {
  lua_pushcfunction(L, &CoResume);
  lua_setfield(L, -2, "resume");
  lua_pushcfunction(L, &CoWrap);
  lua_setfield(L, -2, "wrap");
  lua_pushcfunction(L, &CoClose);
  lua_setfield(L, -2, "close");
}

}  // namespace qs::lua_detail
