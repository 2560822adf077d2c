// The state: protected calls with the traceback handler, named text-only chunks, private
// environments, the library choice, host-side errors that must not end the process, references.
#include "LuaTestState.h"

#include <optional>
#include <stdexcept>

namespace qs::test {
namespace {

// Lua snippets and host calls run against the fixture's `lua`, and the tests compare the value,
// flag or error text that comes back. Source text goes through Run, which calls it under the
// traceback handler, or through Load, which only compiles it so that a LuaFunction can call it
// with a handler of the test's choosing. Failures arrive as ok == false with text in error, and
// several tests then use Eval to show that the state still answers. Memory and time limits have to
// be set before the code they bound runs.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

using LuaStateTest = LuaTest;

TEST_F(LuaStateTest, AStringErrorComesBackWithItsTraceback) {
  LuaResult r = lua.Run("local function f()\n  error('door stuck')\nend\nf()", "@door.lua");
  ASSERT_FALSE(r.ok);
  EXPECT_TRUE(StartsWith(r.error, "door.lua:2: door stuck\nstack traceback:")) << r.error;
  EXPECT_NE(r.error.find("door.lua:4:"), std::string::npos) << "the traceback names the calling line";
}

TEST_F(LuaStateTest, AnErrorValueWithoutTextGetsTheHandlersFixedText) {
  LuaResult r = lua.Run("error({})", "@t");
  ASSERT_FALSE(r.ok);
  EXPECT_TRUE(StartsWith(r.error, "An unknown error has triggered the default error handler\nstack traceback:"))
      << r.error;
  // Load compiles without running, and its first value is the chunk's function. An empty LuaRef as
  // handler means that no handler runs, so the table raised by error({}) has no text to give.
  LuaResult bare = LuaFunction(lua.Load("error({})", "@t").First(), LuaRef()).Call();
  ASSERT_FALSE(bare.ok);
  EXPECT_EQ(bare.error, "") << "without a handler the caller sees that the error had no text";
}

// The chunk fails to compile at its third line, `local = 3`, so no call is made and no handler
// gets to add a traceback.
TEST_F(LuaStateTest, ASyntaxErrorIsLuasMessageAloneWithTheChunkName) {
  LuaResult r = lua.Run("local a = 1\nlocal b = 2\nlocal = 3\n", "@door.lua");
  ASSERT_FALSE(r.ok);
  EXPECT_TRUE(StartsWith(r.error, "door.lua:3:")) << r.error;
  EXPECT_EQ(r.error.find("traceback"), std::string::npos);
}

TEST_F(LuaStateTest, PrecompiledChunksAreRefusedEverywhere) {
  // string.dump returns bytes, so what Eval hands out and Load takes in is a compiled function,
  // not source text.
  const std::string dumped = Eval("return string.dump(function() return 1 end)");
  ASSERT_FALSE(dumped.empty());
  LuaResult r = lua.Load(dumped, "@bytes");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("attempt to load a binary chunk"), std::string::npos) << r.error;
  // A script's own load reports the refusal as nil plus a message instead of raising, so both are
  // joined into one string for the check.
  EXPECT_EQ(Eval("local f, e = load(string.dump(function() return 1 end)) return tostring(f) .. ' ' .. e"),
            "nil attempt to load a binary chunk (mode is 't')");
  EXPECT_EQ(Eval("local f, e = load(string.dump(function() end), 'x', 'b') return tostring(f)"), "nil")
      << "a script asking for mode b still gets text only";
  EXPECT_EQ(Eval("return load('return 40 + 2')()"), "42") << "text chunks still load";
}

TEST_F(LuaStateTest, EnvironmentsKeepTopLevelNamesPrivate) {
  lua.Globals().Set("shared", 10);
  LuaRef a = lua.NewEnvironment();
  LuaRef b = lua.NewEnvironment();
  // With a as the chunk's environment, its global assignments land in a: mine becomes 10 + 1 = 11
  // because shared, absent from a, is read from the globals. The second chunk defines open again
  // in b without touching the one in a.
  ASSERT_TRUE(lua.Run("function open() return 'a' end mine = shared + 1", "@a", a).ok);
  ASSERT_TRUE(lua.Run("function open() return 'b' end", "@b", b).ok);
  EXPECT_EQ(*LuaFunction(a.Get("open"), {}).Call().First().ToString(), "a");
  EXPECT_EQ(*LuaFunction(b.Get("open"), {}).Call().First().ToString(), "b");
  EXPECT_EQ(*a.Get("mine").ToInteger(), 11) << "reads fall back to the globals";
  EXPECT_TRUE(b.Get("mine").IsNil());
  EXPECT_TRUE(lua.Globals().Get("open").IsNil()) << "nothing leaked into the globals";
}

TEST_F(LuaStateTest, CallsTakeArgumentsAndReturnEveryResult) {
  // Run's result is the inner function, called below with 1, 2.5 and "x": it gives 1 + 2.5 = 3.5,
  // then c, then nil. The trailing nil still counts, so the size is 3 and not 2.
  LuaFunction f(lua.Run("return function(a, b, c) return a + b, c, nil end", "@f").First(), lua.DefaultHandler());
  LuaResult r = f.Call(1, 2.5, "x");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.values.size(), 3u);
  EXPECT_EQ(*r.values[0].ToNumber(), 3.5);
  EXPECT_EQ(*r.values[1].ToString(), "x");
  EXPECT_TRUE(r.values[2].IsNil());
  EXPECT_FALSE(LuaFunction().Call().ok) << "an absent function fails as a value";
  // A LuaFunction can be built around a value that is no function; the mistake shows up at Call,
  // as Lua's own call error.
  LuaResult notFunction = LuaFunction(lua.Make(5), lua.DefaultHandler()).Call();
  EXPECT_FALSE(notFunction.ok);
  EXPECT_NE(notFunction.error.find("attempt to call a number value"), std::string::npos) << notFunction.error;
}

TEST_F(LuaStateTest, TheLibrariesAreThoseChosen) {
  EXPECT_EQ(Eval("return tostring(package) .. tostring(io) .. tostring(debug) .. tostring(require)"),
            "nilnilnilnil");
  EXPECT_EQ(Eval("return tostring(loadfile) .. tostring(dofile)"), "nilnil") << "no base function reads a file";
  // pairs gives no fixed order, so the names are sorted before they are joined.
  EXPECT_EQ(Eval("local n = {} for k in pairs(os) do n[#n + 1] = k end table.sort(n) return table.concat(n, ',')"),
            "clock,date,difftime,time");
  EXPECT_EQ(Eval("return type(string) .. type(table) .. type(math) .. type(coroutine) .. type(utf8)"),
            "tabletabletabletabletable");
  // A state opened with LuaLib::Os does have execute, remove and getenv, so the short list above
  // comes from how the fixture sets up its state. The assert fails if one of the three is nil.
  LuaState whole;
  whole.OpenLibraries({LuaLib::Base, LuaLib::Os});
  EXPECT_TRUE(whole.Run("assert(os.execute and os.remove and os.getenv)", "@t").ok);
}

TEST_F(LuaStateTest, TheMemoryCapFailsTheGrowingCodeAndTheMemoryComesBack) {
  // The cap is 8 MiB, far below what 1e8 tables need, so the loop can't finish. The start value is
  // read before the run as the baseline for the check after the collection.
  lua.SetMemoryLimit(8u * 1024u * 1024u);
  const std::size_t start = lua.MemoryInUse();
  LuaResult r = lua.Run("local t = {} for i = 1, 1e8 do t[i] = {} end", "@grow");
  EXPECT_FALSE(r.ok);
  // The whole text is compared: Lua doesn't call the message handler for memory errors, so no
  // traceback follows.
  EXPECT_EQ(r.error, "not enough memory");
  EXPECT_LE(lua.MemoryInUse(), 8u * 1024u * 1024u);
  // What the failed chunk built is garbage but may stay allocated until a collection, hence the
  // explicit one before measuring. The 64 KiB of slack allows for small leftovers.
  lua.CollectGarbage();
  EXPECT_LE(lua.MemoryInUse(), start + 64u * 1024u) << "what the failed code held is free again";
  EXPECT_EQ(Eval("return #string.rep('x', 1000)"), "1000") << "the state goes on";
}

TEST_F(LuaStateTest, TheTimeLimitStopsTheOutermostCallUnderItsName) {
  lua.SetTimeLimit(0.1);
  // A call that a bound function makes back into Lua runs on the outer call's clock and name.
  lua.Globals().Set("again", lua.Function([this](LuaArgs& args) {
    // This budget opens while the outer one is still running, so it starts no clock of its own:
    // the second case expects on_update in the message, not inner.
    LuaRunBudget inner(lua, "inner");
    LuaResult r = LuaFunction(args.Any(1), LuaRef()).Call();
    // The stopped inner call comes back as a value; raising its text again carries the stop out to
    // the outer call.
    if (!r.ok) args.Raise(r.error);
  }));
  const struct {
    const char* lua;
    const char* budget;  // null: outside every budget
    const char* error;
  } cases[] = {
      {"while true do end", "on_update", "on_update ran for more than 0.1 s; stopped"},
      {"again(function() while true do end end)", "on_update", "on_update ran for more than 0.1 s; stopped"},
      {"while true do end", nullptr, "Lua code ran for more than 0.1 s; stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lua);
    // The optional holds a budget until the end of the iteration when the case names one, and
    // stays empty for the third case, whose message then begins with "Lua code".
    std::optional<LuaRunBudget> budget;
    if (c.budget) budget.emplace(lua, c.budget);
    std::string error;
    lua.Protected([&] {
      LuaResult r = LuaFunction(lua.Load(c.lua, "=t").First(), LuaRef()).Call();
      error = r.error;
    });
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  EXPECT_EQ(Eval("return 'after'"), "after") << "a new call gets a new clock";
}

TEST_F(LuaStateTest, HostSideErrorsDoNotEndTheProcess) {
  lua.Globals().Set("time", 5);
  LuaRef time = lua.Globals().Get("time");
  EXPECT_FALSE(time.Set("now", 1.0)) << "a number can't be indexed";
  EXPECT_TRUE(time.Get("now").IsNil());
  // These metamethods raise on a missing key or on the length, so the host calls below meet a Lua
  // error outside any script and answer with false, nil and 0.
  ASSERT_TRUE(lua.Run("guarded = setmetatable({}, {__newindex = function() error('no') end,"
                      " __index = function() error('no') end, __len = function() error('no') end})", "@t").ok);
  LuaRef guarded = lua.Globals().Get("guarded");
  EXPECT_FALSE(guarded.Set("x", 1));
  EXPECT_TRUE(guarded.Get("x").IsNil());
  EXPECT_EQ(guarded.Length(), 0);
  EXPECT_TRUE(guarded.RawSet("x", 1)) << "raw writes skip the metamethod";
  EXPECT_EQ(Eval("return rawget(guarded, 'x')"), "1") << "the state still works";

  std::string error;
  // Inside Protected the same operation doesn't swallow its error: Protected returns false and the
  // text lands in error.
  EXPECT_FALSE(lua.Protected([&] { time.Set("now", 1.0); }, &error));
  EXPECT_NE(error.find("attempt to index a number value"), std::string::npos) << "[" << error << "]";
  // The key is y because x exists since the RawSet, and Lua consults __newindex only for absent
  // keys.
  EXPECT_FALSE(lua.Protected([&] { guarded.Set("y", 2); }, &error));
  EXPECT_NE(error.find("t:1: no"), std::string::npos) << error;
  // A C++ exception is caught too, and its what() text becomes the error.
  EXPECT_FALSE(lua.Protected([] { throw std::runtime_error("host fault"); }, &error));
  EXPECT_EQ(error, "host fault");
  EXPECT_TRUE(lua.Protected([&] { lua.Globals().Set("ok", true); }));
  EXPECT_EQ(Eval("return ok"), "true");
}

TEST_F(LuaStateTest, ReferencesReadTraverseAndRelease) {
  // The table holds five entries, under 1, 2, 3, name and 2.5, while __len claims 7. The two
  // counts tell whether an operation goes through the metamethod.
  LuaRef t = lua.Run("return setmetatable({10, 20, 30, name = 'n', [2.5] = true}, {__len = function() return 7 end})",
                     "@t").First();
  EXPECT_EQ(t.Length(), 7) << "the length honours __len";
  int entries = 0;
  t.ForEach([&](const LuaRef& key, const LuaRef& value) {
    ++entries;
    return true;
  });
  EXPECT_EQ(entries, 5) << "the traversal is raw";
  // ToString doesn't convert: the entry is the number 10, so the optional is empty.
  EXPECT_FALSE(t.RawGet(1).ToString());
  EXPECT_EQ(*t.RawGet(2).ToInteger(), 20);
  EXPECT_FALSE(lua.Make(2.0).ToInteger()) << "2.0 is a float";
  EXPECT_EQ(*lua.Make(2.0).ToNumber(), 2.0);
  LuaRef copy = t;
  EXPECT_TRUE(copy.RawEquals(t));
  t.Reset();
  EXPECT_TRUE(t.Empty());
  EXPECT_EQ(*copy.RawGet("name").ToString(), "n") << "a copy holds its own reference";
}

TEST_F(LuaStateTest, ATraversalSurvivesErrorsInItsVisitor) {
  LuaRef outer = lua.Run("local bad = setmetatable({}, {__len = function() error('no length') end})\n"
                         "return {a = bad, b = bad, c = 1}", "@t").First();
  int visited = 0;
  // From the host: the error inside the visitor ends the traversal as a value, not the process.
  EXPECT_FALSE(outer.ForEach([&](const LuaRef&, const LuaRef& value) {
    ++visited;
    value.ForEach([](const LuaRef&, const LuaRef&) { return true; });
    value.Length();
    return true;
  }));
  // Entry order isn't fixed, but the first visit fails whichever key comes first: a and b hold the
  // table whose __len raises, and the number under c has no length.
  EXPECT_EQ(visited, 1);
  EXPECT_EQ(Eval("return 1 + 1"), "2") << "the state still works";
  EXPECT_FALSE(outer.ForEach([](const LuaRef&, const LuaRef&) -> bool { throw std::runtime_error("visitor"); }));
  // Inside a bound function the visitor's error reaches the script.
  lua.Globals().Set("walk", lua.Function([](LuaArgs& a) {
    a.Table(1).ForEach([](const LuaRef& key, const LuaRef&) -> bool {
      // In {1} the key is the integer 1, for which ToString gives no text, so LuaError is thrown
      // through ForEach and the script sees an error. {x = 1} has a string key and runs to the
      // end.
      if (!key.ToString()) throw LuaError("a key is not a string");
      return true;
    });
  }));
  EXPECT_EQ(ErrorOf("walk({1})"), "lua: error: a key is not a string");
  EXPECT_EQ(ErrorOf("walk({x = 1})"), "no error");
}

TEST_F(LuaStateTest, BoundFunctionsWorkInsideCoroutines) {
  lua.Globals().Set("pair", lua.Function([](LuaArgs& a) {
    LuaRef t = a.NewTable();
    t.RawSet(1, a.Number(1));
    t.RawSet(2, a.String(2));
    return a.Return(t);
  }));
  // co(3) builds {3.0, 'x'} and yields 'x'; the second call resumes and returns t[1], so the table
  // has outlived the yield. The 3 comes back as 3.0 because the bound function stores it as a
  // floating-point number.
  EXPECT_EQ(Eval("local co = coroutine.wrap(function(n) local t = pair(n, 'x') coroutine.yield(t[2]) "
                 "return t[1] end) return co(3) .. co()"),
            "x3.0");
  // resume turns the error into false plus a message, and that second value is returned for the
  // comparison.
  EXPECT_EQ(Eval("local ok, e = coroutine.resume(coroutine.create(function() return pair('no') end)) return e"),
            "test:1: stack index 1, expected number, received string: not a numeric type");
}

}  // namespace
}  // namespace qs::test
