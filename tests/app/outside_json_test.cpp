// JSON from outside: nesting past the bound is refused with the file named, before anything walks
// it, by the one reader that save data, game.json and settings.json go through.
#include "app/core/Files.h"
#include "app/GameJson.h"
#include "app/core/OutsideJson.h"
#include "app/Settings.h"
#include "support/LogCapture.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace qs {
namespace {

// An array nested `depth` deep around a 1, e.g. [[1]] for 2.
std::string Nested(int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

// {"a":{"a": ... 1 ...}} nested `depth` deep.
std::string NestedObject(int depth) {
  // Each level adds one opening and one closing brace around the 1, so a depth of 2 gives
  // {"a":{"a":1}}.
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"a\":";
  return text + "1" + std::string(depth, '}');
}

TEST(OutsideJson, NestingPastTheBoundIsRefusedWithItsOriginNamed) {
  // `parses` and `warned` are separate because a text can be refused for two reasons: too deep,
  // which warns, or malformed, which gives no nesting warning. In the row with brackets in a
  // string the real depth is 1, and the escaped quote must not end the string.
  const struct {
    const char* name;
    std::string text;
    bool parses;
    bool warned;
  } cases[] = {
      {"at the bound", Nested(kMaxOutsideJsonDepth), true, false},
      {"one past it", Nested(kMaxOutsideJsonDepth + 1), false, true},
      {"objects 100,000 deep", NestedObject(100000), false, true},
      {"brackets inside strings don't count", "[\"" + std::string(2000, '[') + "\\\"{{\"]", true, false},
      {"not JSON at all", "{\"a\": ", false, false},
  };
  // The number is written out here, so a change to kMaxOutsideJsonDepth has to be matched in this
  // text and in those of the next test.
  const std::string warning = "save.json: JSON nested deeper than 512 levels; ignored";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    // A refused text comes back as a discarded value and not as an exception, so callers have to
    // test for it before using the result.
    const nlohmann::json value = ParseOutsideJson(c.text, "save.json");
    EXPECT_EQ(!value.is_discarded(), c.parses);
    EXPECT_EQ(log.Has("warn ", warning), c.warned);
  }
  // dump() writes without blanks, just as Nested does, so equal text proves that no level was lost
  // at the bound.
  EXPECT_EQ(ParseOutsideJson(Nested(kMaxOutsideJsonDepth), "x").dump(), Nested(kMaxOutsideJsonDepth))
      << "what is kept is the whole value";
}

// Each reader turns the refusal into its own harmless result: an empty object for the first two,
// and untouched options for game.json. The warning carries the full path, so the user can tell
// which file was ignored.
TEST(OutsideJson, FilesNestedTooDeepReadAsNothing) {
  test::TempDir dir;
  const std::string deep = NestedObject(100000);

  test::WriteText(dir / "save.json", deep);
  {
    // A capture of its own for each file keeps one reader's warning from satisfying the check of
    // another.
    test::LogCapture log;
    EXPECT_EQ(ReadFile(dir / "save.json"), nlohmann::json::object());
    EXPECT_TRUE(log.Has("warn ", (dir / "save.json").string() + ": JSON nested deeper than 512 levels; ignored"));
  }

  test::WriteText(dir / "settings.json", deep);
  {
    test::LogCapture log;
    EXPECT_EQ(ReadSettingsFile(dir / "settings.json"), nlohmann::json::object()) << "the defaults, as for a damaged file";
    EXPECT_TRUE(log.Has("warn ", (dir / "settings.json").string() + ": JSON nested deeper than 512 levels; ignored"));
  }

  // The title stands before the deep member and is well formed, so this shows that the file is
  // refused as a whole and not read up to the point where it gets too deep.
  test::WriteText(dir / "game.json", "{\"title\": \"Deep\", \"x\": " + deep + "}");
  {
    test::LogCapture log;
    AppOptions options;
    launcher::Game game;
    ReadGameJsonIn(dir.path(), dir / "emberwell_player", options, game);
    EXPECT_FALSE(options.game_build) << "nothing of it is used";
    EXPECT_NE(options.title, "Deep");
    EXPECT_TRUE(log.Has("warn ", (dir / "game.json").string() + ": JSON nested deeper than 512 levels; ignored"));
    EXPECT_TRUE(log.Has("error", "game.json is not valid JSON"));
  }
}

}  // namespace
}  // namespace qs
