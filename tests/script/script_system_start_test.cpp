// Level start: the load order of the scripts, the libraries a level gets, private environments,
// `player`, the carried `game` table, a fresh state at every start, and the random seed.
#include "script_system_fixture.h"

#include "script/Lua.h"

#include <string>
#include <vector>

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;

// Each script prints once at top level and once from on_start, so the ten lines show both the
// order within each pass and that the second pass waits for the first to finish.
TEST_F(ScriptSystemTest, ScriptsLoadInLevelOrderAndStartInTheSameOrder) {
  auto script = [](const std::string& name) {
    return "print('" + name + "')\nfunction on_start() print('start " + name + "') end\n";
  };
  scene.scene_script = script("scene");
  AddFile("first.lua", script("first"));
  AddFile("second.lua", script("second"));
  // Created before "newer" and yet expected after it.
  AddScripted("older", script("older"));
  AddScripted("newer", script("newer"));

  scripts.Start(context);

  EXPECT_EQ(Printed(), (Lines{"scene", "first", "second", "newer", "older", "start scene", "start first",
                              "start second", "start newer", "start older"}))
      << "top-level code runs in load order (entity scripts newest first), then every on_start";
  EXPECT_TRUE(log.Has("info ", "Scripts: 5 running"));
}

TEST_F(ScriptSystemTest, ALevelWithoutScriptsSaysNoneRun) {
  scripts.Start(context);
  EXPECT_TRUE(log.Has("info ", "Scripts: 0 running"));
}

// Both entities carry a script; the Template component is the one difference between them.
TEST_F(ScriptSystemTest, TemplatesRunNoScriptAtLevelStart) {
  const Entity prototype = AddScripted("prototype", "print('prototype')");
  scene.registry.Emplace<Template>(prototype);
  AddScripted("live", "print('live')");

  scripts.Start(context);

  EXPECT_EQ(Printed(), Lines{"live"});
  EXPECT_TRUE(log.Has("info ", "Scripts: 1 running"));
}

TEST_F(ScriptSystemTest, OnlyTheSafeLibrariesAreOpen) {
  // type() turns a missing library or function into "nil" instead of an error, so one script can
  // check them in one go. `os` is there but cut down to its clock and date functions.
  AddFile("libs.lua",
          "print(type(package), type(io), type(debug), type(require))\n"
          "print(type(os), type(string), type(table), type(math), type(coroutine), type(utf8))\n"
          "print(type(os.clock), type(os.date), type(os.time), type(os.difftime))\n"
          "print(type(os.execute), type(os.remove), type(os.rename), type(os.exit), type(os.getenv), "
          "type(os.tmpname))\n");

  scripts.Start(context);

  EXPECT_EQ(Printed(), (Lines{"nil  nil  nil  function", "table  table  table  table  table  table",
                              "function  function  function  function", "nil  nil  nil  nil  nil  nil"}))
      << "require is the host's own";
}

TEST_F(ScriptSystemTest, PrecompiledChunksAreRefused) {
  std::string bytecode;
  {
    LuaState maker;
    maker.OpenLibraries({LuaLib::Base, LuaLib::String});
    // load() compiles the inner text and string.dump() turns it into bytes without calling it, so
    // "bytecode ran" could come just from the host running the result.
    LuaResult dumped = maker.Run("return string.dump(load('print(\"bytecode ran\")'))", "=maker");
    ASSERT_TRUE(dumped.ok) << dumped.error;
    bytecode = *dumped.First().ToString();
  }
  AddFile("compiled.lua", bytecode);

  scripts.Start(context);

  EXPECT_EQ(Errors(), Lines{"Script compiled.lua: attempt to load a binary chunk (mode is 't')"});
  EXPECT_TRUE(Printed().empty()) << "the bytecode never ran";
}

TEST_F(ScriptSystemTest, ScriptsKeepTheirTopLevelNamesButShareTheGlobalTables) {
  // b.lua defines its own open() before a.lua's on_start runs, yet a.lua must still get "A".
  // game.coins crosses over because it changes a field of the shared table instead of assigning a
  // top-level name.
  AddFile("a.lua",
          "secret = 'a'\n"
          "game.coins = 3\n"
          "function open() return 'A' end\n"
          "function on_start() print('a', open(), secret) end\n");
  AddFile("b.lua",
          "function open() return 'B' end\n"
          "function on_start() print('b', open(), tostring(secret), game.coins) end\n");

  scripts.Start(context);

  EXPECT_EQ(Printed(), (Lines{"a  A  a", "b  B  nil  3"}));
}

TEST_F(ScriptSystemTest, EntityScriptsSeeSelfOnlyInTheirHooks) {
  // The entity is created before the file is added but its lines come last, since "--script" files
  // load ahead of entity scripts. `self` is nil at top level and set by the time on_start runs,
  // where the same entity is also passed as `s`.
  AddScripted("door",
              "print('top', tostring(self))\n"
              "function on_start(s) print('start', type(s), getmetatable(s).__name, type(self)) end\n");
  AddFile("types.lua",
          "print(type(player), getmetatable(player).__name)\n"
          "print(pcall(Entity.new))\n");

  scripts.Start(context);

  EXPECT_EQ(Printed(), (Lines{"userdata  Entity", "false  sol: cannot call this constructor (tagged as non-constructible)",
                              "top  nil", "start  userdata  Entity  userdata"}))
      << "player is an Entity even in a level without a player; scripts cannot make one";
}

TEST_F(ScriptSystemTest, TheCarriedGameTextBecomesTheGameTable) {
  // Covers the conversions that could go wrong: 3 must stay an integer and not become 3.0, the
  // array must start at index 1, and the key "1" must stay a string, so nested['1'] is found and
  // nested[1] is nil.
  context.level.game_text = R"({"coins":3,"name":"x","ratio":0.5,"list":[1,"two",true],"nested":{"1":"one"}})";
  AddFile("game.lua",
          "print(game.coins, math.type(game.coins), game.name, game.ratio)\n"
          "print(game.list[1], game.list[2], game.list[3], #game.list, game.nested['1'], game.nested[1])\n");

  scripts.Start(context);

  EXPECT_EQ(Printed(), (Lines{"3  integer  x  0.5", "1  two  true  3  one  nil"}));
}

TEST_F(ScriptSystemTest, CarriedTextThatIsNoJsonObjectLeavesGameEmptySilently) {
  // Plain text, valid JSON that is not an object, an object followed by a comment, and one cut off
  // halfway. next(game) returns nil for an empty table, so a half-read object would show its first
  // key.
  for (const std::string text : {"not json", "[1, 2]", "7", "{\"a\": 1} // note", "{\"a\": "}) {
    SCOPED_TRACE(text);
    log.Clear();
    context.level.game_text = text;
    context.script_files = {{"game.lua", "print(type(game), next(game))"}};

    scripts.Start(context);

    EXPECT_EQ(Printed(), Lines{"table  nil"});
    EXPECT_TRUE(Errors().empty());
  }
}

TEST_F(ScriptSystemTest, EveryStartBuildsAFreshStateAndStopEndsScripting) {
  // Counts in _G, which the scripts of one state share. If the second Start() kept the old state,
  // it would print 2.
  scene.scene_script =
      "_G.starts = (_G.starts or 0) + 1\n"
      "print('starts', starts)\n"
      "function on_update() print('update') end\n";

  scripts.Start(context);
  scripts.Start(context);
  Frame();
  // Frames and a second Stop() after this must be harmless: the single "update" comes from the
  // frame before it.
  scripts.Stop();
  Frame();
  scripts.Stop();

  EXPECT_EQ(Printed(), (Lines{"starts  1", "starts  1", "update"}))
      << "nothing of the first start survives; no update runs once stopped";
}

TEST_F(ScriptSystemTest, TheLevelSeedSeedsLuaRandomNumbers) {
  AddFile("dice.lua", "print(math.random(1, 1000000), math.random(1, 1000000), math.random(1, 1000000))");
  // Clears the log first, so the result is the one line printed by this start and not those of
  // earlier rolls.
  auto roll = [&](uint32_t seed) {
    log.Clear();
    context.level.level_seed = seed;
    scripts.Start(context);
    return Printed();
  };

  const Lines first = roll(1234);
  EXPECT_EQ(roll(1234), first);
  // Three draws from a million values each make an accidental match between two seeds very
  // unlikely, which keeps this check stable.
  EXPECT_NE(roll(4321), first);
}

}  // namespace
}  // namespace qs::test
