// A scripted screenshot run of decals: the pool's limit from a script, clearing, a decal that
// outlives its lifetime during the frames, and a picture that isn't there.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

namespace qs {
namespace {

// Runs the player once on a small level with a Lua script, then judges the run by its exit code,
// log and screenshot. The script prints a line for each rule, and the test searches the log for
// the same text, so a print and its expectation must be changed together. The top-level statements
// run in order on one pool, and the timer callback reports on it later.
TEST(DecalRun, ScriptsSpawnCountLimitAndClearDecalsThatAgeWithTheFrames) {
  test::TempDir dir;
  test::LevelBuilder level;
  const int cube = level.AddMesh({test::CubePrimitive(0.5f)});
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.5f, 0}, .scale = {20, 1, 20},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  level.AddNode({.name = "Start", .translation = {0, 0.05f, 3}, .extras = R"({"qs_player_start": true})"});
  ASSERT_TRUE(level.Write(dir / "decals.glb"));

  // Four spawns at limit 3 leave 3, and lowering the limit to 1 leaves 1. Of the three spawned
  // after the clear, the one with a lifetime of 0.5 s is gone when the timer fires, so two remain.
  test::WriteText(dir / "decals.lua", R"(
decal_pool(3)
for i = 1, 4 do spawn_decal{at = vec3(i, 0, 0), size = 0.5} end
print("after four at limit 3: " .. decal_count())
print("limit 1: " .. decal_pool(1) .. " " .. decal_count())
print("limit 0: " .. decal_pool(0))
print("limit 3.0 keeps: " .. decal_pool(3.0))
clear_decals()
print("cleared: " .. decal_count())
decal_pool(10)
local short = spawn_decal{at = vec3(0, -1, 0), lifetime = 0.5, fade = 0.2, size = 1}
local kept = spawn_decal{at = vec3(1, -1, 0), normal = vec3(0, 0, 1), size = vec3(1, 0.5, 0.25)}
local missing = spawn_decal{image = "no_such_decal.png", at = vec3(-1, -1, 0)}
print("spawned: " .. decal_count() .. " " .. tostring(missing ~= nil) .. " " .. missing.name)
after(1.0, function()
  print("a second on: " .. decal_count() .. " " .. tostring(short.valid) .. " " .. tostring(kept.valid))
end)
)");
  test::TempDir user;
  test::PlayerRunOptions run;
  run.userDir = user.path();
  const std::string png = (dir / "decals.png").string();
  // The 100 frames have to cover the script's one-second timer, or its last line is never printed.
  run.args = {"--opengl", "--size", "320", "240", "--frames", "100", "--screenshot", png, "--script",
              (dir / "decals.lua").string(), "--timeout", "300", (dir / "decals.glb").string()};
  run.env["QS_AUDIO_NULL"] = "1";
  run.timeLimitSeconds = 300;
  const test::PlayerRun result = test::RunPlayer(run);
  ASSERT_EQ(result.exitCode, 0) << result.standardError;
  const std::string& log = result.log;
  auto has = [&](const std::string& line) { return log.find(line) != std::string::npos; };
  EXPECT_TRUE(has("lua: after four at limit 3: 3")) << log;
  EXPECT_TRUE(has("lua: limit 1: 1 1")) << log;
  EXPECT_TRUE(has("lua: limit 0: 1")) << log;
  EXPECT_TRUE(has("lua: limit 3.0 keeps: 1")) << "a float is no limit";
  EXPECT_TRUE(has("lua: cleared: 0")) << log;
  // The script gives a bare file name, which is looked for in the level's folder.
  EXPECT_TRUE(has("warn  Decal image not found: " + (dir.path() / "no_such_decal.png").string())) << log;
  EXPECT_TRUE(has("lua: spawned: 3 true Decal")) << "the decal is made without its picture";
  EXPECT_TRUE(has("lua: a second on: 2 false true")) << log;
  EXPECT_TRUE(std::filesystem::exists(png));
}

}  // namespace
}  // namespace qs
