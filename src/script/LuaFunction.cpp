// Protected calls of Lua functions from C++, and the trampoline through which Lua calls C++.
#include "script/LuaFunction.h"

#include "script/LuaInternal.h"

#include <exception>
#include <string>

namespace qs {

namespace lua_detail {

namespace {

// Only this variable's address matters, as a registry key that no other code can collide with; its
// value is never read.
const char kBoundMetatableKey = 0;

// The __gc of each bound userdata. A null destroy means there is nothing to run: the callable is
// trivially destructible or was never constructed. Clearing it after use keeps a second call from
// destroying the callable twice.
int CollectBound(lua_State* L) {
  auto* header = static_cast<BoundHeader*>(lua_touserdata(L, 1));
  if (header && header->destroy) {
    header->destroy(header->Callable());
    header->destroy = nullptr;
  }
  return 0;
}

int CallFunction(lua_State* L) {
  return InvokeBound(L, static_cast<BoundHeader*>(lua_touserdata(L, lua_upvalueindex(1))), nullptr);
}

}  // namespace

BoundHeader* NewBound(lua_State* L, Invoke invoke, std::size_t size) {
  // The 24 matches the offset in Callable(), so both must change together; a 16-byte callable
  // takes a 40-byte block.
  auto* header = static_cast<BoundHeader*>(lua_newuserdatauv(L, 24 + size, 0));
  header->invoke = invoke;
  // The metatable is attached before the caller constructs the callable, so if that constructor
  // throws, __gc must find null here rather than destroy raw bytes.
  header->destroy = nullptr;
  header->owner = nullptr;
  // The shared metatable is built on first use in a state, then found in the registry.
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kBoundMetatableKey) != LUA_TTABLE) {
    lua_pop(L, 1);
    lua_createtable(L, 0, 2);
    lua_pushcfunction(L, &CollectBound);
    lua_setfield(L, -2, "__gc");
    lua_pushliteral(L, "bound function");
    lua_setfield(L, -2, "__name");
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kBoundMetatableKey);
  }
  lua_setmetatable(L, -2);
  return header;
}

void PushFunctionFromBound(lua_State* L) { lua_pushcclosure(L, &CallFunction, 1); }

}  // namespace lua_detail

namespace {

// Expects the optional handler, the function and count arguments above base. The handler stays
// below the results: with base 3 it sits at 4 and results start at 5, without it they start at 4.
LuaResult CallPushed(lua_State* L, int base, bool withHandler, int count) {
  LuaResult result;
  const int status = lua_pcall(L, count, LUA_MULTRET, withHandler ? base + 1 : 0);
  const int firstResult = base + (withHandler ? 2 : 1);
  if (status == LUA_OK) {
    result.ok = true;
    for (int i = firstResult; i <= lua_gettop(L); ++i) result.values.push_back(LuaRef::FromStack(L, i));
  } else {
    std::size_t length = 0;
    const int type = lua_type(L, -1);
    // Other error values, such as tables, leave the error text empty.
    const char* text = type == LUA_TSTRING || type == LUA_TNUMBER ? lua_tolstring(L, -1, &length) : nullptr;
    if (text) result.error.assign(text, length);
  }
  lua_settop(L, base);
  return result;
}

}  // namespace

LuaResult LuaFunction::CallWith(const lua_detail::PushItem* args, int count) const {
  LuaResult failed;
  if (m_function.Empty()) {
    failed.error = "attempt to call a nil value";
    return failed;
  }
  // Inside a coroutine's bound call this is the coroutine's thread, not the main one.
  lua_State* L = lua_detail::Current(m_function.State());
  lua_detail::LooseBudget loose(L);
  const int base = lua_gettop(L);
  try {
    // Two extra slots, for the handler and the function.
    if (!lua_checkstack(L, count + 2)) {
      failed.error = "stack overflow";
      return failed;
    }
    const bool withHandler = !m_handler.IsNil();
    if (withHandler) m_handler.PushTo(L);
    m_function.PushTo(L);
    for (int i = 0; i < count; ++i) args[i].push(L, args[i].value);
    return CallPushed(L, base, withHandler, count);
  } catch (const LuaError& e) {  // pushing an argument failed outside any protected call
    failed.error = e.what();
    return failed;
  }
}

LuaResult LuaFunction::CallWithRefs(const std::vector<LuaRef>& args) const {
  std::vector<lua_detail::PushItem> items;
  items.reserve(args.size());
  for (const LuaRef& arg : args) items.push_back(lua_detail::MakePushItem(arg));
  return CallWith(items.data(), static_cast<int>(items.size()));
}

}  // namespace qs
