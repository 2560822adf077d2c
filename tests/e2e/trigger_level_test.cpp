// A level made by the level builder with a trigger volume and a crate falling through it: the
// trigger's own script hears the crate enter exactly once.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

TEST(TriggerLevel, ACrateFallingThroughATriggerEntersOnce) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir dir;
  test::LevelBuilder level;
  const int cube = level.AddMesh({test::CubePrimitive()});
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -1, 0}, .scale = {10, 1, 10},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  level.AddNode({.name = "Gate", .mesh = cube, .translation = {0, 2, 0}, .scale = {2, 0.5f, 2},
                 .extras = R"j({"qs_body": "trigger", "qs_shape": "box",
                   "qs_script": "function on_trigger_enter(self, other) print('entered ' .. other.name) end\nfunction on_trigger_exit(self, other) print('left ' .. other.name) end",
                   "qs_script_name": "Gate (gate.lua)"})j"});
  level.AddNode({.name = "Crate", .mesh = cube, .translation = {0, 6, 0}, .scale = {0.4f, 0.4f, 0.4f},
                 .extras = R"({"qs_body": "dynamic", "qs_shape": "box", "qs_mass": 10})"});
  // The player stands aside: its character is solid, and the crate would land on its head.
  level.AddNode({.name = "Start", .translation = {4, 0, 4}, .extras = R"({"qs_player_start": true})"});
  ASSERT_TRUE(level.Write(dir / "gate.glb"));

  test::PlayerRunOptions run;
  // Four seconds of game time, however slowly the machine starts the player.
  test::WriteText(dir / "quit.lua", "after(4, quit)\n");
  run.args = {"--opengl", "--size", "160", "120", "--script", (dir / "quit.lua").string(), "--timeout", "120",
              (dir / "gate.glb").string()};
  run.env["QS_AUDIO_NULL"] = "1";
  test::PlayerRun result = test::RunPlayer(run);
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
  size_t first = result.log.find("lua: entered Crate");
  ASSERT_NE(first, std::string::npos) << result.log;
  EXPECT_EQ(result.log.find("lua: entered Crate", first + 1), std::string::npos) << "one enter, not one a frame";
  EXPECT_NE(result.log.find("lua: left Crate"), std::string::npos) << "the crate falls through and out";
}

}  // namespace
}  // namespace qs
