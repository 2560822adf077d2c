// A real player run on the CPU OpenGL driver with a crate swept past the camera so that one of its
// faces is seen edge-on a few centimetres from the eye, where a held object ends up. Every frame
// must finish: with anisotropic filtering on this driver one such frame took minutes.
#include <gtest/gtest.h>

#include <string>

#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/PlayerSettings.h"

namespace qs::test {
namespace {

TEST(GlEdgeOnFaceRun, ACrateFaceEdgeOnBesideTheEyeDoesNotStallTheFrame) {
  TempDir dir;
  LevelBuilder level;
  const int cube = level.AddMesh({CubePrimitive()});
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.5f, 0}, .scale = {40, 1, 40},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  level.AddNode({.name = "Start", .translation = {1.2f, 0.1f, 0}, .extras = R"({"qs_player_start": true})"});
  level.AddNode({.name = "Crate", .mesh = cube, .translation = {1.75f, 1.3f, -1.4f}});
  ASSERT_TRUE(level.Write(dir / "edge.glb"));
  // The crate's left face slides from 2.5 cm to 6 cm beside the eye, a millimetre a frame.
  WriteText(dir / "sweep.lua", R"(
local crate = find("Crate")
local frame = 0
function on_update(dt)
  frame = frame + 1
  crate.position = vec3(1.725 + frame * 0.001, 1.4, 1.3)
  if frame == 35 then log("swept") end
end
)");
  PlayerRunOptions run;
  run.args = {"--opengl", "--size", "160", "120", "--frames", "36", "--script", (dir / "sweep.lua").string(),
              "--screenshot", (dir / "edge.png").string(), (dir / "edge.glb").string()};
  run.env["QS_AUDIO_NULL"] = "1";
  run.userDir = dir / "user";
  WritePlainSettings(run);
  // About ten seconds on a quiet machine; a stalled frame never ends.
  run.timeLimitSeconds = 150;
  const PlayerRun result = RunPlayer(run);
  EXPECT_FALSE(result.timedOut) << result.log;
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
  EXPECT_NE(result.log.find("lua: swept"), std::string::npos) << result.log;
}

}  // namespace
}  // namespace qs::test
