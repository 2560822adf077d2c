// The real player loading a level made by the builder, and standing in the test level, with the
// reason named, for a level that doesn't load.
#include "scene/level_fixture.h"

namespace qs::test {
namespace {

// Starts the real player on a level file in a temporary folder and judges it by its exit code and
// log. Each test writes its files, calls RunOn and searches the log for the expected lines. The
// level is passed relative to the working directory, so those lines hold the bare file name. The
// player is told to end after 1 s; the 90 s limit only stops one that hangs.
PlayerRun RunOn(const TempDir& dir, const std::string& level) {
  PlayerRunOptions options;
  options.args = {"--opengl", "--size", "320", "240", "--timeout", "1", level};
  options.workingDir = dir.path();
  options.timeLimitSeconds = 90;
  return RunPlayer(options);
}

TEST(PlayerLevelTest, LoadsABuilderLevel) {
  QS_SKIP_WITHOUT_DISPLAY();
  TempDir dir;
  LevelBuilder level;
  level.AddNode({.name = "Cube", .mesh = level.AddMesh({CubePrimitive()})});
  ASSERT_TRUE(level.Write(dir / "cube.gltf", LevelFormat::Text));
  const PlayerRun run = RunOn(dir, "cube.gltf");
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_NE(run.log.find("Loaded cube.gltf: 1 meshes, 0 lights, 0 animations, 0 scripts"), std::string::npos) << run.log;
  // The player also exits with 0 after falling back to the test level, so the exit code alone
  // would not show that this level was loaded.
  EXPECT_EQ(run.log.find("Playing the built-in test level"), std::string::npos);
}

TEST(PlayerLevelTest, ALevelThatDoesntLoadIsNamedWithWhyBeforeTheTestLevelPlays) {
  QS_SKIP_WITHOUT_DISPLAY();
  TempDir dir;
  WriteText(dir / "notes.gltf", "not a level");
  std::filesystem::create_directories(dir / "folder.gltf");
  LevelBuilder level;
  level.AddNode({.name = "Cube", .mesh = level.AddMesh({CubePrimitive()})});
  ASSERT_TRUE(level.Write(dir / "hall.gltf", LevelFormat::TextWithBin));
  const std::string bin = ReadText(dir / "hall.bin");
  // The level file stays valid while its buffer file is cut to 100 bytes, less than the length the
  // level states, so the failure comes from the buffers and not from the parsing.
  WriteText(dir / "hall.bin", bin.substr(0, 100));
  struct Case {
    const char* file;
    std::string line;  // the start of the line that names it; the rest is the parser's own words
  } cases[] = {
      {"missing.gltf", "error Could not load level missing.gltf: No such file or directory\n"},
      {"folder.gltf", "error Could not load level folder.gltf: it is a folder\n"},
      {"notes.gltf", "error Could not load level notes.gltf: "},
      {"hall.gltf", "error Could not load level hall.gltf: its buffers didn't load (File size mismatch : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const PlayerRun run = RunOn(dir, c.file);
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    const size_t named = run.log.find(c.line);
    const size_t testLevel = run.log.find("Playing the built-in test level");
    ASSERT_NE(named, std::string::npos) << run.log;
    // Where the expected text stops after a colon, this makes sure that the reason isn't empty.
    // The first two texts end with their newline, so there it only says that no blank line
    // follows.
    EXPECT_NE(run.log[named + c.line.size()], '\n') << "a reason follows";
    EXPECT_LT(named, testLevel) << run.log;
  }
}

}  // namespace
}  // namespace qs::test
