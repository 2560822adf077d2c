// Window sizes no window system takes, from game.json and from --size: each warned once, and the
// game opens at the default size instead of aborting in GLFW or blaming the graphics driver.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/Png.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qs {
namespace {

namespace fs = std::filesystem;

// Counts overlapping finds too, since each search starts one character after the last hit: "aa" is
// in "aaa" twice. The part must not be empty, or it would match at every position.
int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(WindowSizeRun, SizesOutOfRangeAreWarnedOnceAndTheDefaultSizeOpens) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir game;
  // The player runs from a copy, so that its own folder is the one holding this test's game.json
  // and level.
  fs::copy_file(test::PlayerPath(), game / "emberwell_player");
  test::LevelBuilder level;
  level.AddNode({.name = "Ground"});
  ASSERT_TRUE(level.Write(game / "level.glb"));
  // The warnings quote the value as the player prints it, so 1e12 appears as 1000000000000.0.
  // 2147483648 is one more than a signed 32-bit int holds.
  struct Case {
    const char* what;
    const char* gameJsonSize;  // the "width" and "height" members, or none
    std::vector<std::string> size;
    std::string warning;
  } cases[] = {
      {"game.json width -5", R"("width": -5, "height": 300)", {},
       "warn  game.json: \"width\" -5 is not a window side (1 to 16384 pixels); using 1600"},
      {"game.json width 1e12", R"("width": 1e12, "height": 300)", {},
       "warn  game.json: \"width\" 1000000000000.0 is not a window side (1 to 16384 pixels); using 1600"},
      {"game.json width 2147483648", R"("width": 2147483648, "height": 300)", {},
       "warn  game.json: \"width\" 2147483648 is not a window side (1 to 16384 pixels); using 1600"},
      {"--size -5 -5", nullptr, {"-5", "-5"},
       "warn  --size -5 -5 is not a window size (1 to 16384 pixels a side); using 1600x900"},
      {"--size 0 0", nullptr, {"0", "0"},
       "warn  --size 0 0 is not a window size (1 to 16384 pixels a side); using 1600x900"},
      {"--size abc def", nullptr, {"abc", "def"},
       "warn  --size abc def is not a window size (1 to 16384 pixels a side); using 1600x900"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rewritten for each case in the shared folder. A null gameJsonSize leaves out both members,
    // so a bad size from an earlier case can't reach the --size cases.
    test::WriteText(game / "game.json", std::string(R"({"title": "Sizes", "launcher": false, "scene": "level.glb")") +
                                            (c.gameJsonSize ? std::string(", ") + c.gameJsonSize : "") + "}");
    const std::string png = (game / "shot.png").string();
    // Without this, a run that wrote no picture would pass on the one left by the case before.
    fs::remove(png);
    test::PlayerRunOptions options;
    options.executable = game / "emberwell_player";
    options.args = {"--opengl", "--screenshot", png, "--frames", "2"};
    if (!c.size.empty()) options.args.insert(options.args.end(), {"--size", c.size[0], c.size[1]});
    options.env = {{"QS_AUDIO_NULL", "1"}};
    options.workingDir = game.path();
    const test::PlayerRun run = test::RunPlayer(options);
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    // Exactly one: 0 would mean a silent correction and 2 a repeated warning.
    EXPECT_EQ(Count(run.log, c.warning), 1) << run.log;
    EXPECT_EQ(run.log.find("OpenGL 4.5. Updating"), std::string::npos) << "the driver is not blamed";
    test::Picture shot;
    ASSERT_TRUE(test::ReadPicture(png, shot)) << run.log;
    // The game.json cases keep their good height; the rest opens at 1600 x 900 whole.
    EXPECT_EQ(shot.width, 1600);
    // Only the bad side is replaced: a width of -5 with a height of 300 opens at 1600 x 300.
    EXPECT_EQ(shot.height, c.gameJsonSize ? 300 : 900);
  }
}

}  // namespace
}  // namespace qs
