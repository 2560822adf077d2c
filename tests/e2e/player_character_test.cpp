// A player run on a built level: the character stands still on the floor to the millimetre, a ray
// from its eye meets the floor and not the player, and a script moving the player into a trigger
// zone lying on the floor and out again hears one enter and one exit naming the player, and no
// word about the floor.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qs {
namespace {

float Logged(const std::string& log, const char* key) {
  const size_t at = log.find(key);
  if (at == std::string::npos) return -1000.0f;
  return std::strtof(log.c_str() + at + std::strlen(key), nullptr);
}

TEST(PlayerCharacterRun, StandsStillSeesTheFloorAndEntersAndLeavesAZoneOnce) {
  test::TempDir dir;
  test::LevelBuilder level;
  const int cube = level.AddMesh({test::CubePrimitive()});  // a unit cube
  // The floor's top at 0; a zone sinking 0.1 m into it.
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.5f, 0}, .scale = {40, 1, 40},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  level.AddNode({.name = "Start", .translation = {0, 0.5f, 0}, .extras = R"({"qs_player_start": true})"});
  level.AddNode({.name = "Zone", .mesh = cube, .translation = {6, 0.4f, 0}, .scale = {2, 1, 2},
                 .extras = R"j({"qs_body": "trigger", "qs_shape": "box",
                   "qs_script": "function on_trigger_enter(self, other) print('entered ' .. other.name) end\nfunction on_trigger_exit(self, other) print('left ' .. other.name) end",
                   "qs_script_name": "Zone (zone.lua)"})j"});
  // Script space is Z-up: (x, y, z) in the level is (x, -z, y) there.
  // Script space is Z-up: (x, y, z) in the level is (x, -z, y) there.
  const char* driver = R"lua(
local t, phase = 0, 0
function on_update(self, dt)
  t = t + dt
  if phase == 0 and t >= 1 then print(string.format('feet at 1 s: %.5f', player.position.z)); phase = 1 end
  if phase == 1 and t >= 2 then
    local p = player.position
    print(string.format('feet at 2 s: %.5f', p.z))
    local hit = raycast(vec3(p.x, p.y, p.z + 1.65), vec3(0, 0, -1), 10)
    if hit then print(string.format('eye ray: %s %.4f', hit.entity and hit.entity.name or 'nothing', hit.distance)) end
    player.position = vec3(6, 0, p.z)
    phase = 2
  end
  if phase == 2 and t >= 2.6 then player.position = vec3(-6, 0, 0.02); phase = 3 end
  if phase == 3 and t >= 3.2 then print('done'); phase = 4; quit() end
end)lua";
  level.AddNode({.name = "Driver", .translation = {0, 5, 5},
                 .extras = nlohmann::json{{"qs_script", driver}, {"qs_script_name", "Driver (driver.lua)"}}.dump()});
  ASSERT_TRUE(level.Write(dir / "player.glb"));

  test::PlayerRunOptions run;
  run.args = {"--opengl", "--size", "160", "120", "--timeout", "12", (dir / "player.glb").string()};
  run.env["QS_AUDIO_NULL"] = "1";
  test::PlayerRun result = test::RunPlayer(run);
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
  ASSERT_NE(result.log.find("lua: done"), std::string::npos) << result.log;

  const float at1 = Logged(result.log, "feet at 1 s: "), at2 = Logged(result.log, "feet at 2 s: ");
  EXPECT_NEAR(at1, at2, 0.001f) << result.log;
  EXPECT_GE(at1, 0.0f) << "not below the floor";
  EXPECT_LT(at1, 0.05f);
  EXPECT_NE(result.log.find("eye ray: Floor"), std::string::npos) << result.log;
  EXPECT_NEAR(Logged(result.log, "eye ray: Floor "), 1.65f + at2, 0.002f);

  const size_t entered = result.log.find("lua: entered Player");
  ASSERT_NE(entered, std::string::npos) << result.log;
  EXPECT_EQ(result.log.find("lua: entered Player", entered + 1), std::string::npos) << "one enter";
  const size_t left = result.log.find("lua: left Player");
  ASSERT_NE(left, std::string::npos) << result.log;
  EXPECT_GT(left, entered);
  EXPECT_EQ(result.log.find("lua: left Player", left + 1), std::string::npos) << "one exit";
  EXPECT_EQ(result.log.find("lua: entered Floor"), std::string::npos) << "the zone lying on the floor";
}

}  // namespace
}  // namespace qs
