// A scripted player run through a builder level's teleporters: a crate falls into a pad and rests
// at its exit, a crate sent between two pads facing each other stays where it arrived, a pad whose
// destination is missing says so once, and the player walks into a pad and comes out looking
// along the arrival's facing.
#include <gtest/gtest.h>

#include <map>

#include <glm/gtc/quaternion.hpp>

#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/PlayerSettings.h"
#include "support/ScriptLog.h"

namespace qs {
namespace {

// Builds a level and a Lua script in a temporary folder, runs the player on them as a process of
// its own, and judges the outcome from its log. The script prints a "tp" line for each teleport it
// hears of and, 4 s in, an "m" line for each measured point before it quits. The four pad setups
// stand far apart, so one run covers them all without one disturbing another.
TEST(TeleporterRun, CratesAndThePlayerPassThroughTeleportersAndComeOutWhereAndFacingAsTheyShould) {
  test::TempDir dir;
  test::LevelBuilder level;
  const int cube = level.AddMesh({test::CubePrimitive(0.5f)});
  // The centre lies half the thickness below zero, which puts the floor's top at y = 0, the height
  // the other positions count from.
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.5f, 0}, .scale = {100, 1, 100},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  level.AddNode({.name = "Start", .translation = {0, 0.05f, 0}, .extras = R"({"qs_player_start": true})"});
  // `keys` is pasted in after a comma, so it must hold at least one JSON member and no trailing
  // comma. The box is 2 m high and raised by 1 m, so it stands on the floor at `at`.
  auto pad = [&](const char* name, glm::vec3 at, const std::string& keys) {
    level.AddNode({.name = name, .mesh = cube, .translation = at + glm::vec3(0, 1, 0), .scale = {3, 2, 3},
                   .extras = R"({"qs_body": "trigger", "qs_shape": "box", "qs_visible": 0, "qs_teleport": true, )" +
                             keys + "}"});
  };
  auto crate = [&](const char* name, glm::vec3 at) {
    level.AddNode({.name = name, .mesh = cube, .translation = at, .scale = {0.4f, 0.4f, 0.4f},
                   .extras = R"({"qs_body": "dynamic", "qs_shape": "box", "qs_mass": 5})"});
  };
  // Engine frame here; the script sees (x, -z, y).
  pad("Pad", {-20, 0, 0}, R"("qs_teleport_target": "Exit")");
  level.AddNode({.name = "Exit", .translation = {-20, 0, -10}});
  // Starts 4 m up, above the pad's 2 m top, so it enters the trigger by falling rather than
  // beginning inside it.
  crate("Crate", {-20, 4, 0});
  pad("PadA", {20, 0, 0}, R"("qs_teleport_target": "PadB")");
  // PadB leads back to PadA, so a crate arriving inside it would bounce forever if an arrival
  // counted as entering.
  pad("PadB", {20, 0, -15}, R"("qs_teleport_target": "PadA")");
  crate("CrateA", {20, 4, 0});
  pad("Pad2", {-20, 0, 20}, R"("qs_teleport_target": "Nowhere")");
  crate("Crate2", {-20, 4, 20});
  // Straight ahead of the start: the player faces -Z and reaches the pad's near side at z = -5.5.
  pad("Pad3", {0, 0, -7}, R"("qs_teleport_target": "Arrive")");
  // Facing +X: a quarter turn from the start's -Z.
  level.AddNode({.name = "Arrive", .translation = {30, 0, 30},
                 .rotation = glm::angleAxis(glm::radians(-90.0f), glm::vec3(0, 1, 0))});
  ASSERT_TRUE(level.Write(dir / "pads.glb"));

  // The walk starts at 0.3 s and ends in on_teleport, where move_player() without arguments clears
  // the input; otherwise the player would walk on from Arrive and miss the 0.3 m tolerance.
  test::WriteText(dir / "pads.lua", R"(
local function name(e) return e and e.name or "nil" end
local function m(key, v) print(string.format("m %s %.3f %.3f %.3f", key, v.x, v.y, v.z)) end
function on_teleport(who, pad, destination)
  print("tp " .. name(who) .. "," .. name(pad) .. "," .. name(destination))
  if who.name == "Player" then move_player() end
end
after(0.3, function() move_player(0, 1) end)
after(4.0, function()
  m("Crate", find("Crate").position)
  m("CrateA", find("CrateA").position)
  m("Crate2", find("Crate2").position)
  m("player", player.position)
  m("forward", camera.forward())
  quit()
end)
)");
  // A user folder of its own keeps the run apart from settings saved on the machine.
  test::TempDir user;
  test::PlayerRunOptions run;
  run.userDir = user.path();
  run.args = {"--opengl", "--size", "320", "240", "--script", (dir / "pads.lua").string(), "--timeout", "200",
              (dir / "pads.glb").string()};
  test::WritePlainSettings(run);
  run.env["QS_AUDIO_NULL"] = "1";
  run.timeLimitSeconds = 240;
  const test::PlayerRun result = test::RunPlayer(run);
  ASSERT_EQ(result.exitCode, 0) << result.standardError;
  const std::map<std::string, glm::vec3> m = test::MeasuredPoints(result.log);
  // "forward" is printed last, so finding it shows that the script got through its measurements.
  ASSERT_EQ(m.count("forward"), 1u) << result.log;

  EXPECT_EQ(test::Occurrences(result.log, "lua: tp Crate,Pad,Exit"), 1) << result.log;
  EXPECT_NEAR(m.at("Crate").x, -20.0f, 0.1f);
  // The script's y is the engine's -z, so the exit at z = -10 reads as 10.
  EXPECT_NEAR(m.at("Crate").y, 10.0f, 0.1f);
  // The script's z is height: a crate scaled to 0.4 m rests with its centre 0.2 m above the floor.
  EXPECT_NEAR(m.at("Crate").z, 0.2f, 0.03f) << "resting on the floor at the exit";

  // The comma ends the name, and without a pad after it this counts teleports through either pad;
  // the next line then says which one it was.
  EXPECT_EQ(test::Occurrences(result.log, "lua: tp CrateA,"), 1) << "no bounce back from PadB";
  EXPECT_EQ(test::Occurrences(result.log, "lua: tp CrateA,PadA,PadB"), 1);
  EXPECT_NEAR(m.at("CrateA").x, 20.0f, 0.2f);
  EXPECT_NEAR(m.at("CrateA").y, 15.0f, 0.2f);

  // The crate stays inside the pad for the rest of the run, so a warning given per frame would be
  // counted many times.
  EXPECT_EQ(test::Occurrences(result.log, "Teleporter Pad2: its destination \"Nowhere\" isn't in the level"), 1);
  EXPECT_EQ(test::Occurrences(result.log, "lua: tp Crate2,"), 0);
  EXPECT_NEAR(m.at("Crate2").y, -20.0f, 0.2f) << "it stays in its pad";

  EXPECT_EQ(test::Occurrences(result.log, "lua: tp Player,Pad3,Arrive"), 1);
  EXPECT_NEAR(m.at("player").x, 30.0f, 0.3f);
  EXPECT_NEAR(m.at("player").y, -30.0f, 0.3f);
  // Arrive is turned by -90 degrees about Y, which takes the start's -Z to +X, the same axis in
  // the script's frame.
  EXPECT_NEAR(m.at("forward").x, 1.0f, 0.01f) << "looking along Arrive's facing";
  EXPECT_NEAR(m.at("forward").y, 0.0f, 0.1f);
}

}  // namespace
}  // namespace qs
