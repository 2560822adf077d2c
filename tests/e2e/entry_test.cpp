// The player's entry as a person runs it: tool commands, unknown arguments, game.json beside the executable.
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace qs {
namespace {
namespace fs = std::filesystem;

// Starts the player with different arguments and folders and checks what it leaves behind: exit
// code, standard error and the log.txt in its user folder. The warning text is kept in one
// constant because the same message must reach both outputs.
const std::string kUnknownBogus =
    "Unknown argument --bogus: ignored (the renderer's flags are --vulkan and --opengl)";

TEST(PlayerEntry, CookWithNoLevelsExitsZero) {
  test::PlayerRunOptions run;
  run.args = {"--cook"};
  test::PlayerRun result = test::RunPlayer(run);
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
}

TEST(PlayerEntry, UnknownArgumentsAreLoggedAndTheRunGoesOn) {
  test::PlayerRunOptions run;
  // Other runs give --size a width and a height; with a single number it is expected to be
  // reported as unknown too.
  run.args = {"--bogus", "--size", "5"};
  // With an empty DISPLAY no X window can open, so only the messages are checked, not the exit
  // code.
  run.env["DISPLAY"] = "";
  test::PlayerRun result = test::RunPlayer(run);
  EXPECT_NE(result.standardError.find("[Emberwell] warn  " + kUnknownBogus), std::string::npos) << result.standardError;
  EXPECT_NE(result.log.find("warn  " + kUnknownBogus), std::string::npos) << "early lines reach log.txt";
  EXPECT_NE(result.log.find("Unknown argument --size: ignored"), std::string::npos);
}

TEST(PlayerEntry, TestRunsKeepTheirLogInTheTestsFolder) {
  test::TempDir dir;
  test::WriteText(dir / "t.lua", "-- nothing\n");
  test::PlayerRunOptions run;
  run.args = {"--script", (dir / "t.lua").string(), "--timeout", "1"};
  test::PlayerRun result = test::RunPlayer(run);
  EXPECT_TRUE(fs::exists(result.userDir / "Emberwell Tests" / "log.txt")) << result.standardError;
}

// A game folder of its own: the player linked next to a game.json.
TEST(PlayerEntry, GameJsonBesideTheExecutableNamesTheUserFolder) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir game;
  fs::path exe = game / "emberwell_player";
  std::error_code ec;
  // A hard link gives the executable a real name in this folder, where a symbolic link could
  // resolve back to the original one. Linking fails across file systems, hence the copy.
  fs::create_hard_link(test::PlayerPath(), exe, ec);
  if (ec) fs::copy_file(test::PlayerPath(), exe);
  test::WriteText(game / "game.json", R"({"title": "Ash: Road", "launcher": false})");
  test::PlayerRunOptions run;
  run.executable = exe;
  run.args = {"--opengl", "--size", "320", "240", "--timeout", "1"};
  test::PlayerRun result = test::RunPlayer(run);
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
  // The colon of the title becomes an underscore in the folder name.
  EXPECT_TRUE(fs::exists(result.userDir / "Ash_ Road" / "log.txt")) << result.standardError;

  // An array parses as JSON but is no object, and the player is expected to report it with the
  // same error.
  test::WriteText(game / "game.json", "[1]");
  result = test::RunPlayer(run);
  EXPECT_NE(result.log.find("error game.json is not valid JSON"), std::string::npos) << result.log;
}

}  // namespace
}  // namespace qs
