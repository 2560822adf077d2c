// The rules between Lua and JSON that every data path shares (the carried `game` table, save
// data, network messages, properties), and the key names scripts write.
#include "script_system_fixture.h"

#include "app/core/OutsideJson.h"
#include "script/ScriptSystemImpl.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;

// A null expected text marks the case whose result depends on the order in which Lua visits the
// keys.
struct ToJsonCase {
  const char* lua;       // the value of game.v
  const char* expected;  // the carried text
};

// A table becomes an array only if its keys are 1 to n without a gap. Otherwise it is an object
// with its integer keys written as text, and an empty table is an object too. Whole floats such as
// 2^52 are written as integers, but from 2^53 on as floats. NaN, functions and the player become
// null. The parts of a vec3 are single floats, so 0.1 shows its widened digits. A __len metamethod
// has no effect.
TEST_F(ScriptSystemTest, LuaValuesBecomeJsonByTheSharedRules) {
  const ToJsonCase cases[] = {
      {"{}", R"({"v":{}})"},
      {"{10, 20, 30}", R"({"v":[10,20,30]})"},
      {"{10, nil, 30}", R"({"v":{"1":10,"3":30}})"},
      {"{[1] = 'a', [2] = 'b', name = 'c'}", R"({"v":{"1":"a","2":"b","name":"c"}})"},
      {"{[-1] = true}", R"({"v":{"-1":true}})"},
      {"{[1] = 'int', ['1'] = 'str'}", nullptr},  // one of the two, whichever the traversal visits last
      {"3.0", R"({"v":3})"},
      {"3.5", R"({"v":3.5})"},
      {"2^52", R"({"v":4503599627370496})"},
      {"2^53", R"({"v":9.007199254740992e+15})"},
      {"1e16", R"({"v":1e+16})"},
      {"0/0", R"({"v":null})"},
      {"vec3(0.1, 0, 0)", R"({"v":{"x":0.10000000149011612,"y":0.0,"z":0.0}})"},
      {"{print, player, 'x'}", R"({"v":[null,null,"x"]})"},
      {"'caf\u00e9'", "{\"v\":\"caf\u00e9\"}"},
      {"setmetatable({}, {__len = function() return 2 end})", R"({"v":{}})"},
  };
  for (const ToJsonCase& c : cases) {
    SCOPED_TRACE(c.lua);
    // The old level is stopped before its file is replaced, and the text is taken while the new
    // one runs, because a stopped host gives none.
    scripts.Stop();
    context.script_files.clear();
    AddFile("t.lua", std::string("game.v = ") + c.lua);
    scripts.Start(context);
    const std::string text = scripts.SaveGameData();
    if (c.expected) {
      EXPECT_EQ(text, c.expected);
    } else {
      // The integer 1 and the string '1' both become the member "1", so the later one overwrites
      // the earlier.
      EXPECT_TRUE(text == R"({"v":{"1":"int"}})" || text == R"({"v":{"1":"str"}})") << text;
    }
  }
}

TEST_F(ScriptSystemTest, DeepTablesEndInNullAtDepth33) {
  AddFile("t.lua", "local t = game for i = 1, 40 do t.n = {} t = t.n end");
  scripts.Start(context);
  nlohmann::json value = nlohmann::json::parse(scripts.SaveGameData());
  int depth = 0;
  while (value.is_object()) {
    // The assignment takes its argument by value, so the child is copied before the parent that
    // holds it is replaced.
    value = value["n"];
    ++depth;
  }
  // The objects at depths 0 to 32 make 33 steps, after which the loop meets the null. The script
  // nests 40 tables, so the end comes from the bound and not from the data.
  EXPECT_EQ(depth, 33) << "game is depth 0; the member at depth 33 is written as null";
  EXPECT_TRUE(value.is_null());
}

// A single bad key or string makes the whole text empty; nothing is written in part. The bad keys
// are a boolean, a table and a fraction. The bad string is the single byte 255, which never occurs
// in UTF-8.
TEST_F(ScriptSystemTest, GameDataThatCannotBeWrittenIsCarriedAsNothing) {
  const char* cases[] = {"_G.game = nil", "game[true] = 1", "game[{}] = 1", "game[1.5] = 1", "game.s = '\\255'"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    scripts.Stop();
    context.script_files.clear();
    AddFile("t.lua", text);
    scripts.Start(context);
    EXPECT_EQ(scripts.SaveGameData(), "");
  }
  scripts.Stop();
  EXPECT_EQ(scripts.SaveGameData(), "") << "no text while scripting is stopped";
}

// An object becomes a vec3 only with exactly x, y and z, all numbers. The extra w and the string z
// each leave a plain table. Null reads as nil, and the key "1" stays a string, so k[1] finds
// nothing.
TEST_F(ScriptSystemTest, CarriedJsonBecomesLuaValues) {
  context.level.game_text =
      R"({"v":{"x":1,"y":2,"z":3},"w":{"x":1,"y":2,"z":3,"w":4},"s":{"x":1,"y":2,"z":"3"},)"
      R"("a":[1,null,3],"i":3,"u":18446744073709551615,"f":3.5,"k":{"1":true},"t":"caf\u00e9",)"
      R"("h":9223372036854775808,"m":9223372036854775807,"n":-9223372036854775808})";
  AddFile("t.lua",
          "print(tostring(game.v), type(game.w), type(game.s), game.a[1], game.a[2], game.a[3], #game.s)\n"
          "print(math.type(game.i), math.type(game.f), game.k['1'], game.k[1], game.t)\n"
          "print(math.type(game.u), game.u == 2^64, math.type(game.h), game.h == 2^63)\n"
          "print(game.m == math.maxinteger, game.n == math.mininteger)");
  scripts.Start(context);
  EXPECT_EQ(Printed(), (Lines{"vec3(1.000, 2.000, 3.000)  table  table  1  nil  3  0",
                              "integer  float  true  nil  caf\u00e9",
                              "float  true  float  true",  // past Lua's integers: the nearest float, not wrapped
                              "true  true"}));
}

// An array, a bare number, broken text and no text all leave `game` as an empty table, so a script
// can index it without a check.
TEST_F(ScriptSystemTest, OnlyCarriedObjectsBecomeTheGameTable) {
  const char* texts[] = {"[1,2]", "5", "not json", ""};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    scripts.Stop();
    log.Clear();
    context.level.game_text = text;
    context.script_files.clear();
    AddFile("t.lua", "print(type(game), next(game))");
    scripts.Start(context);
    EXPECT_EQ(Printed(), Lines{"table  nil"});
  }
}

TEST_F(ScriptSystemTest, JsonNestedBeyondTheBoundStopsAsNil) {
  // Carried text as deep as outside JSON may be reaches the conversion, which stops at its bound;
  // deeper text is refused before it is parsed, so `game` stays empty.
  const struct {
    int depth;
    std::string printed;
    // Tells which of the two warnings is expected. Each case checks that one is present and the
    // other absent.
    bool refused;
  } cases[] = {{kMaxOutsideJsonDepth - 1, std::to_string(kMaxJsonToLuaDepth), false}, {20000, "0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    scripts.Stop();
    log.Clear();
    context.script_files.clear();
    // The object around the arrays is a level too, so one less than the outside bound is the
    // deepest text still accepted. In the refused case game.d is nil, and the script's loop prints
    // 0.
    context.level.game_text = "{\"d\":" + std::string(c.depth, '[') + std::string(c.depth, ']') + "}";
    AddFile("t.lua",
            "local n, t = 0, game.d while type(t) == 'table' do n = n + 1 t = t[1] end print(n)");
    scripts.Start(context);
    EXPECT_EQ(Printed(), Lines{c.printed})
        << "the arrays below the bound convert to nil instead of exhausting the stack";
    EXPECT_EQ(log.Has("warn ", "The carried game table: JSON nested deeper than 512 levels; ignored"), c.refused);
    EXPECT_EQ(log.Has("warn ", "Scripts: JSON nested deeper than 128 levels; the deeper values read as nil"), !c.refused)
        << "a cut is said";
  }
}

// A table reached twice is simply written twice; only one that contains itself is refused, whether
// directly, through a second table or through prev and next links. The doubling tables are small
// in memory, but 30 levels would write 2^30 copies. Such a value has to be stopped while it is
// being written, not measured afterwards.
TEST_F(ScriptSystemTest, SharedTablesAreWrittenWhileSelfHoldingAndHugeValuesAreRefused) {
  const std::string tooLarge = "value too large to save (more than 4 MiB as JSON)";
  const std::string cycle = "value can't be saved: a table holds itself";
  const struct {
    const char* lua;
    std::string text;   // the carried text; empty: refused
    std::string error;  // in the warning when refused
  } cases[] = {
      {"local s = {1} game.a = s game.b = {s, s}", R"({"a":[1],"b":[[1],[1]]})", ""},
      {"game.me = game", "", cycle},
      {"local a, b = {}, {} a.b = b b.a = a game.x = a", "", cycle},
      {"local n = {} for i = 1, 3 do n[i] = {i = i} end for i = 1, 3 do n[i].next = n[i + 1] n[i].prev = n[i - 1] end "
       "game.list = n[1]",
       "", cycle},
      {"local t = {1} for i = 1, 30 do t = {a = t, b = t} end game.t = t", "", tooLarge},
      {"local t = {('x'):rep(100 * 1024)} for i = 1, 20 do t = {t, t} end game.t = t", "", tooLarge},
      {"game.big = ('x'):rep(4 * 1024 * 1024)", "", tooLarge},
      {"game.k = {} for i = 1, 300000 do game.k[i] = i end", "", tooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lua);
    scripts.Stop();
    log.Clear();
    context.script_files.clear();
    AddFile("t.lua", c.lua);
    scripts.Start(context);
    EXPECT_EQ(scripts.SaveGameData(), c.text);
    if (!c.error.empty()) {
      EXPECT_TRUE(log.Has("warn ", "Scripts: the game table could not be carried to the next level: " + c.error));
    }
  }
  scripts.Stop();
  context.script_files.clear();
  AddFile("t.lua", "game.s = ('x'):rep(3 * 1024 * 1024)");
  scripts.Start(context);
  // The eight extra bytes are the braces, the quoted name, the colon and the quotes around the
  // value.
  EXPECT_EQ(scripts.SaveGameData().size(), 3u * 1024u * 1024u + 8u) << "a large value within the bound is carried";
}

// A letter gives the code of its capital, so w is 87, and a digit gives its own character code.
// 'Space' is accepted in other cases, but 'F1' and 'ESC' are not, although 'f2' is valid in lower
// case. Anything unknown, including the empty name, gives -1.
TEST(ScriptKeyNames, LettersDigitsAndTheNamedKeys) {
  const std::pair<const char*, int> cases[] = {
      {"space", 32}, {"Space", 32}, {"SPACE", 32}, {"w", 87},  {"7", 55},   {"left", 263}, {"enter", 257},
      {"f2", 291},   {"alt", 342},  {"F1", -1},    {"F5", -1}, {"F10", -1}, {"ESC", -1},   {"-", -1},
      {"", -1},      {"ww", -1}};
  for (const auto& [name, code] : cases) EXPECT_EQ(ScriptSystem::Impl::ParseKeyName(name), code) << name;
}

}  // namespace
}  // namespace qs::test
