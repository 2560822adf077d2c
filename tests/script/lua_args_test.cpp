// Typed argument reads of bound functions: every rule with its exact error text, optional slots,
// lenient numbers, multiple results, exceptions and unwinding through C++ destructors.
#include "LuaTestState.h"

#include <stdexcept>

namespace qs::test {
namespace {

// Registered as "point" and built from Lua with point(). Its default x of 0 is what pt(point())
// returns, shown as "0.000000".
struct Point {
  double x = 0, y = 0;
};
// A second registered type, so that pt can be handed a genuine userdata of the wrong class. Its
// registered name "other" shows up in the expected error text.
struct Other {
  int v = 0;
};

class LuaArgsTest : public LuaTest {
 protected:
  // Each binding puts one kind of typed read on slot 1 and returns what it read, so a script sees
  // either the value or the error raised by that read. The types are registered first, since the
  // scripts build them by calling point() and other().
  LuaArgsTest() {
    LuaUsertype<Point>(lua.Get(), "point").Constructor([](LuaArgs& a) { return a.Return(Point{}); });
    LuaUsertype<Other>(lua.Get(), "other").Constructor([](LuaArgs& a) { return a.Return(Other{}); });
    LuaRef g = lua.Globals();
    g.Set("num", lua.Function([](LuaArgs& a) { return a.Return(a.Number(1)); }));
    g.Set("int", lua.Function([](LuaArgs& a) { return a.Return(a.Integer(1)); }));
    g.Set("str", lua.Function([](LuaArgs& a) { return a.Return(a.String(1)); }));
    g.Set("bool", lua.Function([](LuaArgs& a) { return a.Return(a.Bool(1)); }));
    g.Set("tab", lua.Function([](LuaArgs& a) { return a.Return(a.Table(1)); }));
    // Only the x member goes back, so the result is a plain number and the test concerns the
    // argument read alone.
    g.Set("pt", lua.Function([](LuaArgs& a) { return a.Return(a.User<Point>(1).x); }));
    // Calls the function it received without arguments and returns only whether that call
    // succeeded.
    g.Set("fn", lua.Function([](LuaArgs& a) { return a.Return(a.Function(1).Call().ok); }));
    g.Set("lenient", lua.Function([](LuaArgs& a) { return a.Return(a.LenientNumber(1)); }));
    // opt(a, b): the first slot optional, the second read from slot 2 whatever the first holds.
    g.Set("opt", lua.Function([](LuaArgs& a) {
      // A missing value becomes -1, and its Lua form tells which slot it came from: the number
      // slot yields the float "-1.0", the integer slot the integer "-1".
      return a.Return(a.OptNumber(1).value_or(-1), a.OptInteger(2).value_or(-1));
    }));
  }
};

// Each call fails in its first read. The leading "test:1:" is the chunk name and line of the
// calling script, so the texts also pin down where the error is reported.
TEST_F(LuaArgsTest, RequiredReadsRaiseSol2Texts) {
  struct Case {
    std::string call, message;
  };
  // The reads are strict about Lua subtypes: '3' is refused as a number although Lua could convert
  // it, and 2.0 is refused as an integer although it has no fraction. No argument at all reads "no
  // value", whereas an explicit nil reads "nil".
  const std::vector<Case> cases = {
      {"num('x')", "test:1: stack index 1, expected number, received string: not a numeric type"},
      {"num('3')", "test:1: stack index 1, expected number, received string: not a numeric type"},
      {"num()", "test:1: stack index 1, expected number, received no value: not a numeric type"},
      {"int(2.0)",
       "test:1: stack index 1, expected number, received number: not a numeric type that fits exactly an integer "
       "(number maybe has significant decimals)"},
      {"int('2')",
       "test:1: stack index 1, expected number, received string: not a numeric type that fits exactly an integer "
       "(number maybe has significant decimals)"},
      {"str(5)", "test:1: stack index 1, expected string, received number"},
      {"bool(nil)", "test:1: stack index 1, expected boolean, received nil"},
      {"bool(0)", "test:1: stack index 1, expected boolean, received number"},
      {"tab(1)",
       "test:1: stack index 1, expected table, received number: value is not a table or a userdata that can behave like one"},
      {"pt(5)", "test:1: stack index 1, expected userdata, received number: value is not a valid userdata"},
      {"pt(other())",
       "test:1: stack index 1, expected userdata, received other: value at this index does not properly reflect the "
       "desired type"},
      {"fn(1)", "test:1: stack index 1, expected function, received number: must be a function or table or a userdata"},
      {"fn({})",
       "test:1: stack index 1, expected function, received table: value's metatable does not have __call overridden in "
       "metatable, cannot call this type"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.call), c.message) << c.call;
}

TEST_F(LuaArgsTest, RequiredReadsAcceptTheirType) {
  EXPECT_EQ(Eval("return num(2.5)"), "2.500000");
  // The subtype is asked for inside Lua, because an integer that came back as a float would still
  // compare equal to 7.
  EXPECT_EQ(Eval("return math.type(int(7))"), "integer");
  // The expected string is built with its length of 3, since a plain C string would end at the
  // zero byte.
  EXPECT_EQ(Eval("return str('a\\0b')"), std::string("a\0b", 3)) << "bytes and length are kept";
  EXPECT_EQ(Eval("return bool(false)"), "false");
  // Tables compare by identity in Lua, so this shows that the very same table comes back and not a
  // copy.
  EXPECT_EQ(Eval("local t = {} return tab(t) == t"), "true");
  EXPECT_EQ(Eval("return tab(point()) ~= nil"), "true") << "a userdata counts as a table";
  EXPECT_EQ(Eval("return pt(point())"), "0.000000");
  EXPECT_EQ(Eval("return fn(function() end)"), "true");
  EXPECT_EQ(Eval("return fn(setmetatable({}, {__call = function() end}))"), "true");
}

// Both results are joined in Lua, which keeps floats and integers apart in the text: opt(1, 2.0)
// gives "1.0" because slot 1 passes through a floating-point number.
TEST_F(LuaArgsTest, OptionalArgumentOfAnotherTypeIsAbsentButKeepsItsSlot) {
  EXPECT_EQ(Eval("local a, b = opt(1.5, 2) return a .. ',' .. b"), "1.5,2");
  EXPECT_EQ(Eval("local a, b = opt(nil, 2) return a .. ',' .. b"), "-1.0,2");
  EXPECT_EQ(Eval("local a, b = opt('x', 2) return a .. ',' .. b"), "-1.0,2") << "the 2 is not shifted into slot 1";
  EXPECT_EQ(Eval("local a, b = opt(1, 2.0) return a .. ',' .. b"), "1.0,-1") << "2.0 is no integer";
  EXPECT_EQ(Eval("local a, b = opt() return a .. ',' .. b"), "-1.0,-1");
}

// The text follows Lua's own conversion, so surrounding spaces and hexadecimal are accepted: '
// 0x10 ' gives 16. Nothing raises an error here, not even a missing argument.
TEST_F(LuaArgsTest, LenientNumberConvertsNumericTextAndGivesZeroForTheRest) {
  EXPECT_EQ(Eval("return lenient('3.5')"), "3.500000");
  EXPECT_EQ(Eval("return lenient(' 0x10 ')"), "16.000000");
  EXPECT_EQ(Eval("return lenient('abc')"), "0.000000");
  EXPECT_EQ(Eval("return lenient({})"), "0.000000");
  EXPECT_EQ(Eval("return lenient()"), "0.000000");
}

// Missing arguments read through Any come back as nil. With count(1, nil, 3) the nil in the middle
// still takes a slot: Count is 3 and Rest(2) holds slots 2 and 3, so 2 values.
TEST_F(LuaArgsTest, MultipleResultsAndAnyValues) {
  lua.Globals().Set("swap", lua.Function([](LuaArgs& a) { return a.Return(a.Any(2), a.Any(1)); }));
  lua.Globals().Set("count", lua.Function([](LuaArgs& a) { return a.Return(a.Count(), a.Rest(2).size()); }));
  EXPECT_EQ(Eval("local a, b = swap('x', 7) return a .. b"), "7x");
  EXPECT_EQ(Eval("local a, b = swap() return tostring(a) .. tostring(b)"), "nilnil");
  EXPECT_EQ(Eval("local n, r = count(1, nil, 3) return n .. ',' .. r"), "3,2");
}

TEST_F(LuaArgsTest, ExceptionsBecomeLuaErrors) {
  // The return type is written out because a body that only throws would be deduced as void. The
  // text arrives with "lua: error: " in front and no script position, unlike a failed argument
  // read.
  lua.Globals().Set("fail", lua.Function([](LuaArgs& a) -> int { throw LuaError("module 'x' not found"); }));
  lua.Globals().Set("std", lua.Function([](LuaArgs&) -> int { throw std::runtime_error("plain"); }));
  lua.Globals().Set("overload", lua.Function([](LuaArgs& a) -> int { a.NoMatchingOverload(); }));
  EXPECT_EQ(ErrorOf("fail()"), "lua: error: module 'x' not found");
  EXPECT_EQ(ErrorOf("std()"), "plain");
  EXPECT_EQ(ErrorOf("overload()"),
            "test:1: sol: no matching function call takes this number of arguments and the specified types");
}

TEST_F(LuaArgsTest, ALuaErrorUnwindsThroughCppDestructors) {
  // Static because a local struct may not use an automatic variable of the function around it.
  static int alive = 0;
  struct Guard {
    Guard() { ++alive; }
    ~Guard() { --alive; }
  };
  // The guard and the string exist before the read that fails, so the error has to leave the
  // function past two live objects.
  lua.Globals().Set("guarded", lua.Function([](LuaArgs& a) {
    Guard guard;
    std::string held(100, 'x');  // a heap block that would leak without unwinding
    return a.Return(a.Number(1));
  }));
  EXPECT_EQ(ErrorOf("guarded('no')"), "test:1: stack index 1, expected number, received string: not a numeric type");
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(Eval("return guarded(4)"), "4.000000");
  EXPECT_EQ(alive, 0);
}

// The use count of the shared pointer shows who still owns the capture: the test holds one
// reference and the bound function one.
TEST_F(LuaArgsTest, CapturedStateLivesWithTheFunction) {
  auto counter = std::make_shared<int>(0);
  {
    // The handle f dies with this block, after which the global "tick" alone keeps the function
    // reachable.
    LuaRef f = lua.Function([counter](LuaArgs& a) { return a.Return(++*counter); });
    lua.Globals().Set("tick", f);
  }
  EXPECT_EQ(Eval("tick() tick() return tick()"), "3");
  EXPECT_EQ(counter.use_count(), 2);
  // Clearing the global only makes the function unreachable. Its capture is released when the
  // collector gets to it, hence the full collections before the last count.
  lua.Globals().Set("tick", kLuaNil);
  Eval("collectgarbage() collectgarbage()");
  EXPECT_EQ(counter.use_count(), 1) << "collecting the function destroys its capture";
}

}  // namespace
}  // namespace qs::test
