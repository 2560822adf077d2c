// The coroutine library of a state answers exactly as the bare library's: values through resume,
// yield and wrap, errors with their positions, closing with to-be-closed variables, and the
// refusals, each chunk run in both and the answers compared.
#include "LuaTestState.h"

#include <cstdlib>
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

namespace qs::test {
namespace {

// Eight mebibytes: ample for the other code in a chunk, but far too little for the hundred million
// tables that the memory case tries to build.
constexpr std::size_t kCap = 8u * 1024u * 1024u;

// A bare library state's allocator, capped like the layer's.
struct CappedHeap {
  // Sum of the sizes of the blocks Lua holds at present.
  std::size_t bytes = 0;
  // Upper bound for that sum; 0 means no bound.
  std::size_t cap = 0;
};

// Follows Lua's allocator contract: one function allocates, resizes and frees, and a null result
// for a non-zero size means out of memory, upon which Lua collects garbage and tries again before
// it raises the error.
void* CappedAllocate(void* ud, void* ptr, std::size_t oldSize, std::size_t newSize) {
  auto* heap = static_cast<CappedHeap*>(ud);
  // For a new block Lua passes the kind of object in oldSize, not a size, so it must not enter the
  // sum.
  const std::size_t held = ptr ? oldSize : 0;
  if (newSize == 0) {
    std::free(ptr);
    heap->bytes -= held;
    return nullptr;
  }
  // Only growth can be refused. The old block is taken off before the new size is added: with 100
  // bytes in use, growing a block from 40 to 60 gives 120, which a cap of 110 turns down.
  if (heap->cap != 0 && newSize > held && heap->bytes - held + newSize > heap->cap) return nullptr;
  void* block = std::realloc(ptr, newSize);
  // Counted only on success, since a failed realloc leaves the old block in place.
  if (block) heap->bytes = heap->bytes - held + newSize;
  return block;
}

// The chunk's first result as text in a state of the library alone, with the same libraries.
std::string BareEval(const std::string& code, std::size_t cap) {
  // Declared before the state and alive until it is closed, because lua_close still frees its
  // blocks through this heap.
  CappedHeap heap{0, cap};
  lua_State* L = lua_newstate(&CappedAllocate, &heap);
  const struct {
    const char* name;
    lua_CFunction open;
  } libraries[] = {{LUA_GNAME, luaopen_base},
                   {LUA_COLIBNAME, luaopen_coroutine},
                   {LUA_STRLIBNAME, luaopen_string},
                   {LUA_TABLIBNAME, luaopen_table}};
  for (const auto& library : libraries) {
    // Opens the library and sets its global; the module it leaves on the stack is popped next.
    luaL_requiref(L, library.name, library.open, 1);
    lua_pop(L, 1);
  }
  std::string result;
  // The chunk is named "test", so error positions read "test:N:" and can match those from the
  // fixture's Eval. Mode "t" admits source text only.
  if (luaL_loadbufferx(L, code.data(), code.size(), "@test", "t") != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
    result = std::string("error: ") + lua_tostring(L, -1);
  } else {
    // Converts any value to text and pushes it, honouring __tostring. The copy into result is made
    // before the state is closed.
    result = luaL_tolstring(L, -1, nullptr);
  }
  lua_close(L);
  return result;
}

// Every value as text, joined with " | ".
const std::string kShow =
    "local function show(...) local t = table.pack(...) for i = 1, t.n do t[i] = tostring(t[i]) end "
    "return table.concat(t, ' | ') end\n";

using LuaCoroutinesTest = LuaTest;

// The first case, traced: the first resume gives "true | 3 | up", the second "true | 20 |
// running", then the status is "dead" and a further resume reports false with its message. Cases
// catch their own errors and return them as text, so messages and positions are compared too.
TEST_F(LuaCoroutinesTest, TheLibraryAnswersAsTheBareLibrarys) {
  const struct {
    const char* name;
    const char* lua;
    // Used by the memory case, where both states must run out. Lua's memory error has no position,
    // and wrap must not put one in front of it as it does with other text errors.
    bool capped = false;  // both states hold to the same memory cap
  } cases[] = {
      {"resume and yield pass values both ways",
       "local co = coroutine.create(function(a, b) local c = coroutine.yield(a + b, 'up')\n"
       "  return c * 2, coroutine.status(coroutine.running()) end)\n"
       "return show(coroutine.resume(co, 1, 2)) .. ' / ' .. show(coroutine.resume(co, 10)) .. ' / ' ..\n"
       "  coroutine.status(co) .. ' / ' .. show(coroutine.resume(co))"},
      {"an error inside a coroutine",
       "local co = coroutine.create(function()\n error('boom') end)\n"
       "local e = show(coroutine.resume(co)) .. ' ' .. coroutine.status(co)\n"
       "local t = coroutine.create(function() error({code = 7}) end)\n"
       "local ok, v = coroutine.resume(t)\n"
       "return e .. ' / ' .. show(ok, type(v), v.code)"},
      {"resume's argument and a coroutine resuming itself",
       "local co co = coroutine.create(function() return coroutine.resume(co) end)\n"
       "return show(pcall(coroutine.resume, 1)) .. ' / ' .. show(pcall(function() return coroutine.resume() end))\n"
       "  .. ' / ' .. show(coroutine.resume(co))"},
      {"wrap passes values, and its errors carry the caller's position",
       "local g = coroutine.wrap(function(a) local b = coroutine.yield(a * 2)\n"
       "  error('bad ' .. b) end)\n"
       "local first = g(4)\n"
       "local ok, e = pcall(function() return g('x') end)\n"
       "return show(first, ok, e, pcall(g), pcall(function()\n return g() end))"},
      {"wrap with an error that is no text and one raised while closing",
       "local ok, e = pcall(coroutine.wrap(function() error({}) end))\n"
       "local h = coroutine.wrap(function()\n"
       "  local x <close> = setmetatable({}, {__close = function() error('in close') end})\n"
       "  error('first') end)\n"
       "return show(ok, type(e), pcall(function() h() end))"},
      {"wrap's argument",
       "return show(pcall(coroutine.wrap, 1)) .. ' / ' .. show(pcall(function() coroutine.wrap() end))"},
      {"close runs the pending to-be-closed variables",
       "local log = {}\n"
       "local co = coroutine.create(function()\n"
       "  local x <close> = setmetatable({}, {__close = function(_, e) log[#log + 1] = 'closed ' .. tostring(e) end})\n"
       "  coroutine.yield() end)\n"
       "coroutine.resume(co)\n"
       "local first = show(coroutine.close(co))\n"
       "return first .. ' / ' .. table.concat(log) .. ' / ' .. coroutine.status(co) .. ' / ' .. show(coroutine.close(co))"},
      {"close reports a handler's error and a coroutine's own",
       "local co = coroutine.create(function()\n"
       "  local x <close> = setmetatable({}, {__close = function() error('stuck') end})\n"
       "  coroutine.yield() end)\n"
       "coroutine.resume(co)\n"
       "local failed = coroutine.create(function() error('x') end)\n"
       "coroutine.resume(failed)\n"
       "return show(coroutine.close(co)) .. ' ' .. coroutine.status(co) .. ' / ' .. show(coroutine.close(failed))"},
      {"close refuses the running and the normal coroutine, and a thing that is none",
       "local e = select(2, pcall(function()\n coroutine.close(coroutine.running()) end))\n"
       "local a a = coroutine.create(function()\n"
       "  local b = coroutine.create(function() return pcall(coroutine.close, a) end)\n"
       "  return coroutine.resume(b) end)\n"
       "return show(e, coroutine.resume(a)) .. ' / ' .. show(pcall(coroutine.close, 'x'))"},
      {"yields across pcall, and a wrap inside a wrap",
       "local g = coroutine.wrap(function()\n"
       "  local inner = coroutine.wrap(function() coroutine.yield('in') return 'in done' end)\n"
       "  local a = inner()\n"
       "  local ok, b = pcall(coroutine.yield, a .. '+')\n"
       "  return b .. ' ' .. inner() end)\n"
       "return show(g(), g('back'))"},
      {"isyieldable and running",
       "return show(coroutine.isyieldable(), select(2, coroutine.running()),\n"
       "  coroutine.wrap(function() return coroutine.isyieldable(), select(2, coroutine.running()) end)())"},
      {"a memory error from a wrapped coroutine keeps its plain text",
       "local g = coroutine.wrap(function() local t = {} for i = 1, 1e8 do t[i] = {} end end)\n"
       "local ok, e = pcall(function() g() end)\n"
       "collectgarbage()\n"
       "return show(ok, e, coroutine.resume(coroutine.create(function() local t = {} for i = 1, 1e8 do t[i] = {} end end)))",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code = kShow + c.lua;
    const std::string bare = BareEval(code, c.capped ? kCap : 0);
    // A chunk that fails as a whole in the bare state is a mistake in the case, and comparing two
    // such failures would prove little.
    ASSERT_EQ(bare.rfind("error: ", 0), std::string::npos) << bare;
    // Set on each pass, so that the cap of one case does not carry over to another. Unlike the
    // bare state, which is new for each case, this one is shared by them all.
    lua.SetMemoryLimit(c.capped ? kCap : 0);
    EXPECT_EQ(Eval(code), bare);
  }
}

}  // namespace
}  // namespace qs::test
