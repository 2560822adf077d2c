// What scripts reach of the plug-ins: the native tables and their JSON convention both ways,
// `plugins`, the run_lua bridge and when it is there, and the plug-ins' scripts at level start.
#include "plugin_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;

// The tests write plug-in folders with a manifest and, for some, a native library, load them
// through the manager, and start scripts that call into them. Values cross as JSON in both
// directions: native answers become Lua values, and what run_lua gives back is JSON text. Plug-ins
// must be loaded before scripting starts, since that is when their tables, their scripts and the
// bridge are set up. Stopping the scripts takes the bridge away again.
TEST_F(PluginScriptTest, NativeAnswersAndArgumentsCrossAsJson) {
  MakePlugin(dir / "plugins", "cases", R"({"native":"libcases.so"})", "cases");
  MakePlugin(dir / "plugins", "refuser", R"({"version":"1.0","native":"librefuser.so"})", "refuser");
  plugins.LoadAll({dir / "plugins"});
  AddFile("t.lua",
          "print(cases.forty_two(), math.type(cases.forty_two()))\n"
          "print(cases.hello(), cases.empty() == '', cases.none() == nil, select('#', cases.none()))\n"
          "local p = cases.point() print(type(p), p.x, p.y, p.z)\n"
          "print(cases.echo())\n"
          "print(cases.echo(1, nil, 'é', true, 2.5, {1, 2}, {k = 'v'}, vec3(1, 2, 3), nil))\n"
          "local o = {echo = cases.echo} print(o:echo())\n"
          "local before = cases.echoes()\n"
          "print(pcall(cases.echo, {[true] = 1}))\n"
          "print(pcall(cases.echo, string.char(255)))\n"
          "print(cases.echoes() == before)\n"
          "print(refuser == nil)\n");

  scripts.Start(context);

  const Lines printed = Printed();
  ASSERT_EQ(printed.size(), 10u) << ::testing::PrintToString(Errors());
  EXPECT_EQ(printed[0], "42  integer");
  EXPECT_EQ(printed[1], "hello  true  true  1");
  EXPECT_EQ(printed[2], "userdata  1.0  2.5  -3.0") << "an object of exactly x, y and z is a vec3";
  EXPECT_EQ(printed[3], "=[]");
  EXPECT_EQ(printed[4], R"(=[1,null,"é",true,2.5,[1,2],{"k":"v"},{"x":1.0,"y":2.0,"z":3.0},null])")
      << "every argument counts, nil as null";
  EXPECT_EQ(printed[5], R"(=[{"echo":null}])") << "the colon passes the table itself";
  EXPECT_EQ(printed[6].rfind("false  ", 0), 0u) << printed[6];
  EXPECT_EQ(printed[7].rfind("false  ", 0), 0u) << printed[7];
  EXPECT_EQ(printed[8], "true") << "an argument JSON can't hold raises before the call";
  EXPECT_EQ(printed[9], "true") << "a refused plug-in gets no global";
}

TEST_F(PluginScriptTest, NativeAnswersTooDeepOrTooBigForLuaAreReadSafely) {
  MakePlugin(dir / "plugins", "cases", R"({"native":"libcases.so"})", "cases");
  plugins.LoadAll({dir / "plugins"});
  // The first number is past Lua's integers and becomes the float 2^64, while the second is the
  // largest integer and stays exact. The deep answer can't become a table, so the script gets a
  // string and #d is its length.
  AddFile("t.lua",
          "local h = cases.huge() print(math.type(h[1]), h[1] == 2^64, h[2] == math.maxinteger)\n"
          "local d = cases.deep() print(type(d), #d)\n");
  scripts.Start(context);

  EXPECT_EQ(Printed(), (Lines{"float  true  true", "string  1200"}))
      << "past Lua's integers a float; JSON too deep stays the text the plug-in gave";
  EXPECT_TRUE(log.Has("warn ", "Plug-in cases function deep: JSON nested deeper than 512 levels; ignored"));
}

TEST_F(PluginScriptTest, PluginsListsEveryPluginAndNativesJoinAnExistingTable) {
  // The id is also the name of a standard Lua table. The plug-in's functions must be added to that
  // table, or math.floor would be lost to every script.
  MakePlugin(dir / "plugins", "math",
             R"({"name":"Maths","version":"2","description":"More maths","native":"libmath.so"})", "cases");
  MakePlugin(dir / "plugins", "refuser", R"({"version":"1.0","native":"librefuser.so"})", "refuser");
  // An empty manifest is enough to be listed: the name falls back to the id, and version and
  // description are empty.
  MakePlugin(dir / "plugins", "zscripts", "{}");
  plugins.LoadAll({dir / "plugins"});
  // The last line compares two calls: each gives a new table, so a script that changes its copy
  // does not alter what others see.
  AddFile("t.lua",
          "print(math.forty_two(), math.floor(2.5))\n"
          "for i, p in ipairs(plugins()) do print(i, p.id, p.name, p.version, p.description, p.native) end\n"
          "print(plugins() ~= plugins())\n");

  scripts.Start(context);

  // Empty texts show up as wider gaps, since each still has its separators. The refused plug-in is
  // listed too, with native false.
  EXPECT_EQ(Printed(), (Lines{"42  2", "1  math  Maths  2  More maths  true", "2  refuser  refuser  1.0    false",
                              "3  zscripts  zscripts      false", "true"}))
      << ::testing::PrintToString(Errors());
}

TEST_F(PluginScriptTest, PluginsIsEmptyWithoutAManager) {
  // Scripts may loop over plugins() without a check, so with no manager it must answer an empty
  // table and not nil.
  context.plugins = nullptr;
  AddFile("t.lua", "print(#plugins(), type(plugins()))");
  scripts.Start(context);
  EXPECT_EQ(Printed(), (Lines{"0  table"}));
}

TEST_F(PluginScriptTest, PluginScriptsStartBeforeTheBridgeAndTheBridgeEndsWithScripting) {
  MakePlugin(dir / "plugins", "cases", R"({"native":"libcases.so","scripts":["main.lua"]})", "cases");
  // The same call is made twice, in the main chunk and in on_start, to show the moment the bridge
  // appears. The main chunk gets the library's "no level" answer, and on_start gets a real one.
  WriteText(dir / "plugins" / "cases" / "main.lua",
            "print('main', cases.lua('return 1'))\n"
            "function on_start() print('start', cases.lua('return {a=1}').a) end\n");
  plugins.LoadAll({dir / "plugins"});
  AddFile("t.lua", "print('file', cases.lua('return 2'))");

  scripts.Start(context);

  // The order is the plug-in's main chunk, then the level file's, and on_start after both. The
  // bridge is there by the second step, so "file" already prints 2.
  EXPECT_EQ(Printed(), (Lines{"main  no level", "file  2", "start  1"}))
      << "run_lua gives null while the plug-ins' main chunks run\n" << ::testing::PrintToString(Errors());
  EXPECT_TRUE(log.Has("info ", "Scripts: 2 running"));
  ASSERT_TRUE(plugins.Bridge());
  scripts.Stop();
  EXPECT_FALSE(plugins.Bridge());
  // After the stop the native side gets a null pointer, which differs from the text "null" that a
  // running script host gives for nil or an error.
  EXPECT_EQ(PluginHostApi::RunLua("return 1"), nullptr);
}

TEST_F(PluginScriptTest, RunLuaGivesCompactJsonOrNullAndReportsFailures) {
  struct Case {
    std::string source;
    std::string json;
    std::string error;  // a fragment of the reported error; empty for none
  };
  // The order of the cases matters: "marker = 5" sets a global that the next case reads, which
  // shows that the calls share one state. Only the first returned value is kept, so 'é', 2 gives
  // just the text.
  const std::vector<Case> cases = {
      {"return {a = 1}", R"({"a":1})", ""},
      {"return 'é', 2", R"("é")", ""},
      {"return {1, 2, {x = 1, y = 2, z = 3}}", R"([1,2,{"x":1,"y":2,"z":3}])", ""},
      {"marker = 5", "null", ""},
      {"return marker", "5", ""},
      {"return nil", "null", ""},
      {"error('boom')", "null", "Script plugin run_lua: plugin:1: boom"},
      {"return (", "null", "Script plugin run_lua: plugin:1:"},
      {"return {[true] = 1}", "null", "Script plugin run_lua: "},
      {"return string.char(255)", "null", "Script plugin run_lua: "},
  };
  // No plug-in is needed for the bridge: loading an empty list and starting the scripts is enough.
  plugins.LoadAll({});
  scripts.Start(context);
  ASSERT_TRUE(plugins.Bridge());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // Without this, an error from an earlier case would be counted again in the next one.
    log.Clear();
    // A failure still answers the text "null", so the reported error is what tells it apart from a
    // plain nil.
    EXPECT_EQ(plugins.Bridge()(c.source), c.json);
    const Lines errors = Errors();
    if (c.error.empty()) {
      // The message is evaluated only when the check fails, so errors[0] is not read while the
      // list is empty.
      EXPECT_TRUE(errors.empty()) << errors[0];
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
    }
  }
  // The same answer through the function that native code calls, which gives a C string, so the
  // text is compared and not the pointer.
  EXPECT_STREQ(PluginHostApi::RunLua("return {a = 1}"), R"({"a":1})");
}

}  // namespace
}  // namespace qs::test
