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
  QS_SKIP_WITHOUT_DISPLAY();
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
  run.args = {"--opengl", "--size", "160", "120", "--timeout", "120", (dir / "player.glb").string()};
  run.env["QS_AUDIO_NULL"] = "1";
  run.env["QS_FPS_LIMIT"] = "20";  // the script waits for game time: more frames only cost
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

// Driven by simulated keys: forward climbs six 0.2 m steps onto a 1.2 m platform, a 30 degree
// ramp holds the player and a 60 degree one lets it slide, a 5 kg crate is pushed and a 500 kg one
// is not, and a jump rises 5.5 m/s worth. Each part teleports the player to its corner of the level.
TEST(PlayerCharacterRun, WalksUpStepsHoldsOnARampSlidesOnASteepOnePushesLightCratesAndJumps) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir dir;
  test::LevelBuilder level;
  const int cube = level.AddMesh({test::CubePrimitive()});
  auto box = [&](const char* name, glm::vec3 centre, glm::vec3 size, const char* extras,
                 glm::quat rotation = glm::quat(1, 0, 0, 0)) {
    level.AddNode({.name = name, .mesh = cube, .translation = centre, .rotation = rotation, .scale = size,
                   .extras = extras});
  };
  const char* solid = R"({"qs_body": "static", "qs_shape": "box"})";
  box("Floor", {0, -0.5f, 0}, {80, 1, 80}, solid);
  // Steps along -Z (the way the player faces), then the platform.
  for (int i = 1; i <= 6; ++i)
    box("Step", {0, 0.1f * i, -(2.2f + 0.4f * (i - 1))}, {2, 0.2f * i, 0.4f}, solid);
  box("Platform", {0, 0.6f, -8.2f}, {2, 1.2f, 7.6f}, solid);
  // Ramps turned about X; their top faces' centres are where the player is put.
  box("Ramp30", {15, 1.5f, 0}, {4, 0.5f, 8}, solid, glm::angleAxis(glm::radians(30.0f), glm::vec3(1, 0, 0)));
  box("Ramp60", {30, 4.0f, 0}, {4, 0.5f, 8}, solid, glm::angleAxis(glm::radians(60.0f), glm::vec3(1, 0, 0)));
  box("Light", {-15, 0.4f, -1.5f}, {0.8f, 0.8f, 0.8f}, R"({"qs_body": "dynamic", "qs_shape": "box", "qs_mass": 5})");
  box("Heavy", {-25, 0.4f, -1.5f}, {0.8f, 0.8f, 0.8f}, R"({"qs_body": "dynamic", "qs_shape": "box", "qs_mass": 500})");
  level.AddNode({.name = "Start", .translation = {0, 0.1f, 0}, .extras = R"({"qs_player_start": true})"});
  // Script space is Z-up: the level's (x, y, z) is (x, -z, y) there.
  const char* driver = R"lua(
local t, step, p0, rise, z0, jumping = 0, 1, nil, 0, 0, false
local function say(text, ...) print(string.format(text, ...)) end
local function dist(a, b) return (a - b):length() end
local plan = {
  {0.2, function() look(0, 0) end},
  {1.0, function() input.simulate('forward') end},
  {3.0, function() input.simulate('forward', false) end},
  {3.4, function() say('stairs feet %.4f', player.position.z) end},
  {3.5, function() player.position = vec3(15, -0.125, 1.5 + 0.2165 + 0.05) end},
  {4.0, function() p0 = player.position end},
  {6.0, function() say('ramp30 moved %.4f', dist(player.position, p0)) end},
  {6.1, function() player.position = vec3(30, -0.2165, 4.125 + 0.05) end},
  {6.2, function() p0 = player.position end},
  {8.2, function() say('ramp60 moved %.4f', dist(player.position, p0)) end},
  {8.3, function() player.position = vec3(-15, 0, 0.05) end},
  {8.8, function() p0 = find('Light').position; input.simulate('forward') end},
  {10.3, function() input.simulate('forward', false) end},
  {10.8, function() say('light moved %.4f', dist(find('Light').position, p0)) end},
  {10.9, function() player.position = vec3(-25, 0, 0.05) end},
  {11.4, function() p0 = find('Heavy').position; input.simulate('forward') end},
  {12.9, function() input.simulate('forward', false) end},
  {13.4, function() say('heavy moved %.4f', dist(find('Heavy').position, p0)) end},
  {13.5, function() player.position = vec3(0, -12, 0.05) end},
  {14.0, function() z0 = player.position.z; input.simulate('jump'); jumping = true end},
  {15.5, function() say('jump rose %.4f', rise); quit() end},
}
function on_update(self, dt)
  -- A press let go within the same frame never reaches the player: a long frame would swallow it.
  if jumping then input.simulate('jump', false); jumping = false end
  t = t + dt
  if t > 14.0 then rise = math.max(rise, player.position.z - z0) end
  while plan[step] and t >= plan[step][1] do plan[step][2](); step = step + 1 end
end)lua";
  level.AddNode({.name = "Driver", .translation = {0, 5, 5},
                 .extras = nlohmann::json{{"qs_script", driver}, {"qs_script_name", "Driver (driver.lua)"}}.dump()});
  ASSERT_TRUE(level.Write(dir / "walk.glb"));
  test::PlayerRunOptions run;
  run.args = {"--opengl", "--size", "160", "120", "--timeout", "120", (dir / "walk.glb").string()};
  run.env["QS_AUDIO_NULL"] = "1";
  // Frames of several fixed steps each, as on a loaded machine: the walk must not depend on them.
  run.env["QS_FPS_LIMIT"] = "12";
  const test::PlayerRun result = test::RunPlayer(run);
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
  ASSERT_NE(result.log.find("lua: jump rose"), std::string::npos) << result.log;
  EXPECT_NEAR(Logged(result.log, "stairs feet "), 1.2f, 0.1f) << "on the platform\n" << result.log;
  EXPECT_LT(Logged(result.log, "ramp30 moved "), 0.1f) << result.log;
  EXPECT_GT(Logged(result.log, "ramp60 moved "), 0.5f) << result.log;
  EXPECT_GT(Logged(result.log, "light moved "), 0.5f) << result.log;
  EXPECT_LT(Logged(result.log, "heavy moved "), 0.05f) << result.log;
  EXPECT_NEAR(Logged(result.log, "jump rose "), 1.54f, 0.25f) << result.log;
}

}  // namespace
}  // namespace qs
