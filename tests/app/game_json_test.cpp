// "game.json": what a game description turns on, and what a broken one leaves alone.
#include "app/GameJson.h"
#include "support/LogCapture.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

// The two results of one read: what the player itself runs with, and what the launcher shows and
// updates.
struct Read {
  AppOptions options;
  launcher::Game game;
};

// Runs one description through the reader in a folder of its own, which is gone on return. The
// executable's path is only a name here; no such file is made.
Read ReadWith(const std::string& text, bool write = true) {
  test::TempDir dir;
  if (write) test::WriteText(dir / "game.json", text);
  Read r;
  r.options.fullscreen = true;  // to see that a description without "fullscreen" turns it off
  ReadGameJsonIn(dir.path(), dir / "emberwell_player", r.options, r.game);
  return r;
}

// Without the file nothing is written to either record: fullscreen keeps the true that ReadWith
// set, and the log stays silent because this is a normal way to run.
TEST(GameJson, MissingFileIsADevelopmentRun) {
  test::LogCapture log;
  Read r = ReadWith("", /*write=*/false);
  EXPECT_FALSE(r.options.game_build);
  EXPECT_TRUE(r.options.fullscreen);
  EXPECT_FALSE(r.game.Filled());
  EXPECT_TRUE(log.Lines().empty());
}

// Three of the texts are valid JSON but not objects, and they get the same message as the one cut
// short. The reader stops before it changes an option, so the run stays a development run.
TEST(GameJson, NotAnObjectIsReportedAndChangesNothing) {
  for (const char* text : {"[1, 2]", "{\"title\": ", "42", "\"text\""}) {
    test::LogCapture log;
    Read r = ReadWith(text);
    EXPECT_TRUE(log.Has("error", "game.json is not valid JSON")) << text;
    EXPECT_FALSE(r.options.game_build) << text;
    EXPECT_TRUE(r.options.fullscreen) << text;
    EXPECT_FALSE(r.game.Filled()) << text;
  }
}

TEST(GameJson, EmptyObjectIsAGameBuildWithTheLauncher) {
  Read r = ReadWith("{}");
  EXPECT_TRUE(r.options.game_build);
  EXPECT_EQ(r.options.title, "Emberwell");
  // An object without the key sets fullscreen to false, whatever it was before; a missing or
  // broken file leaves it alone.
  EXPECT_FALSE(r.options.fullscreen);
  EXPECT_FALSE(r.options.vr);
  EXPECT_EQ(r.options.width, 1600);
  EXPECT_EQ(r.game.title, "Emberwell");
  EXPECT_TRUE(r.game.Filled());
}

// The title and the VR flag go into both records. The lobby is looked for in the options, and the
// id, version, feed and key in the launcher's record.
TEST(GameJson, KeysFillTheOptionsAndTheLauncherRecord) {
  Read r = ReadWith(R"({"title": "Ash Road", "fullscreen": true, "vr": true, "width": 1280, "height": 720,
                        "lobby": "lobby.example", "id": "ash", "version": "1.2", "update_feed": "https://u.example/feed",
                        "update_key": "KEY"})");
  EXPECT_EQ(r.options.title, "Ash Road");
  EXPECT_TRUE(r.options.fullscreen);
  EXPECT_TRUE(r.options.vr);
  EXPECT_EQ(r.options.width, 1280);
  EXPECT_EQ(r.options.height, 720);
  EXPECT_EQ(r.options.lobby, "lobby.example");
  EXPECT_EQ(r.game.title, "Ash Road");
  EXPECT_EQ(r.game.id, "ash");
  EXPECT_EQ(r.game.version, "1.2");
  EXPECT_EQ(r.game.update_feed, "https://u.example/feed");
  EXPECT_EQ(r.game.update_key, "KEY");
  EXPECT_TRUE(r.game.vr);
}

TEST(GameJson, EmptyTitleLeavesTheLauncherRecordEmpty) {
  Read r = ReadWith(R"({"title": ""})");
  EXPECT_TRUE(r.options.game_build);
  EXPECT_EQ(r.options.title, "");
  EXPECT_FALSE(r.game.Filled());
}

// With the launcher off its keys are not even copied, so the record stays unfilled while the run
// still counts as a game build.
TEST(GameJson, LauncherFalseReadsNoLauncherKeys) {
  Read r = ReadWith(R"({"launcher": false, "id": "ash", "update_feed": "x"})");
  EXPECT_TRUE(r.options.game_build);
  EXPECT_FALSE(r.game.Filled());
  EXPECT_TRUE(r.game.id.empty());
  EXPECT_TRUE(r.game.update_feed.empty());
}

TEST(GameJson, SceneIsTakenFromTheExecutablesFolder) {
  test::TempDir dir;
  test::WriteText(dir / "game.json", R"({"scene": "levels/start.glb"})");
  AppOptions options;
  launcher::Game game;
  ReadGameJsonIn(dir.path(), dir / "emberwell_player", options, game);
  // The level is found next to the executable, so the game starts the same way from whatever
  // working folder.
  EXPECT_EQ(options.level_path, (dir / "levels" / "start.glb").string());

  test::WriteText(dir / "game.json", R"({"scene": "/abs/level.glb"})");
  // The same options are read into again, so the second description must replace the level path of
  // the first.
  ReadGameJsonIn(dir.path(), dir / "emberwell_player", options, game);
  EXPECT_EQ(options.level_path, "/abs/level.glb") << "an absolute path replaces the folder";
}

TEST(GameJson, WrongTypesKeepTheDefaultAndNameTheKey) {
  test::LogCapture log;
  Read r = ReadWith(R"({"title": 5, "width": "wide", "fullscreen": "yes"})");
  EXPECT_TRUE(r.options.game_build);
  EXPECT_EQ(r.options.title, "Emberwell");
  EXPECT_EQ(r.options.width, 1600);
  // A wrong type gives the default for a description, false, not the true that the options held
  // before the read.
  EXPECT_FALSE(r.options.fullscreen);
  EXPECT_TRUE(log.Contains("\"title\""));
  EXPECT_TRUE(log.Contains("\"width\""));
}

}  // namespace
}  // namespace qs
