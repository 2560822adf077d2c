// The real player loading a level made by the builder, and standing in the test level for a file
// that is not glTF.
#include "level/level_fixture.h"

namespace qs::test {
namespace {

PlayerRun RunOn(const TempDir& dir, const std::string& level) {
  PlayerRunOptions options;
  options.args = {"--opengl", "--size", "320", "240", "--timeout", "1", level};
  options.workingDir = dir.path();
  options.timeLimitSeconds = 90;
  return RunPlayer(options);
}

TEST(PlayerLevelTest, LoadsABuilderLevel) {
  TempDir dir;
  LevelBuilder level;
  level.AddNode({.name = "Cube", .mesh = level.AddMesh({CubePrimitive()})});
  ASSERT_TRUE(level.Write(dir / "cube.gltf", LevelFormat::Text));
  const PlayerRun run = RunOn(dir, "cube.gltf");
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_NE(run.log.find("Loaded cube.gltf: 1 meshes, 0 lights, 0 animations, 0 scripts"), std::string::npos) << run.log;
  EXPECT_EQ(run.log.find("Playing the built-in test level"), std::string::npos);
}

TEST(PlayerLevelTest, AFileThatIsNotGltfGivesTheTestLevel) {
  TempDir dir;
  WriteText(dir / "notes.gltf", "not a level");
  const PlayerRun run = RunOn(dir, "notes.gltf");
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_NE(run.log.find("Could not parse notes.gltf"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("Playing the built-in test level"), std::string::npos) << run.log;
}

}  // namespace
}  // namespace qs::test
