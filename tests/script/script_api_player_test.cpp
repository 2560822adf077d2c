// One run of the real player on the built-in test level, checking the script API end to end:
// vectors, finding, copying and destroying entities, save data on disk and a ray onto the floor.
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>

#include <string>

namespace qs {
namespace {

TEST(ScriptApiPlayer, ScriptChecksTheApiOnTheTestLevel) {
  test::TempDir dir;
  test::WriteText(dir / "t.lua", R"(
local function check(what, ok) print((ok and 'ok ' or 'FAILED ') .. what) end
check('normalized', tostring(vec3(3, 0, 4):normalized()) == 'vec3(0.600, 0.000, 0.800)')
local crate = find('Crate')
check('crate found', tostring(crate) == 'Entity(Crate)')
local p = crate.position
-- the newest crate stands at engine (3.56, 3.5, -6)
check('crate in script space', math.abs(p.x - 3.56) < 1e-4 and p.y == 6 and p.z == 3.5)
local copy = crate:clone()
check('clone', copy ~= nil and copy ~= crate and copy.name == 'Crate' and copy.valid)
save('spot', vec3(1, 2, 3)) save('count', 42)
local spot, count = load('spot'), load('count')
check('save round trip', tostring(spot) == 'vec3(1.000, 2.000, 3.000)' and count == 42 and math.type(count) == 'integer')
local hit = raycast(vec3(-20, -20, 5), vec3(0, 0, -1))
check('ray onto the floor', hit ~= nil and tostring(hit.entity) == 'Entity(Floor)' and math.abs(hit.distance - 5) < 1e-3
      and math.abs(hit.point.z) < 1e-3 and math.abs(hit.normal.z - 1) < 1e-3)
copy:destroy()
after(0.1, function()
  check('destroyed handle', tostring(copy) == 'Entity(destroyed)' and not copy.valid)
  quit()
end)
)");
  test::PlayerRunOptions run;
  run.args = {"--opengl", "--size", "320", "240", "--script", (dir / "t.lua").string(), "--timeout", "120"};
  run.env["QS_AUDIO_NULL"] = "1";
  const test::PlayerRun result = test::RunPlayer(run);
  ASSERT_EQ(result.exitCode, 0) << result.standardError;
  for (const char* check : {"normalized", "crate found", "crate in script space", "clone", "save round trip",
                            "ray onto the floor", "destroyed handle"}) {
    EXPECT_NE(result.log.find(std::string("info  lua: ok ") + check), std::string::npos) << check << "\n" << result.log;
  }
  EXPECT_EQ(result.log.find("FAILED"), std::string::npos) << result.log;
  EXPECT_EQ(result.log.find("Timed out"), std::string::npos) << "quit() ends the run";
  EXPECT_EQ(result.log.find("error Script"), std::string::npos) << result.log;
  EXPECT_EQ(test::ReadText(result.userDir / "Emberwell Tests" / "save.json"),
            "{\n  \"count\": 42,\n  \"spot\": {\n    \"x\": 1.0,\n    \"y\": 2.0,\n    \"z\": 3.0\n  }\n}");
}

TEST(ScriptApiPlayer, LoadLevelCarriesTheGameTableAndRestartBringsBackTheStart) {
  test::TempDir dir;
  // Every level runs the script: the first asks for a level that does not load (the test level
  // stands in), the second restarts after changing the table (noting it in the save file, which
  // outlives levels), the third reports and quits.
  test::WriteText(dir / "t.lua", R"(
function on_update()
  if not game.stage then game.stage = 1 game.score = 5 load_level('missing.glb')
  elseif load('restarted') then print('restarted', game.stage, game.score) quit()
  else print('carried', game.stage, math.type(game.score), level_name())
    game.stage = 2 game.score = 99 save('restarted', true) restart() end
end
)");
  test::PlayerRunOptions run;
  run.args = {"--opengl", "--size", "320", "240", "--script", (dir / "t.lua").string(), "--timeout", "120"};
  run.env["QS_AUDIO_NULL"] = "1";
  const test::PlayerRun result = test::RunPlayer(run);
  ASSERT_EQ(result.exitCode, 0) << result.standardError;
  EXPECT_NE(result.log.find("info  lua: carried  1  integer  Built-in test level"), std::string::npos) << result.log;
  EXPECT_NE(result.log.find("info  lua: restarted  1  5"), std::string::npos)
      << "a restart starts again with the game table the level began with\n" << result.log;
}

}  // namespace
}  // namespace qs
