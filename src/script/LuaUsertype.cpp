// The Lua side of usertypes: member lookup on instances, property writes, method calls with the
// object check, constructors and the type table.
#include "script/LuaUsertype.h"

#include "script/LuaInternal.h"

namespace qs::lua_detail {

namespace {

// The object of a member's call when it is a userdata with the member's type's metatable, else null.
// The block's first word holds that metatable's address (kValueOffset); a light userdata has no
// length, so no block too short to hold it is read.
inline void* SelfOf(lua_State* L, const BoundHeader* member) {
  auto* block = static_cast<char*>(lua_touserdata(L, 1));
  if (!block || lua_rawlen(L, 1) < kValueOffset) return nullptr;
  if (*reinterpret_cast<const void* const*>(block) != member->owner) return nullptr;
  return block + kValueOffset;
}

// Upvalues: the bound method, the type's metatable (which keeps the method's owner alive).
int CallMethod(lua_State* L) {
  auto* method = static_cast<BoundHeader*>(lua_touserdata(L, lua_upvalueindex(1)));
  void* self = SelfOf(L, method);
  if (!self) return luaL_error(L, "%s", kSelfNil);
  return InvokeBound(L, method, self);
}

// The read of a property whose getter IndexInstance found on top, in place of the key when
// keyOnTop. Out of line, so a method's look-up saves no registers.
[[gnu::noinline]] int ReadProperty(lua_State* L, bool keyOnTop) {
  auto* getter = static_cast<BoundHeader*>(lua_touserdata(L, -1));
  // The getter sees its call's values as they came: the key goes back in place of the getter.
  if (keyOnTop) {
    lua_pushvalue(L, 2);
    lua_rawget(L, lua_upvalueindex(1));
    lua_replace(L, 2);
  } else {
    lua_pop(L, 1);
  }
  void* self = SelfOf(L, getter);
  if (!self) return luaL_error(L, "%s", kSelfNil);
  const int results = InvokeBound(L, getter, self);
  if (results == 0) lua_pushnil(L);
  if (results > 1) lua_pop(L, results - 1);
  return 1;
}

// __index of instances (object, key). Upvalue: the type's index table, so a method costs one
// look-up with the key where Lua left it.
int IndexInstance(lua_State* L) {
  // Lua passes just (object, key); a call by hand may pass other counts, so it looks up a copy.
  const bool keyOnTop = lua_gettop(L) == 2;
  if (!keyOnTop) lua_pushvalue(L, 2);
  if (lua_rawget(L, lua_upvalueindex(1)) != LUA_TUSERDATA) return 1;  // a method, or nil
  return ReadProperty(L, keyOnTop);
}

// __newindex of instances (object, key, value). Upvalues: setters, getters.
int NewIndexInstance(lua_State* L) {
  lua_settop(L, 3);
  lua_pushvalue(L, 2);
  if (lua_rawget(L, lua_upvalueindex(1)) == LUA_TUSERDATA) {
    auto* setter = static_cast<BoundHeader*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    void* self = SelfOf(L, setter);
    if (!self) return luaL_error(L, "%s", kSelfNil);
    InvokeBound(L, setter, self);
    return 0;
  }
  lua_pop(L, 1);
  lua_pushvalue(L, 2);
  const bool readable = lua_rawget(L, lua_upvalueindex(2)) != LUA_TNIL;
  lua_pop(L, 1);
  return luaL_error(L, "%s", readable ? kReadOnly : kNoNewIndex);
}

// __gc of instances. Upvalue: a userdata holding the destructor.
int CollectValue(lua_State* L) {
  auto destroy = *static_cast<void (**)(void*)>(lua_touserdata(L, lua_upvalueindex(1)));
  if (auto* block = static_cast<char*>(lua_touserdata(L, 1))) destroy(block + kValueOffset);
  return 0;
}

// __call of the type table: the constructor sees only the call's own arguments.
int CallConstructor(lua_State* L) {
  lua_remove(L, 1);
  return InvokeBound(L, static_cast<BoundHeader*>(lua_touserdata(L, lua_upvalueindex(1))), nullptr);
}

int RefuseConstruction(lua_State* L) { return luaL_error(L, "%s", kNotConstructible); }

LuaRef NewTableRef(lua_State* L) {
  lua_newtable(L);
  return LuaRef::PopFromStack(L);
}

}  // namespace

UsertypeCore::UsertypeCore(lua_State* L, const void* metatableKey, const void* membersKey,
                           std::string_view name, void (*destroy)(void*))
    : m_L(L) {
  m_methods = NewTableRef(L);
  m_getters = NewTableRef(L);
  m_setters = NewTableRef(L);
  m_index = NewTableRef(L);
  m_type = NewTableRef(L);

  lua_newtable(L);
  const int mt = lua_gettop(L);
  lua_pushlstring(L, name.data(), name.size());
  lua_setfield(L, mt, "__name");
  m_index.PushTo(L);
  lua_pushcclosure(L, &IndexInstance, 1);
  lua_setfield(L, mt, "__index");
  m_setters.PushTo(L);
  m_getters.PushTo(L);
  lua_pushcclosure(L, &NewIndexInstance, 2);
  lua_setfield(L, mt, "__newindex");
  if (destroy) {
    *static_cast<void (**)(void*)>(lua_newuserdatauv(L, sizeof(destroy), 0)) = destroy;
    lua_pushcclosure(L, &CollectValue, 1);
    lua_setfield(L, mt, "__gc");
  }
  lua_pushvalue(L, mt);
  lua_rawsetp(L, LUA_REGISTRYINDEX, metatableKey);
  m_metatable = LuaRef::PopFromStack(L);

  // The type table reaches the methods (Type.method(object, ...)).
  m_type.PushTo(L);
  lua_createtable(L, 0, 2);
  m_methods.PushTo(L);
  lua_setfield(L, -2, "__index");
  lua_setmetatable(L, -2);
  lua_pop(L, 1);

  lua_createtable(L, 0, 6);
  m_methods.PushTo(L);
  lua_setfield(L, -2, "methods");
  m_index.PushTo(L);
  lua_setfield(L, -2, "index");
  m_getters.PushTo(L);
  lua_setfield(L, -2, "getters");
  m_setters.PushTo(L);
  lua_setfield(L, -2, "setters");
  m_type.PushTo(L);
  lua_setfield(L, -2, "type");
  lua_rawsetp(L, LUA_REGISTRYINDEX, membersKey);

  lua_pushglobaltable(L);
  lua_pushlstring(L, name.data(), name.size());
  m_type.PushTo(L);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

UsertypeCore::UsertypeCore(lua_State* L, const void* metatableKey, const void* membersKey) : m_L(L) {
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, membersKey) != LUA_TTABLE) {
    lua_pop(L, 1);
    return;
  }
  LuaRef members = LuaRef::PopFromStack(L);
  m_methods = members.RawGet("methods");
  m_getters = members.RawGet("getters");
  m_setters = members.RawGet("setters");
  m_index = members.RawGet("index");
  m_type = members.RawGet("type");
  lua_rawgetp(L, LUA_REGISTRYINDEX, metatableKey);
  m_metatable = LuaRef::PopFromStack(L);
}

namespace {

// Pops the top value into table[name].
void PopInto(lua_State* L, const LuaRef& table, std::string_view name) {
  table.PushTo(L);
  lua_pushlstring(L, name.data(), name.size());
  lua_pushvalue(L, -3);
  lua_rawset(L, -3);
  lua_pop(L, 2);
}

}  // namespace

void UsertypeCore::AddMethod(std::string_view name) {
  m_metatable.PushTo(m_L);
  static_cast<BoundHeader*>(lua_touserdata(m_L, -2))->owner = lua_topointer(m_L, -1);
  lua_pushcclosure(m_L, &CallMethod, 2);
  lua_pushvalue(m_L, -1);
  PopInto(m_L, m_index, name);
  PopInto(m_L, m_methods, name);
}

// Marks the bound property accessor on top as a member of this type.
void UsertypeCore::OwnTop() const {
  m_metatable.PushTo(m_L);
  static_cast<BoundHeader*>(lua_touserdata(m_L, -2))->owner = lua_topointer(m_L, -1);
  lua_pop(m_L, 1);
}

void UsertypeCore::AddGetter(std::string_view name) {
  OwnTop();
  // A method of the same name hides the property from reads, as the method is looked up first.
  // Otherwise the index table gets index[name] = getter and index[getter] = name.
  m_index.PushTo(m_L);
  lua_pushlstring(m_L, name.data(), name.size());
  if (lua_rawget(m_L, -2) != LUA_TFUNCTION) {
    lua_pushlstring(m_L, name.data(), name.size());
    lua_pushvalue(m_L, -4);
    lua_rawset(m_L, -4);
    lua_pushvalue(m_L, -3);
    lua_pushlstring(m_L, name.data(), name.size());
    lua_rawset(m_L, -4);
  }
  lua_pop(m_L, 2);
  PopInto(m_L, m_getters, name);
}

void UsertypeCore::AddSetter(std::string_view name) {
  OwnTop();
  PopInto(m_L, m_setters, name);
}

void UsertypeCore::AddMeta(std::string_view name) {
  PushFunctionFromBound(m_L);
  PopInto(m_L, m_metatable, name);
}

void UsertypeCore::AddStatic(std::string_view name) {
  PushFunctionFromBound(m_L);
  PopInto(m_L, m_type, name);
}

void UsertypeCore::AddConstructor() {
  lua_pushcclosure(m_L, &CallConstructor, 1);
  m_type.PushTo(m_L);
  lua_getmetatable(m_L, -1);
  lua_pushvalue(m_L, -3);
  lua_setfield(m_L, -2, "__call");
  lua_pop(m_L, 3);
}

void UsertypeCore::AddNoConstructor() {
  lua_pushcfunction(m_L, &RefuseConstruction);
  PopInto(m_L, m_type, "new");
}

}  // namespace qs::lua_detail
