// Making and closing a state, its allocator, panic and message handlers, the library choice, chunk
// loading and protected host blocks.
#include "script/LuaState.h"

#include "script/LuaInternal.h"
#include "script/LuaRunWatch.h"

#include <cstdlib>
#include <exception>
#include <string>

namespace qs {

namespace {

using lua_detail::kUnknownError;

// Called for an error outside every protected call: Lua has already reset the thread, so throwing
// carries the message to the host instead of letting Lua end the process.
int Panic(lua_State* L) {
  std::size_t length = 0;
  const char* text = lua_tolstring(L, -1, &length);
  std::string message = text ? std::string(text, length) : "An unexpected error occurred and panic has been invoked";
  lua_settop(L, 0);
  throw LuaError(message);
}

int DefaultTraceback(lua_State* L) {
  const char* message = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : kUnknownError;
  luaL_traceback(L, L, message, 1);
  return 1;
}

// load(chunk [, chunkname [, mode [, env]]]) with the mode always "t". Upvalue: Lua's load.
int TextOnlyLoad(lua_State* L) {
  if (lua_gettop(L) < 3) lua_settop(L, 3);
  lua_pushliteral(L, "t");
  lua_replace(L, 3);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

void WrapGlobal(lua_State* L, const char* name, lua_CFunction wrapper) {
  lua_getglobal(L, name);
  lua_pushcclosure(L, wrapper, 1);
  lua_setglobal(L, name);
}

void OpenTimeOnlyOs(lua_State* L) {
  luaL_requiref(L, LUA_OSLIBNAME, luaopen_os, 0);
  lua_createtable(L, 0, 4);
  for (const char* name : {"clock", "date", "time", "difftime"}) {
    lua_getfield(L, -2, name);
    lua_setfield(L, -2, name);
  }
  lua_setglobal(L, LUA_OSLIBNAME);
  lua_pop(L, 1);
}

// Runs a host block. Upvalues: none; arguments: the thunk and its context as light userdata.
struct HostBlock {
  void (*thunk)(void*);
  void* context;
};

int RunHostBlock(lua_State* L) {
  auto* block = static_cast<HostBlock*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  std::string message;
  {
    lua_detail::CurrentThreadScope scope(L);
    try {
      block->thunk(block->context);
      return 0;
    } catch (const std::exception& e) {
      message = e.what();
    }
  }
  lua_pushlstring(L, message.data(), message.size());
  return lua_error(L);
}

}  // namespace

void* lua_detail::Allocate(void* ud, void* ptr, std::size_t oldSize, std::size_t newSize) {
  auto* info = static_cast<StateInfo*>(ud);
  const std::size_t held = ptr ? oldSize : 0;  // for a new block oldSize tells the object's kind
  if (newSize == 0) {
    std::free(ptr);
    info->bytes -= held;
    return nullptr;
  }
  // Lua counts on a shrink never failing, so only growth meets the cap.
  if (newSize > held && info->byte_limit != 0 && info->bytes - held + newSize > info->byte_limit) return nullptr;
  void* block = std::realloc(ptr, newSize);
  if (!block) return nullptr;
  info->bytes = info->bytes - held + newSize;
  return block;
}

LuaState::LuaState() {
  auto* info = new lua_detail::StateInfo{};
  m_L = lua_newstate(&lua_detail::Allocate, info);
  if (!m_L) {
    delete info;
    return;
  }
  info->main = info->current = m_L;
  info->watch = new lua_detail::RunWatch(*info, m_L);
  lua_atpanic(m_L, &Panic);
  lua_setwarnf(m_L, nullptr, nullptr);  // warnings stay off, as luaL_newstate leaves them
  lua_detail::InfoSlot(m_L) = info;
  lua_pushcfunction(m_L, &DefaultTraceback);
  lua_pushvalue(m_L, -1);
  lua_rawsetp(m_L, LUA_REGISTRYINDEX, &lua_detail::kDefaultHandlerKey);
  m_handler = LuaRef::PopFromStack(m_L);
}

LuaState::~LuaState() { Close(); }

void LuaState::Close() {
  if (!m_L) return;
  m_handler.Reset();
  lua_detail::StateInfo* info = lua_detail::Info(m_L);
  // The finalizers closing runs are one call under the time limit, so a state with a thousand
  // looping finalizers still closes within one limit.
  const bool ownBudget = info->budget == lua_detail::StateInfo::Budget::None;
  if (ownBudget) lua_detail::OpenBudget(*info, lua_detail::StateInfo::Budget::Named, "__gc");
  info->closing = true;
  info->watch->BeginClose();
  lua_close(m_L);  // finalizers, the hook and the allocator still reach the info, so it goes last
  info->watch->Stop();
  m_L = nullptr;
  delete info->watch;
  delete info;
}

void LuaState::SetFinalizerErrorSink(std::function<void(const std::string&)> sink) {
  lua_detail::Info(m_L)->finalizer_error = std::move(sink);
}

void LuaState::OpenLibraries(std::initializer_list<LuaLib> libraries) {
  for (LuaLib library : libraries) {
    switch (library) {
      case LuaLib::Base:
        luaL_requiref(m_L, LUA_GNAME, luaopen_base, 1);
        WrapGlobal(m_L, "load", &TextOnlyLoad);
        lua_detail::GuardFinalizers(m_L);
        lua_detail::GuardXpcall(m_L);
        // They read and run any file the process can reach; code that may load files has its
        // own confined loader (the script host's require).
        lua_pushnil(m_L);
        lua_setglobal(m_L, "loadfile");
        lua_pushnil(m_L);
        lua_setglobal(m_L, "dofile");
        break;
      case LuaLib::Math: luaL_requiref(m_L, LUA_MATHLIBNAME, luaopen_math, 1); break;
      case LuaLib::String:
        luaL_requiref(m_L, LUA_STRLIBNAME, luaopen_string, 1);
        lua_detail::BoundStringLibrary(m_L);
        break;
      case LuaLib::Table:
        luaL_requiref(m_L, LUA_TABLIBNAME, luaopen_table, 1);
        lua_detail::BoundTableLibrary(m_L);
        break;
      case LuaLib::Coroutine:
        luaL_requiref(m_L, LUA_COLIBNAME, luaopen_coroutine, 1);
        lua_detail::TrackCoroutines(m_L);
        break;
      case LuaLib::Os: luaL_requiref(m_L, LUA_OSLIBNAME, luaopen_os, 1); break;
      case LuaLib::OsTime: OpenTimeOnlyOs(m_L); continue;
      case LuaLib::Utf8: luaL_requiref(m_L, LUA_UTF8LIBNAME, luaopen_utf8, 1); break;
    }
    lua_pop(m_L, 1);
  }
}

LuaRef LuaState::Globals() const {
  lua_pushglobaltable(m_L);
  return LuaRef::PopFromStack(m_L);
}

LuaRef LuaState::NewTable() const {
  lua_newtable(m_L);
  return LuaRef::PopFromStack(m_L);
}

LuaRef LuaState::NewEnvironment() const {
  lua_newtable(m_L);
  lua_createtable(m_L, 0, 1);
  lua_pushglobaltable(m_L);
  lua_setfield(m_L, -2, "__index");
  lua_setmetatable(m_L, -2);
  return LuaRef::PopFromStack(m_L);
}

LuaResult LuaState::Load(std::string_view text, std::string_view chunkName, const LuaRef& env,
                         const char* mode) const {
  lua_State* L = lua_detail::Current(m_L);
  LuaResult result;
  const std::string name(chunkName);
  if (luaL_loadbufferx(L, text.data(), text.size(), name.c_str(), mode) != LUA_OK) {
    std::size_t length = 0;
    const char* message = lua_tolstring(L, -1, &length);
    if (message) result.error.assign(message, length);
    lua_pop(L, 1);
    return result;
  }
  if (!env.Empty()) {
    env.PushTo(L);
    if (!lua_setupvalue(L, -2, 1)) lua_pop(L, 1);  // a main chunk's first upvalue is _ENV
  }
  result.ok = true;
  result.values.push_back(LuaRef::PopFromStack(L));
  return result;
}

LuaFunction LuaState::LoadFunction(std::string_view text, std::string_view chunkName, const LuaRef& env,
                                   std::string* error) const {
  LuaResult loaded = Load(text, chunkName, env);
  if (!loaded.ok) {
    if (error) *error = loaded.error;
    return {};
  }
  return LuaFunction(loaded.First(), m_handler);
}

LuaResult LuaState::Run(std::string_view text, std::string_view chunkName, const LuaRef& env) const {
  LuaResult loaded = Load(text, chunkName, env);
  if (!loaded.ok) return loaded;
  return LuaFunction(loaded.First(), m_handler).Call();
}

void LuaState::SetMemoryLimit(std::size_t bytes) { lua_detail::Info(m_L)->byte_limit = bytes; }

std::size_t LuaState::MemoryInUse() const { return lua_detail::Info(m_L)->bytes; }

void LuaState::CollectGarbage() const { lua_gc(lua_detail::Current(m_L), LUA_GCCOLLECT); }

bool LuaState::RunProtected(void (*thunk)(void*), void* context, std::string* error) const {
  return lua_detail::RunProtectedOn(lua_detail::Current(m_L), thunk, context, error);
}

bool lua_detail::RunProtectedOn(lua_State* L, void (*thunk)(void*), void* context, std::string* error) {
  LooseBudget loose(L);
  HostBlock block{thunk, context};
  lua_pushcfunction(L, &RunHostBlock);
  lua_pushlightuserdata(L, &block);
  if (lua_pcall(L, 1, 0, 0) == LUA_OK) return true;
  if (error) {
    std::size_t length = 0;
    const char* message = lua_tolstring(L, -1, &length);
    *error = message ? std::string(message, length) : std::string();
  }
  lua_pop(L, 1);
  return false;
}

}  // namespace qs
