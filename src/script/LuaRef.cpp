// Registry references: taking, copying and releasing them, and the host-side reads and writes.
#include "script/LuaRef.h"

#include "script/LuaInternal.h"

#include <exception>
#include <string>
#include <utility>

namespace qs {

using lua_detail::Current;
using lua_detail::HostGuard;

namespace {

// Keeps the stack balanced around one operation on a reference. While a Lua error unwinds the
// operation, the error value sits on top of the stack and must stay there for the protected call
// that catches it, so nothing is popped then.
class StackRestore {
 public:
  // Stores the number of exceptions in flight rather than a flag, so an object created while
  // another exception is already unwinding still restores the stack.
  explicit StackRestore(lua_State* L) : m_L(L), m_top(lua_gettop(L)), m_unwinding(std::uncaught_exceptions()) {}
  ~StackRestore() {
    if (std::uncaught_exceptions() == m_unwinding && lua_gettop(m_L) > m_top) lua_settop(m_L, m_top);
  }

 private:
  lua_State* m_L;
  int m_top;
  int m_unwinding;
};

// Whether reading or writing the referenced value may run Lua code: anything but a table without
// a metatable may reach a metamethod.
bool MayRunLua(lua_State* L, int ref) {
  const bool table = lua_rawgeti(L, LUA_REGISTRYINDEX, ref) == LUA_TTABLE;
  const bool meta = table && lua_getmetatable(L, -1);
  // lua_getmetatable pushes something only when there is a metatable, so the number of values to
  // pop varies.
  lua_pop(L, meta ? 2 : 1);
  return !table || meta;
}

}  // namespace

// Works on a copy, so the value at index stays where it is.
LuaRef LuaRef::FromStack(lua_State* L, int index) {
  lua_pushvalue(L, index);
  return PopFromStack(L);
}

LuaRef LuaRef::PopFromStack(lua_State* L) {
  // luaL_ref raises "not enough memory" when the registry can't grow; the reference holds nothing
  // until it has succeeded, so unwinding never releases (and allocates) for it.
  const int taken = luaL_ref(L, LUA_REGISTRYINDEX);  // LUA_REFNIL for nil: no registry slot
  LuaRef ref;
  ref.m_ref = taken;
  // Stores the main thread rather than L, which may be a coroutine that is collected before the
  // reference goes away.
  ref.m_state = lua_detail::Info(L)->main;
  return ref;
}

// Each copy takes its own registry slot, so releasing one leaves the others valid. A reference to
// nil works too: its lookup gives nil, and luaL_ref answers LUA_REFNIL again.
LuaRef::LuaRef(const LuaRef& other) {
  if (!other.m_state) return;
  lua_State* L = Current(other.m_state);
  lua_rawgeti(L, LUA_REGISTRYINDEX, other.m_ref);
  m_ref = luaL_ref(L, LUA_REGISTRYINDEX);
  m_state = other.m_state;
}

// A null m_state alone marks a reference as empty; the number left in the source's m_ref no longer
// counts.
LuaRef::LuaRef(LuaRef&& other) noexcept : m_state(std::exchange(other.m_state, nullptr)), m_ref(other.m_ref) {}

LuaRef& LuaRef::operator=(const LuaRef& other) {
  if (this != &other) {
    // The copy is made first, so if taking the new slot fails, this reference keeps its old value.
    LuaRef copy(other);
    *this = std::move(copy);
  }
  return *this;
}

LuaRef& LuaRef::operator=(LuaRef&& other) noexcept {
  if (this != &other) {
    // The old slot is released before the new one is taken over; otherwise it would stay occupied
    // in the registry.
    Reset();
    m_state = std::exchange(other.m_state, nullptr);
    m_ref = other.m_ref;
  }
  return *this;
}

LuaRef::~LuaRef() { Reset(); }

namespace {
// Kept per thread, so marking a state as dead on one thread doesn't affect releases on another.
thread_local lua_State* t_deadState = nullptr;
}  // namespace

// Remembers the previous mark, so that nested scopes put it back in reverse order.
LuaRef::DeadState::DeadState(lua_State* main) : m_previous(std::exchange(t_deadState, main)) {}

LuaRef::DeadState::~DeadState() { t_deadState = m_previous; }

void LuaRef::Reset() {
  if (!m_state) return;
  // While a DeadState for this main thread is in scope, the reference only forgets its slot and
  // makes no call into Lua.
  if (m_state == t_deadState) {
    m_state = nullptr;
    return;
  }
  luaL_unref(Current(m_state), LUA_REGISTRYINDEX, m_ref);
  m_state = nullptr;
}

// Pushes exactly one value in either case. L must belong to the same Lua state as the reference,
// since the slot number means something only in that registry.
void LuaRef::PushTo(lua_State* L) const {
  if (m_state) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, m_ref);
  } else {
    lua_pushnil(L);
  }
}

LuaType LuaRef::Type() const {
  if (!m_state) return LuaType::Nil;
  lua_State* L = Current(m_state);
  const int type = lua_rawgeti(L, LUA_REGISTRYINDEX, m_ref);
  lua_pop(L, 1);
  return static_cast<LuaType>(type);
}

// The type is checked first, so a string such as "10" isn't converted and gives no value.
std::optional<double> LuaRef::ToNumber() const {
  if (!m_state) return std::nullopt;
  lua_State* L = Current(m_state);
  StackRestore restore(L);
  if (lua_rawgeti(L, LUA_REGISTRYINDEX, m_ref) != LUA_TNUMBER) return std::nullopt;
  return lua_tonumber(L, -1);
}

std::optional<long long> LuaRef::ToInteger() const {
  if (!m_state) return std::nullopt;
  lua_State* L = Current(m_state);
  StackRestore restore(L);
  lua_rawgeti(L, LUA_REGISTRYINDEX, m_ref);
  // Tests how the number is stored: 3 passes, while the float 3.0 gives no value.
  if (!lua_isinteger(L, -1)) return std::nullopt;
  return lua_tointeger(L, -1);
}

std::optional<std::string> LuaRef::ToString() const {
  if (!m_state) return std::nullopt;
  lua_State* L = Current(m_state);
  StackRestore restore(L);
  // Numbers are refused here, though lua_tolstring would convert them. The explicit length below
  // keeps zero bytes inside the string.
  if (lua_rawgeti(L, LUA_REGISTRYINDEX, m_ref) != LUA_TSTRING) return std::nullopt;
  std::size_t length = 0;
  const char* text = lua_tolstring(L, -1, &length);
  return std::string(text, length);
}

std::optional<bool> LuaRef::ToBool() const {
  if (!m_state) return std::nullopt;
  lua_State* L = Current(m_state);
  StackRestore restore(L);
  if (lua_rawgeti(L, LUA_REGISTRYINDEX, m_ref) != LUA_TBOOLEAN) return std::nullopt;
  return lua_toboolean(L, -1) != 0;
}

// Follows Lua's rule: only nil and false count as false, so 0 and the empty string are true.
bool LuaRef::Truthy() const {
  if (!m_state) return false;
  lua_State* L = Current(m_state);
  lua_rawgeti(L, LUA_REGISTRYINDEX, m_ref);
  const bool truthy = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  return truthy;
}

// The memory belongs to Lua, so the pointer must not be used once nothing keeps the userdata
// alive.
void* LuaRef::UserdataOf(const void* key) const {
  if (!m_state) return nullptr;
  lua_State* L = Current(m_state);
  lua_rawgeti(L, LUA_REGISTRYINDEX, m_ref);
  void* memory = lua_detail::ToUserdata(L, -1, key);
  lua_pop(L, 1);
  return memory;
}

// Honours __index, and MayRunLua tells HostGuard beforehand whether that could happen.
// PopFromStack takes the result off before StackRestore drops the table beneath it.
LuaRef LuaRef::Get(std::string_view key) const {
  if (!m_state) return {};
  lua_State* L = Current(m_state);
  return HostGuard(L, MayRunLua(L, m_ref), [&] {
    StackRestore restore(L);
    lua_rawgeti(L, LUA_REGISTRYINDEX, m_ref);
    lua_pushlstring(L, key.data(), key.size());
    lua_gettable(L, -2);
    return PopFromStack(L);
  }, LuaRef());
}

LuaRef LuaRef::Get(long long key) const {
  if (!m_state) return {};
  lua_State* L = Current(m_state);
  return HostGuard(L, MayRunLua(L, m_ref), [&] {
    StackRestore restore(L);
    lua_rawgeti(L, LUA_REGISTRYINDEX, m_ref);
    lua_geti(L, -1, static_cast<lua_Integer>(key));
    return PopFromStack(L);
  }, LuaRef());
}

// Bypasses metamethods, so anything but a table gives an empty reference instead of an error.
LuaRef LuaRef::RawGet(std::string_view key) const {
  if (!m_state) return {};
  lua_State* L = Current(m_state);
  StackRestore restore(L);
  if (lua_rawgeti(L, LUA_REGISTRYINDEX, m_ref) != LUA_TTABLE) return {};
  lua_pushlstring(L, key.data(), key.size());
  lua_rawget(L, -2);
  return PopFromStack(L);
}

LuaRef LuaRef::RawGet(long long key) const {
  if (!m_state) return {};
  lua_State* L = Current(m_state);
  StackRestore restore(L);
  if (lua_rawgeti(L, LUA_REGISTRYINDEX, m_ref) != LUA_TTABLE) return {};
  lua_rawgeti(L, -1, static_cast<lua_Integer>(key));
  return PopFromStack(L);
}

// A raw write needs a real table and returns false for anything else. An ordinary write goes
// through lua_settable, which may call __newindex or raise an error.
bool LuaRef::SetField(std::string_view key, lua_detail::PushItem value, bool raw) const {
  if (!m_state) return false;
  lua_State* L = Current(m_state);
  return HostGuard(L, !raw && MayRunLua(L, m_ref), [&] {
    StackRestore restore(L);
    const int type = lua_rawgeti(L, LUA_REGISTRYINDEX, m_ref);
    if (raw && type != LUA_TTABLE) return false;
    lua_pushlstring(L, key.data(), key.size());
    // push must leave exactly one value, because the calls below expect the table at -3, under the
    // key and the value.
    value.push(L, value.value);
    if (raw) {
      lua_rawset(L, -3);
    } else {
      lua_settable(L, -3);
    }
    return true;
  }, false);
}

bool LuaRef::SetIndex(long long key, lua_detail::PushItem value) const {
  if (!m_state) return false;
  lua_State* L = Current(m_state);
  // No Lua code can run through the write itself, because lua_rawseti ignores metamethods; hence
  // the fixed false.
  return HostGuard(L, false, [&] {
    StackRestore restore(L);
    if (lua_rawgeti(L, LUA_REGISTRYINDEX, m_ref) != LUA_TTABLE) return false;
    value.push(L, value.value);
    lua_rawseti(L, -2, static_cast<lua_Integer>(key));
    return true;
  }, false);
}

long long LuaRef::Length() const {
  if (!m_state) return 0;
  lua_State* L = Current(m_state);
  return HostGuard(L, MayRunLua(L, m_ref), [&] {
    StackRestore restore(L);
    lua_rawgeti(L, LUA_REGISTRYINDEX, m_ref);
    // Honours __len, which may return anything; a result that can't be converted to an integer
    // counts as 0.
    lua_len(L, -1);
    int isInteger = 0;
    const lua_Integer length = lua_tointegerx(L, -1, &isInteger);
    return isInteger ? static_cast<long long>(length) : 0LL;
  }, 0LL);
}

namespace {

// Points at objects of the ForEach call, which outlive the protected call that reads them.
struct Traversal {
  const LuaRef* table;
  const std::function<bool(const LuaRef&, const LuaRef&)>* visit;
};

// The traversal runs inside its own protected call: the visitor may touch the state again, and an
// error there must not reach the panic handler while this traversal holds stack slots.
int TraverseProtected(lua_State* L) {
  const auto* traversal = static_cast<const Traversal*>(lua_touserdata(L, 1));
  // Clears the argument so that the table lands at index 1, where the loop below expects it.
  lua_settop(L, 0);
  std::string message;
  {
    lua_detail::CurrentThreadScope scope(L);
    try {
      traversal->table->PushTo(L);
      if (lua_type(L, 1) != LUA_TTABLE) return 0;
      lua_pushnil(L);
      while (lua_next(L, 1) != 0) {
        // Popping the value leaves the key on top, where the next lua_next needs it; that is why
        // the key is only copied. The visitor may change or clear existing fields, but adding new
        // ones during the traversal breaks lua_next.
        LuaRef value = LuaRef::PopFromStack(L);
        LuaRef key = LuaRef::FromStack(L, -1);
        if (!(*traversal->visit)(key, value)) return 0;
      }
      return 0;
    } catch (const std::exception& e) {
      // Only the text is kept here; the Lua error is raised below, once the handler and the scope
      // have been left.
      message = e.what();
    }
  }
  lua_pushlstring(L, message.data(), message.size());
  return lua_error(L);
}

}  // namespace

// Also returns true for an empty reference, for a value that isn't a table and when the visitor
// stops early. False means that an error ended the traversal outside any script.
bool LuaRef::ForEach(const std::function<bool(const LuaRef&, const LuaRef&)>& visit) const {
  if (!m_state) return true;
  lua_State* L = Current(m_state);
  // Read before the call, because it decides where an error goes: on to the running script, or
  // dropped with false as the result.
  const bool insideLua = lua_detail::Info(L)->depth > 0;
  Traversal traversal{this, &visit};
  lua_pushcfunction(L, &TraverseProtected);
  lua_pushlightuserdata(L, &traversal);
  if (lua_pcall(L, 1, 0, 0) == LUA_OK) return true;
  if (insideLua) lua_error(L);  // the error goes on to the calling script
  lua_pop(L, 1);
  return false;
}

LuaRef LuaRef::Metatable() const {
  if (!m_state) return {};
  lua_State* L = Current(m_state);
  StackRestore restore(L);
  lua_rawgeti(L, LUA_REGISTRYINDEX, m_ref);
  // Pushes nothing when there is no metatable. It reads the real one, whatever a __metatable field
  // says.
  if (!lua_getmetatable(L, -1)) return {};
  return PopFromStack(L);
}

bool LuaRef::RawEquals(const LuaRef& other) const {
  // If either side has no state there is nothing to look up, and the two are equal only when both
  // are empty.
  if (!m_state || !other.m_state) return Empty() && other.Empty();
  lua_State* L = Current(m_state);
  lua_rawgeti(L, LUA_REGISTRYINDEX, m_ref);
  lua_rawgeti(L, LUA_REGISTRYINDEX, other.m_ref);
  const bool same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return same;
}

const void* LuaRef::Identity() const {
  if (!m_state) return nullptr;
  lua_State* L = Current(m_state);
  lua_rawgeti(L, LUA_REGISTRYINDEX, m_ref);
  // Strings give null because two equal long strings can be separate objects, so an address would
  // not identify the value. Numbers, booleans and nil have no address and give null as well.
  const void* address = lua_type(L, -1) == LUA_TSTRING ? nullptr : lua_topointer(L, -1);
  lua_pop(L, 1);
  return address;
}

}  // namespace qs
