// Usertypes: properties (read-only and read-write, typed setters), methods and the object check,
// metamethods with operand overloads, constructors, refused construction, members added later,
// value copies and destruction by the collector.
#include "LuaTestState.h"

#include <lua.h>

#include <cmath>
#include <cstdio>

namespace qs::test {
namespace {

// Two C++ types are bound to Lua in the fixture's constructor, and the tests then run short
// scripts and compare results or error messages as exact text. Vec is a value type with
// constructors, properties, methods and operators; Handle can't be built by scripts, so the host
// places one with id 7 in the global h before each fixture test. Setters receive the stored object
// by reference, so a write through h changes later reads in the same test. Eval prints Lua floats
// with six decimals and integers plainly, which tells the two kinds of result apart.
struct Vec {
  float x = 0, y = 0, z = 0;
};
// The setters of slot, flag and at write this one field, so reading h.id afterwards shows what
// they did.
struct Handle {
  unsigned id = 0;
};

class LuaUsertypeTest : public LuaTest {
 protected:
  LuaUsertypeTest() {
    // Makes the getter and setter for one component. The pointer to member is captured by value
    // because the lambdas outlive this call.
    auto component = [](float Vec::*member) {
      return std::make_pair([member](const Vec& v) { return v.*member; },
                            [member](Vec& v, float value) { v.*member = value; });
    };
    LuaUsertype<Vec> vec(lua.Get(), "vec");
    auto [gx, sx] = component(&Vec::x);
    auto [gy, sy] = component(&Vec::y);
    auto [gz, sz] = component(&Vec::z);
    // The count excludes the type table, so vec(1, 2, 3) arrives with 3 arguments. No argument
    // gives zeros, one number fills the three components, three numbers fill them in order, and
    // anything else is refused as no matching overload.
    vec.Constructor([](LuaArgs& a) {
         if (a.Count() == 0) return a.Return(Vec{});
         if (a.Count() == 1 && a.IsNumber(1)) {
           const float n = static_cast<float>(a.Number(1));
           return a.Return(Vec{n, n, n});
         }
         if (a.Count() == 3 && a.IsNumber(1) && a.IsNumber(2) && a.IsNumber(3)) {
           return a.Return(Vec{float(a.Number(1)), float(a.Number(2)), float(a.Number(3))});
         }
         a.NoMatchingOverload();
       })
        .Static("new", [](LuaArgs& a) {
          if (a.Count() != 0) a.NoMatchingOverload();
          return a.Return(Vec{});
        })
        .Property("x", gx, sx)
        .Property("y", gy, sy)
        .Property("z", gz, sz)
        .ReadOnly("length", [](const Vec& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); })
        .Method("scaled", [](Vec& v, LuaArgs& a) {
          // Argument 1 is the object itself, so the factor in v:scaled(2) is argument 2.
          const float k = static_cast<float>(a.Number(2));
          return a.Return(Vec{v.x * k, v.y * k, v.z * k});
        })
        .Method("set", [](Vec& v, LuaArgs& a) {
          v.x = float(a.Number(2));
          v.y = float(a.Number(3));
          v.z = float(a.Number(4));
        })
        .Meta("__mul", [](LuaArgs& a) {
          // Lua passes the operands in written order, so vec * 2 has the object first and 2 * vec
          // has it second. OptUser gives null for a value of another type, which lets the next
          // form be tried. Two vecs fail both number tests and reach the componentwise product.
          if (Vec* v = a.OptUser<Vec>(1); v && a.IsNumber(2)) {
            const float k = float(a.Number(2));
            return a.Return(Vec{v->x * k, v->y * k, v->z * k});
          }
          if (Vec* v = a.OptUser<Vec>(2); v && a.IsNumber(1)) {
            const float k = float(a.Number(1));
            return a.Return(Vec{v->x * k, v->y * k, v->z * k});
          }
          if (a.Is<Vec>(1) && a.Is<Vec>(2)) {
            const Vec& p = a.User<Vec>(1);
            const Vec& q = a.User<Vec>(2);
            return a.Return(Vec{p.x * q.x, p.y * q.y, p.z * q.z});
          }
          a.NoMatchingOverload();
        })
        .Meta("__eq", [](LuaArgs& a) {
          // Lua calls __eq only for two different userdata; comparing an object with itself is
          // settled before this point.
          const Vec& p = a.User<Vec>(1);
          const Vec& q = a.User<Vec>(2);
          return a.Return(p.x == q.x && p.y == q.y && p.z == q.z);
        })
        .Meta("__tostring", [](LuaArgs& a) {
          const Vec& v = a.User<Vec>(1);
          char text[96];
          // snprintf stays within the 96 bytes and cuts longer text, which very large components
          // would produce.
          std::snprintf(text, sizeof text, "vec(%.3f, %.3f, %.3f)", v.x, v.y, v.z);
          return a.Return(text);
        });

    // The builder is a temporary, but the registration stays in the state after it is gone; a
    // later test looks it up again with Of.
    LuaUsertype<Handle>(lua.Get(), "Handle")
        .NotConstructible()
        .ReadOnly("id", [](const Handle& h) { return h.id; })
        .Property("slot", [](const Handle& h) { return h.id % 16; }, [](Handle& h, int slot) { h.id = slot; })
        .Property("flag", [](const Handle& h) { return h.id != 0; }, [](Handle& h, bool on) { h.id = on ? 1 : 0; })
        .Property("at", [](const Handle&) { return Vec{1, 2, 3}; }, [](Handle& h, const Vec& v) { h.id = unsigned(v.x); })
        .Meta("__eq", [](LuaArgs& a) { return a.Return(a.User<Handle>(1).id == a.User<Handle>(2).id); });
    lua.Globals().Set("h", Handle{7});
  }
};

TEST_F(LuaUsertypeTest, PropertiesReadWriteAndRefuse) {
  EXPECT_EQ(Eval("local v = vec(1, 2, 3) v.x = 5 return v.x + v.y"), "7.000000");
  EXPECT_EQ(Eval("return vec(3, 0, 4).length"), "5.000000");
  EXPECT_EQ(Eval("return h.id"), "7");
  EXPECT_EQ(Eval("return h.nothing"), "nil") << "an unknown name reads nil";
  // ErrorOf is given expressions, so an assignment is wrapped in a function that is called at
  // once.
  EXPECT_EQ(ErrorOf("(function() h.id = 3 end)()"), "test:1: sol: cannot write to a readonly property");
  EXPECT_EQ(ErrorOf("(function() vec().length = 3 end)()"), "test:1: sol: cannot write to a readonly property");
  EXPECT_EQ(ErrorOf("(function() h.nothing = 3 end)()"),
            "test:1: sol: cannot set (new_index) into this object: no defined new_index operation on usertype");
  EXPECT_EQ(Eval("return h.id"), "7") << "a refused write changes nothing";
}

TEST_F(LuaUsertypeTest, SettersCheckTheValueType) {
  struct Case {
    std::string assignment, message;
  };
  // The value is at stack index 3 because __newindex receives the object, the key and the value.
  // The checks are strict: 2.0 isn't taken for an int, 1 isn't taken for true, and a Handle isn't
  // taken for a Vec.
  const std::vector<Case> cases = {
      {"vec().x = 'a'", "test:1: stack index 3, expected number, received string: not a numeric type"},
      {"h.slot = 2.0",
       "test:1: stack index 3, expected number, received number: not a numeric type that fits exactly an integer "
       "(number maybe has significant decimals)"},
      {"h.flag = 1", "test:1: stack index 3, expected boolean, received number"},
      {"h.at = 1", "test:1: stack index 3, expected userdata, received number: value is not a valid userdata"},
      {"h.at = h",
       "test:1: stack index 3, expected userdata, received Handle: value at this index does not properly reflect the "
       "desired type"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf("(function() " + c.assignment + " end)()"), c.message) << c.assignment;
  }
  // These three lines change the same h, so its id goes 3, 1, 9; the last comes from vec(9), whose
  // x is 9.
  EXPECT_EQ(Eval("h.slot = 3 return h.id"), "3");
  EXPECT_EQ(Eval("h.flag = true return h.id"), "1");
  EXPECT_EQ(Eval("h.at = vec(9) return h.id"), "9");
}

TEST_F(LuaUsertypeTest, ValuesAreCopies) {
  EXPECT_EQ(Eval("h.at.x = 5 return h.at.x"), "1.000000") << "a read gives a new copy";
  // Plain b = a would give two names to one userdata. Multiplying by 1 makes a new object, so a.x
  // stays 1.
  EXPECT_EQ(Eval("local a = vec(1) local b = a * 1 b.x = 9 return a.x"), "1.000000");
}

TEST_F(LuaUsertypeTest, MethodsNeedTheirObject) {
  EXPECT_EQ(Eval("return vec(1, 2, 3):scaled(2).z"), "6.000000");
  EXPECT_EQ(Eval("local v = vec() v:set(1, 2, 3) return v.y"), "2.000000");
  const std::string selfError =
      "test:1: sol: received nil for 'self' argument (use ':' for accessing member functions, make sure member variables "
      "are preceeded by the actual object with '.' syntax)";
  // With a dot no object is passed, and 2 arrives as argument 1, where the object is expected.
  EXPECT_EQ(ErrorOf("vec(1).scaled(2)"), selfError);
  EXPECT_EQ(ErrorOf("vec(1).scaled(h, 2)"), selfError) << "an object of another type is refused too";
  // The object takes index 1 and the two numbers take 2 and 3, so the missing z is reported as
  // index 4.
  EXPECT_EQ(ErrorOf("vec(1):set(1, 2)"), "test:1: stack index 4, expected number, received no value: not a numeric type");
  EXPECT_EQ(Eval("return vec.scaled(vec(1), 3).x"), "3.000000") << "the type table reaches the methods";
  // Properties check their object the same way when their accessors are reached by hand.
  EXPECT_EQ(ErrorOf("getmetatable(h).__index(vec(1), 'id')"), selfError);
  EXPECT_EQ(ErrorOf("getmetatable(h).__newindex(vec(1), 'slot', 3)"), selfError);
  EXPECT_EQ(Eval("return getmetatable(h).__index(h, 'id')"), "7");
  // Userdata that are no usertype's values: a light one whose memory starts as a vec's block
  // starts (with its metatable's address), and one too small to hold anything.
  lua_State* L = lua.Get();
  // Static storage keeps the address valid for as long as the global light may hold it.
  static const void* forged[4];
  // PushTo leaves the metatable on top of the stack; its address is stored, and the pop restores
  // the stack. The setglobal calls below remove the values they store.
  lua.Run("return getmetatable(vec())", "@test").First().PushTo(L);
  forged[0] = lua_topointer(L, -1);
  lua_pop(L, 1);
  lua_pushlightuserdata(L, forged);
  lua_setglobal(L, "light");
  // The block has zero bytes and no user values, so reading a header from it would run past its
  // end; the object check must refuse it without looking inside.
  lua_newuserdatauv(L, 0, 0);
  lua_setglobal(L, "tiny");
  EXPECT_EQ(ErrorOf("vec.scaled(light, 2)"), selfError);
  EXPECT_EQ(ErrorOf("vec.scaled(tiny, 2)"), selfError);
  EXPECT_EQ(ErrorOf("getmetatable(h).__index(tiny, 'id')"), selfError);
}

TEST_F(LuaUsertypeTest, MetamethodsTryTheirOperandForms) {
  EXPECT_EQ(Eval("return tostring(vec(1, 2, 3) * 2)"), "vec(2.000, 4.000, 6.000)");
  EXPECT_EQ(Eval("return tostring(2 * vec(1, 2, 3))"), "vec(2.000, 4.000, 6.000)");
  // vec(2) is (2, 2, 2), so the componentwise product matches the two scalar forms above.
  EXPECT_EQ(Eval("return tostring(vec(1, 2, 3) * vec(2))"), "vec(2.000, 4.000, 6.000)");
  // The vec is the left operand, so its __mul is the one that runs, and 'x' fits none of the three
  // forms.
  EXPECT_EQ(ErrorOf("vec(1) * 'x'"),
            "test:1: sol: no matching function call takes this number of arguments and the specified types");
  EXPECT_EQ(Eval("return vec(1, 2, 3) == vec(1, 2, 3)"), "true");
  // 0 / 0 is NaN, which is unequal to itself. The two sides are separate objects, so __eq compares
  // the components and answers false.
  EXPECT_EQ(Eval("return vec(0 / 0) == vec(0 / 0)"), "false");
}

TEST_F(LuaUsertypeTest, ConstructorsAndRefusedConstruction) {
  EXPECT_EQ(Eval("return tostring(vec())"), "vec(0.000, 0.000, 0.000)");
  EXPECT_EQ(Eval("return tostring(vec(2))"), "vec(2.000, 2.000, 2.000)");
  EXPECT_EQ(Eval("return tostring(vec.new())"), "vec(0.000, 0.000, 0.000)");
  EXPECT_EQ(ErrorOf("vec(1, 2)"),
            "test:1: sol: no matching function call takes this number of arguments and the specified types");
  // vec(1) is valid but vec.new(1) isn't: new is a separate static function that takes no
  // arguments.
  EXPECT_EQ(ErrorOf("vec.new(1)"),
            "test:1: sol: no matching function call takes this number of arguments and the specified types");
  // Handle.new exists and raises this message, rather than failing as a call to nil.
  EXPECT_EQ(ErrorOf("Handle.new()"), "test:1: sol: cannot call this constructor (tagged as non-constructible)");
  EXPECT_EQ(Eval("return type(Handle)"), "table");
}

TEST_F(LuaUsertypeTest, MembersCanBeAddedToAFinishedType) {
  // Of finds the type that the fixture registered, so members added through it show up on h, which
  // was created earlier.
  auto type = LuaUsertype<Handle>::Of(lua.Get());
  ASSERT_TRUE(type.Valid());
  type.Method("double", [](Handle& h, LuaArgs& a) { return a.Return(h.id * 2); });
  EXPECT_EQ(Eval("return h:double()"), "14") << "existing values see the new member";
  // The id is unsigned, so 7 / 2 gives 3 and the result is an integer.
  type.ReadOnly("half", [](const Handle& h) { return h.id / 2; });
  EXPECT_EQ(Eval("return h.half"), "3");
  // A method and a property of one name: reads give the method, whichever came first.
  type.ReadOnly("double", [](const Handle&) { return 0; });
  EXPECT_EQ(Eval("return h:double()"), "14");
  // Here the property came first and the method second, and the read still gives the method: 3 +
  // 100 = 103.
  type.Method("half", [](Handle& h, LuaArgs& a) { return a.Return(h.id / 2 + 100); });
  EXPECT_EQ(Eval("return h:half()"), "103");
  // Writes look at the property even though reads prefer the method, and this one was added
  // without a setter.
  EXPECT_EQ(ErrorOf("(function() h.double = 1 end)()"), "test:1: sol: cannot write to a readonly property");
  // A getter that reads its arguments sees the object and the name it was read under.
  type.ReadOnly("named", [](Handle& h, LuaArgs& a) {
    return a.Return(a.String(2) + "/" + std::to_string(a.Count()) + "/" + std::to_string(a.User<Handle>(1).id + h.id));
  });
  EXPECT_EQ(Eval("return h.named"), "named/2/14");
  EXPECT_EQ(Eval("return getmetatable(h).__index(h, 'named', 'extra')"), "named/3/14");
  EXPECT_EQ(ErrorOf("h.double(vec(1))"),
            "test:1: sol: received nil for 'self' argument (use ':' for accessing member functions, make sure member "
            "variables are preceeded by the actual object with '.' syntax)")
      << "a later member checks its object too";
  // Vec* was never registered and isn't taken for Vec, so Of returns an object that isn't valid.
  EXPECT_FALSE(LuaUsertype<Vec*>::Of(lua.Get()).Valid());
}

TEST_F(LuaUsertypeTest, HandlesCompareByValueAndHostReadsThem) {
  lua.Globals().Set("h2", Handle{7});
  EXPECT_EQ(Eval("return h == h2"), "true");
  EXPECT_EQ(Eval("local t = {} t[h] = 1 return t[h2]"), "nil") << "two userdata are two table keys";
  // The pointer leads to the value that the global h holds, so it stays usable after the temporary
  // LuaRef is gone, as long as the global keeps that value alive. Asking for another type gives
  // null.
  Handle* h = lua.Globals().Get("h").ToUser<Handle>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->id, 7u);
  EXPECT_EQ(lua.Globals().Get("h").ToUser<Vec>(), nullptr);
}

// The test makes its own state instead of using the fixture's, because it has to close the state
// before the last check.
TEST(LuaUsertypeLifetime, ValuesAreDestroyedByTheCollector) {
  // A local struct can't use automatic variables of the enclosing function, so the counter has to
  // be static.
  static int alive = 0;
  struct Counted {
    Counted() { ++alive; }
    // Copies count too, and with this constructor declared a move becomes a copy, so the counter
    // also covers the objects passed into Lua.
    Counted(const Counted&) { ++alive; }
    ~Counted() { --alive; }
  };
  {
    LuaState lua;
    lua.OpenLibraries({LuaLib::Base});
    LuaUsertype<Counted>(lua.Get(), "counted").Constructor([](LuaArgs& a) { return a.Return(Counted{}); });
    // The script creates 11 objects. The ten from the loop are unreachable when the collections
    // run, while the later use of keep holds the first one alive, and the global KEEP holds it
    // after the chunk returns.
    LuaResult r = lua.Run("local keep = counted() for i = 1, 10 do local c = counted() end "
                          "collectgarbage() collectgarbage() KEEP = keep", "@t");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(alive, 1);
  }
  EXPECT_EQ(alive, 0) << "closing the state destroys what is left";
}

}  // namespace
}  // namespace qs::test
