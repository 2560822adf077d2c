// The library functions the time limit reaches inside one C call: pattern matching, string.rep,
// table.move and xpcall answer exactly as Lua's own do, results and errors alike, and are stopped
// once time is up; finalizers run under the limit and report their errors.
#include "LuaTestState.h"

#include <lauxlib.h>
#include <lualib.h>

#include <string>
#include <vector>

namespace qs::test {
namespace {

using LuaBoundedLibsTest = LuaTest;

// Every result of the expression, or its error, as one text.
constexpr const char* kShow =
    "local function show(ok, ...)\n"
    "  local t = table.pack(...)\n"
    "  for i = 1, t.n do t[i] = type(t[i]) == 'table' and 'table' or tostring(t[i]) end\n"
    "  return (ok and 'ok ' or 'error ') .. table.concat(t, ',')\n"
    "end\n";

// Evaluates the expression under pcall in the given state and turns the outcome into text, so that
// two states can be compared: string.rep('ab', 3, ',') gives "ok ab,ab,ab", and an error gives
// "error " and its message. Tables show only as "table", since their addresses would differ
// between states. The chunk text doubles as the chunk name, so error positions agree as well.
std::string Show(lua_State* L, const std::string& expression) {
  const std::string chunk = std::string(kShow) + "return show(pcall(function() return " + expression + " end))";
  if (luaL_loadstring(L, chunk.c_str()) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) return lua_tostring(L, -1);
  // Copied before the pop, because the pointer is only good while the string stays on the stack.
  std::string text = lua_tostring(L, -1);
  lua_pop(L, 1);
  return text;
}

// The reference answers come from a second state with the standard libraries, not from texts
// written here, so they follow the Lua library the tests are linked with.
TEST_F(LuaBoundedLibsTest, PatternsRepAndMoveAnswerAsLuasOwn) {
  lua_State* plain = luaL_newstate();
  luaL_openlibs(plain);
  // Besides ordinary use the list seeks out the edges. Start 4 in 'abc' still finds the empty
  // pattern, start 10 does not; forty captures exceed Lua's limit of 32. Overlapping moves must
  // pick their direction: 1 to 3 moved to 2 gives 1,1,2,3,5, and the logging table shows the
  // backward order "4=30 3=20 2=10". Ranges up to math.maxinteger check the overflow errors.
  const std::vector<std::string> cases = {
      "string.find('hello world', 'o w')", "string.find('hello world', 'o', 6)", "string.find('hello', 'l', -2)",
      "string.find('a.b', '.', 1, true)", "string.find('abc', '', 10)", "string.find('abc', '', 4)",
      "string.find('key = value', '(%w+)%s*=%s*(%w+)')", "string.find('x', '()x()')",
      "string.match('  trim  ', '^%s*(.-)%s*$')", "string.match('f(a(b)c)d', '%b()')",
      "string.match('THE (quick) fox', '%f[%a]%a+')", "string.match('2024-01-02', '(%d+)-(%d+)-(%d+)')",
      "string.match('abab', '(ab)%1')", "string.match('aaa', 'a-b')", "string.match('aaab', 'a-b')",
      "string.match('x+y', '[%+%-]')", "string.match('a]b', '[%]]')", "string.match('abc', '[^a-b]')",
      "string.match('A1 b2', '%u%d')", "string.match('\\t x', '%c')", "string.match('!?', '%p+')",
      "string.match('ff00', '%x+$')", "string.match('abc', 'b', -1)", "string.match('abc', '^b')",
      "string.match('', '.-')", "string.match('hello', '(h)(e)(l)(l)(o)')",
      "string.gsub('hello world', 'o', '0')", "string.gsub('hello', '', '-')",
      "string.gsub('abc', '%w', '%0%0')", "string.gsub('abc', '(%w)', '%1-')", "string.gsub('abc', 'b', '%%')",
      "string.gsub('$name is $age', '%$(%w+)', {name = 'Ann', age = 7})",
      "string.gsub('a b c', '%w', function(c) if c == 'b' then return false end return c:upper() end)",
      "string.gsub('aaa', 'a', 'b', 2)", "string.gsub('aaa', '^a', 'b')", "string.gsub('abc', '()', '%1')",
      "string.gsub('abc', 'x*', '-')", "string.gsub('hello', 'l+', {ll = 1})",
      "(function() local t = {} for k, v in string.gmatch('a=1, b=2', '(%w+)=(%w+)') do t[#t + 1] = k .. v end "
      "return table.concat(t, ';') end)()",
      "(function() local t = {} for w in string.gmatch('one two three', '%a+', 5) do t[#t + 1] = w end "
      "return table.concat(t, ';') end)()",
      "(function() local t = {} for p in string.gmatch('abc', '()') do t[#t + 1] = p end "
      "return table.concat(t, ';') end)()",
      "string.find('a', '%')", "string.find('a', '[a')", "string.find('a', '(a')", "string.find('a', 'a)')",
      "string.find('a', '%1')", "string.gsub('a', 'a', '%2')", "string.gsub('a', 'a', '%x')",
      "string.gsub('a', 'a', {a = {}})", "string.find('a', '%b')", "string.find('a', '%f')",
      "string.find(('a'):rep(300), ('(a?)'):rep(40))", "string.match(('a'):rep(250), ('a?'):rep(250) .. 'b')",
      "string.rep('ab', 3, ',')", "string.rep('', 5)", "string.rep('x', 0)", "string.rep('', 3, '-')",
      "string.rep('x', -1)", "('ab'):rep(2)", "string.rep('ab', math.maxinteger)", "string.rep('', math.maxinteger, 'x')",
      "table.concat(table.move({1, 2, 3, 4, 5}, 1, 3, 2), ',')", "table.concat(table.move({1, 2, 3, 4, 5}, 2, 5, 1), ',')",
      "table.concat(table.move({1, 2, 3}, 1, 3, 1, {9, 9, 9, 9}), ',')", "#table.move({}, 1, 100000, 2)",
      "#table.move(table.move({}, 1, 70000, 1, (function() local t = {} for i = 1, 70000 do t[i] = i end return t end)()), "
      "1, 70000, 3)",
      "table.move({}, -1, math.maxinteger, 1)", "table.move({}, 1, math.maxinteger, 2)", "table.move(1, 1, 2, 3)",
      "table.move({}, 1, 1e6, 2, 5)", "table.move({}, 1, 2, math.maxinteger)",
      "(function() local log = {} local p = setmetatable({}, {__index = function(_, k) return k * 10 end, "
      "__newindex = function(_, k, v) log[#log + 1] = k .. '=' .. v end}) table.move(p, 1, 3, 2, p) "
      "return table.concat(log, ' ') end)()", "setmetatable(setmetatable({}, {__metatable = 1}), {})", "setmetatable({}, 1)",
      "setmetatable(1, {})", "getmetatable(setmetatable({}, {__gc = print})).__gc == print",
      "getmetatable(setmetatable({}, {__index = string})).__index == string", "xpcall(error, function(e) return e .. '!' end, 'x')",
      "xpcall(function(a, b) return a + b end, print, 2, 3)", "xpcall(error)",
  };
  for (const std::string& c : cases) {
    const std::string expected = Show(plain, c);
    EXPECT_EQ(Show(lua.Get(), c), expected) << c;
  }
  // The plain state belongs to this test, and no case needs it any longer.
  lua_close(plain);
}

// An ordinary instruction count would not see these loops, as they spin inside one C function or
// in a handler or finalizer. Forty letters shared among twenty 'a*' items can be split in about
// 4e15 ways, and the missing 'b' makes the matcher try them all. The two xpcall cases show that
// catching the error does not let a script run on.
TEST_F(LuaBoundedLibsTest, LoopsInsideOneLibraryCallStopAtTheLimit) {
  lua.SetTimeLimit(0.2);
  const struct {
    const char* name;
    const char* lua;
  } cases[] = {
      {"find backtracking", "string.find(('a'):rep(40), ('a*'):rep(20) .. 'b')"},
      {"match backtracking", "string.match(('a'):rep(40), ('a-'):rep(20) .. 'b')"},
      {"gmatch backtracking", "for _ in string.gmatch(('a'):rep(40), ('a*'):rep(20) .. 'b') do end"},
      {"gsub backtracking", "string.gsub(('a'):rep(20000), '.-.-.-b', '')"},
      {"a method call", "(('a'):rep(40)):find(('a*'):rep(20) .. 'b')"},
      {"table.move over a huge range", "table.move({}, 1, math.maxinteger // 2, 2)"},
      {"an error handler that loops", "xpcall(error, function() while true do end end) while true do end"},
      {"a handler looping on the limit's own error", "xpcall(function() while true do end end, function(e) while true do end end)"},
      {"a finalizer the collector runs", "setmetatable({}, {__gc = function() while true do end end}) collectgarbage()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh budget for each case, so that time spent by one does not count against the next. Its
    // name is the one the error text must carry.
    LuaRunBudget budget(lua, "on_update");
    // The leading "=" makes Lua use the rest of the name as it stands in messages.
    const LuaResult r = lua.Run(c.lua, "=t");
    EXPECT_FALSE(r.ok);
    // Looks for the text anywhere in the error, which leaves room for a position or other words
    // around it. For the finalizer case this also means that the overrun fails the run itself,
    // where plain Lua would only warn about an error in __gc.
    EXPECT_NE(r.error.find("on_update ran for more than 0.2 s; stopped"), std::string::npos) << r.error;
    EXPECT_TRUE(lua.Overran());
  }
  // The state has just been stopped several times; a new budget must start with the overrun flag
  // down, as the last check confirms.
  LuaRunBudget budget(lua, "on_update");
  // The first xpcall returns false, so the expression falls through to the second result of the
  // other one. The message is a bare 'x' because error is called straight from a C function and
  // has no script line to add.
  EXPECT_EQ(Eval("return xpcall(error, function(e) return 'handled ' .. e end, 'x') and 'no' or select(2, "
                 "xpcall(error, function(e) return 'handled ' .. e end, 'x'))"),
            "handled x")
      << "a handler within its time still runs";
  EXPECT_FALSE(lua.Overran());
}

// Marking goes a, b, swapped, kept, so the calls come as kept, swapped, b, a. 'late' is missing
// because its metatable had no __gc when it was set. 'swapped' was marked by the value true and
// then runs the function put there afterwards.
TEST_F(LuaBoundedLibsTest, FinalizersRunAsLuasWithTheirErrorsReported) {
  std::vector<std::string> reported;
  lua.SetFinalizerErrorSink([&](const std::string& error) { reported.push_back(error); });
  // Lua's rules: __gc present when the metatable is set marks the table; the __gc found at
  // collection is the one called, with the table; finalizers run in reverse order of marking.
  EXPECT_EQ(Eval("order = {}\n"
                 "local function mark(name) return setmetatable({name = name}, {__gc = function(t) order[#order + 1] = t.name end}) end\n"
                 "local a, b = mark('a'), mark('b')\n"
                 "local late = setmetatable({}, {}) getmetatable(late).__gc = function() order[#order + 1] = 'late' end\n"
                 "local swapped = setmetatable({}, {__gc = true}) getmetatable(swapped).__gc = function() order[#order + 1] = 'swapped' end\n"
                 "local kept = mark('kept') local mt = getmetatable(kept)\n"
                 "a, b, late, swapped, kept = nil collectgarbage() collectgarbage()\n"
                 "return table.concat(order, ',') .. ' ' .. tostring(rawget(mt, '__gc') ~= nil)"),
            "kept,swapped,b,a true");
  // The error stays inside the collection: the script carries on to return 'on', and the sink
  // alone hears of it.
  EXPECT_EQ(Eval("setmetatable({}, {__gc = function() error('broken') end}) collectgarbage() return 'on'"), "on");
  // Exactly one report also shows that the finalizers of the first script reported nothing. The
  // assert stops here if the list is empty, before its first element is read.
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NE(reported[0].find("broken"), std::string::npos) << reported[0];
}

TEST_F(LuaBoundedLibsTest, ClosingRunsEveryFinalizerWithinOneLimit) {
  // The finalizers below never return by themselves, so closing can only end if a limit applies to
  // it too.
  lua.SetTimeLimit(0.2);
  std::vector<std::string> reported;
  lua.SetFinalizerErrorSink([&](const std::string& error) { reported.push_back(error); });
  // The host function writes to the same list as the error sink, which makes the order between a
  // finalizer's call and the reported errors visible.
  lua.Globals().Set("note", lua.Function([&](LuaArgs& a) { reported.push_back("note " + a.String(1)); }));
  // The global KEEP holds the tables, so none is collected before the state closes. KEEP.last gets
  // its metatable last and is therefore finalized first.
  ASSERT_TRUE(lua.Run("KEEP = {}\n"
                      "for i = 1, 50 do KEEP[i] = setmetatable({}, {__gc = function() while true do end end}) end\n"
                      "KEEP.last = setmetatable({}, {__gc = function() note('first') end})",
                      "=t")
                  .ok);
  // Closed by hand so that the reports can be checked while the test is still running; afterwards
  // the state pointer is null.
  lua.Close();
  EXPECT_EQ(lua.Get(), nullptr);
  ASSERT_GE(reported.size(), 2u);
  EXPECT_EQ(reported[0], "note first") << "the newest finalizer runs first, and may call the host";
  for (size_t i = 1; i < reported.size(); ++i) {
    EXPECT_NE(reported[i].find("__gc ran for more than 0.2 s; stopped"), std::string::npos) << reported[i];
  }
  // One note and fifty stopped loops make 51, so no finalizer is skipped after the first one has
  // overrun.
  EXPECT_EQ(reported.size(), 51u) << "every looping finalizer is stopped and said";
}

}  // namespace
}  // namespace qs::test
