// A scripted player run on the player's real character with a builder humanoid as its body: the
// body's log line, the first-person eye, the third-person camera by a wall and in the open, walking
// and running speeds with their clips, a jump with its clip, crouching and a crouched jump, and
// both hands on the steering wheel of a car the player sits in, where flight is refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "support/Humanoid.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/ScriptLog.h"

namespace qs {
namespace {

// One run of the player covers all the states. The Lua script drives it by timers and prints "m
// key value" lines, and the checks at the end read those back from the log, so the timers' order
// is the order of the states. A step added in the middle changes what later measures start from.
TEST(PlayerBodyRun, TheCharacterWalksRunsJumpsCrouchesAndTakesTheWheelWithItsBody) {
  test::TempDir dir;
  test::LevelBuilder level;
  // The 0.5 is half the cube's side, so a node's scale is its full size in metres.
  const int cube = level.AddMesh({test::CubePrimitive(0.5f)});
  // The top face lies at y = 0 and reaches to z = -60. The walk (about 1.9 s at 4.5 m/s) and the
  // run (about 1.8 s at 8 m/s) take the player some 23 m along -Z, well short of the edge.
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.5f, -20}, .scale = {80, 1, 80},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  // The start looks along -Z; the wall's face lies 0.4 m behind it.
  level.AddNode({.name = "Start", .translation = {0, 0.05f, 0}, .extras = R"({"qs_player_start": true})"});
  // The wall only matters while the player is at the start. After the first walk it is more than 8
  // m behind, out of reach of the 3.5 m camera, so the "open" measure needs no second level.
  level.AddNode({.name = "Wall", .mesh = cube, .translation = {0, 1.5f, 0.65f}, .scale = {8, 3, 0.5f},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  // Clips on the spine and legs only, so the arms keep what the rider pose gives them.
  test::AddHumanoid(level, {.name = "Hero",
                            .position = {10, 0, 10},
                            .extras = R"({"qs_player_model": true})",
                            .clips = {{.name = "player_idle", .bones = {"Spine"}, .degrees = 4},
                                      {.name = "player_walk", .bones = {"LeftUpLeg", "RightUpLeg"}, .degrees = 20},
                                      {.name = "player_run", .bones = {"LeftUpLeg", "RightUpLeg"}, .degrees = 35},
                                      {.name = "player_jump", .bones = {"LeftLeg", "RightLeg"}, .degrees = 30}}});
  const int car = level.AddNode({.name = "Car", .translation = {6, 0, 3}, .extras = R"({"qs_vehicle": true})"});
  level.AddNode({.name = "Seat", .parent = car, .translation = {0, 1.2f, 0}});
  level.AddNode({.name = "SteeringWheel", .parent = car, .translation = {0, 0.84f, -0.42f}});
  // The flight entry makes the seated check meaningful: without it, "seated_flying" would be 0
  // simply because the level grants no flight.
  level.SetSceneExtras(R"({"qs_autoplay": false, "qs_player_flight": {"speed": 6}})");
  ASSERT_TRUE(level.Write(dir / "body.glb"));

  // Heights are read from z here, because the script's axes have z up while the level file has y
  // up. Both peaks start at -1, so a window in which no frame was sampled can't pass for a flat
  // jump. The base height is taken again before each jump, and flight is switched off before the
  // player sits down, so no measure inherits an earlier state.
  test::WriteText(dir / "body.lua", R"(
local t, samples, peak, crouchPeak, base = 0, {}, -1, -1, 0
local jumpClip = false
local function m(key, value) print(string.format("m %s %.4f", key, value)) end
local function feet() return player.position end
local function eyeGap()
  local c, p = camera.position(), player.position
  return math.sqrt((c.x - p.x)^2 + (c.y - p.y)^2 + (c.z - p.z - 1.65)^2)
end
local avatar = function() return find("PlayerAvatar") end
local function planar(a, b) return math.sqrt((a.x - b.x)^2 + (a.y - b.y)^2) end
local function dist(a, b) return math.sqrt((a.x - b.x)^2 + (a.y - b.y)^2 + (a.z - b.z)^2) end

function on_update(dt)
  t = t + dt
  if t > 5.5 and t < 7.0 then
    peak = math.max(peak, feet().z - base)
    if feet().z - base > 0.5 and avatar():is_playing("player_jump") then jumpClip = true end
  end
  if t > 8.2 and t < 9.2 then crouchPeak = math.max(crouchPeak, feet().z - base) end
end

after(0.8, function() m("eye", camera.position().z - feet().z) camera.view("third") end)
after(1.1, function() m("wall", eyeGap()) camera.view("first") move_player(0, 1) end)
-- Speeds per second of game time: a timer fires at the first frame past its time, so on a busy
-- machine the second between two of them can be a frame longer or shorter.
after(2.0, function() samples.walk, samples.walkAt = feet(), time.now end)
after(3.0, function()
  m("walk", planar(feet(), samples.walk) / (time.now - samples.walkAt))
  m("walk_clip", avatar():is_playing("player_walk") and 1 or 0)
  move_player()
  camera.view("third")
end)
after(3.5, function() m("open", eyeGap()) camera.view("first") move_player(0, 1, true) end)
after(4.3, function() samples.run, samples.runAt = feet(), time.now end)
after(5.3, function()
  m("run", planar(feet(), samples.run) / (time.now - samples.runAt))
  m("run_clip", avatar():is_playing("player_run") and 1 or 0)
  move_player()
  base = feet().z
end)
after(5.6, function() input.simulate("jump") end)
after(5.7, function() input.simulate("jump", false) end)
after(7.0, function()
  m("jump", peak)
  m("jump_clip", jumpClip and 1 or 0)
  m("landed", feet().z - base)
  player_crouch(true)
end)
after(8.0, function() m("crouch_eye", camera.position().z - feet().z) base = feet().z end)
after(8.2, function() input.simulate("jump") end)
after(8.3, function() input.simulate("jump", false) end)
after(9.2, function() m("crouch_jump", crouchPeak) player_crouch(false) player_flying(true) end)
after(9.4, function() m("flying", player_flying() and 1 or 0) player_flying(false) end)
after(9.6, function() player_seated(find("Car")) end)
after(9.8, function() player_flying(true) end)
after(10.2, function() m("seated_flying", player_flying() and 1 or 0) end)
after(10.4, function()
  local wheel = find("SteeringWheel").position
  m("left_hand", dist(find("LeftHand").position, wheel))
  m("right_hand", dist(find("RightHand").position, wheel))
  quit()
end)
)");

  test::PlayerRunOptions run;
  // The player's own timeout is set below the runner's limit of 240, so a script that never
  // reaches quit() is ended by the player first.
  run.args = {"--opengl", "--size", "320", "240", "--script", (dir / "body.lua").string(), "--timeout", "200",
              (dir / "body.glb").string()};
  run.env["QS_AUDIO_NULL"] = "1";
  run.timeLimitSeconds = 240;
  const test::PlayerRun result = test::RunPlayer(run);
  ASSERT_EQ(result.exitCode, 0) << result.standardError;
  EXPECT_NE(result.log.find(", rigged 1, arms 1 1, head 1"), std::string::npos) << result.log;
  EXPECT_NE(result.log.find("Player body: "), std::string::npos);
  const std::map<std::string, double> m = test::Measures(result.log);
  // This key is printed by the last timer, so its presence shows the script got that far. The at()
  // calls below throw on a missing key.
  ASSERT_EQ(m.count("left_hand"), 1u) << result.log;
  EXPECT_NEAR(m.at("eye"), 1.65, 0.02);
  // The camera wants to be 0.35 m right and 3.5 m back, 3.5174 m away. The wall 0.4 m behind cuts
  // that line at 0.4 x 3.5174 / 3.5 = 0.402 m, and 0.2 m is kept clear of it.
  EXPECT_NEAR(m.at("wall"), 0.2, 0.03) << "pulled in before the wall";
  EXPECT_NEAR(m.at("open"), 3.52, 0.05);
  EXPECT_NEAR(m.at("walk"), 4.5, 0.4);
  EXPECT_EQ(m.at("walk_clip"), 1.0);
  EXPECT_NEAR(m.at("run"), 8.0, 0.8);
  EXPECT_EQ(m.at("run_clip"), 1.0);
  EXPECT_GT(m.at("jump"), 1.2);
  EXPECT_EQ(m.at("jump_clip"), 1.0);
  EXPECT_NEAR(m.at("landed"), 0.0, 0.05);
  // The standing eye height of 1.65 m less the crouch offset of 0.65 m.
  EXPECT_NEAR(m.at("crouch_eye"), 1.0, 0.03);
  // The lower bound catches a peak still at -1, which the upper bound alone would accept.
  EXPECT_GE(m.at("crouch_jump"), -0.01) << "sampled";
  EXPECT_LT(m.at("crouch_jump"), 0.05);
  EXPECT_EQ(m.at("flying"), 1.0) << "the level grants flight";
  EXPECT_EQ(m.at("seated_flying"), 0.0) << "no flight while seated";
  // The distance is to the wheel node's origin, so a hand holding the wheel is near it but not at
  // zero.
  EXPECT_NEAR(m.at("left_hand"), 0.17, 0.05);
  EXPECT_NEAR(m.at("right_hand"), 0.17, 0.05);
}

}  // namespace
}  // namespace qs
