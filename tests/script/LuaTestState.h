// A small fixture for the binding layer's tests: a state with the script libraries, a way to run a
// chunk and get its error text, and the pcall idiom that returns a bound function's error message.
#pragma once

#include "script/Lua.h"

#include <gtest/gtest.h>

#include <string>

namespace qs::test {

class LuaTest : public ::testing::Test {
 protected:
  LuaTest() {
    lua.OpenLibraries({LuaLib::Base, LuaLib::Math, LuaLib::String, LuaLib::Table, LuaLib::Coroutine,
                       LuaLib::OsTime, LuaLib::Utf8});
  }

  // Runs the chunk and returns its first result as text ("" for none); fails the test on an error.
  std::string Eval(const std::string& code) {
    LuaResult r = lua.Run(code, "@test");
    EXPECT_TRUE(r.ok) << r.error;
    if (!r.ok || r.values.empty()) return "";
    LuaRef first = r.First();
    if (auto s = first.ToString()) return *s;
    if (auto i = first.ToInteger()) return std::to_string(*i);
    if (auto n = first.ToNumber()) return std::to_string(*n);
    if (auto b = first.ToBool()) return *b ? "true" : "false";
    return first.IsNil() ? "nil" : "?";
  }

  // The message of the error that the expression raises (through pcall, so no traceback).
  std::string ErrorOf(const std::string& expression) {
    return Eval("local ok, e = pcall(function() return " + expression + " end)\n"
                "if ok then return 'no error' end return tostring(e)");
  }

  LuaState lua;
};

}  // namespace qs::test
