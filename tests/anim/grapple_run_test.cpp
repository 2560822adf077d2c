// A scripted player run with a pull-mode grapple: the player looks at a crate on a pedestal, picks
// it up and throws it; turns to a tower, fires the grapple and is pulled there with the rope and
// hook drawn, the rope hidden after the arrival; then a light crate is dragged in by the hook and a
// heavy one hooked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "support/LevelBuilder.h"
#include "support/Png.h"
#include "support/PlayerRunner.h"
#include "support/PlayerSettings.h"
#include "support/ScriptLog.h"

namespace qs {
namespace {

// Script space is Z-up: the level's (x, y, z) is (x, -z, y) there. The player starts at the origin
// looking along -Z (script +y); look(90, 0) turns it to -X, look(180, 0) to +Z, look(-90, 0) to +X.
const char* kDriver = R"lua(
local t, step = 0, 1
local function m(key, value) print(string.format('m %s %.4f', key, value)) end
local function flag(b) return b and 1 or 0 end
local crate, p0, fired, nearest, ropeSeen, hookSeen = nil, nil, -1, 1e9, false, false
local thrownAt = 1.0
local heavyFired, heavyReach, heavyRope, heavyMoved = -1, -1e9, false, 0
local function shown(name) local e = find(name); return e ~= nil and e.visible end
local function ropeShown() return shown('Grapple Rope') end
local function hookShown() return shown('Grapple Rope Hook') end
after(12, quit)
local plan = {
  {0.5, function() crate = find('Crate'); local aimed = looking_at(); m('aimed_crate', flag(aimed and aimed.name == 'Crate')) end},
  {0.6, function() input.simulate('grab') end},
  {0.7, function() input.simulate('grab', false) end},
  {1.0, function() m('held', flag(crate.held)); p0 = crate.position; thrownAt = t; input.simulate('throw') end},
  {1.05, function() input.simulate('throw', false) end},
  -- 0.35 s of flight counted from the throw itself: a slow frame can delay the throw
  {function() return thrownAt + 0.35 end, function() m('thrown_forward', crate.position.y - p0.y); m('held_after', flag(crate.held)) end},
  {1.5, function() look(90, 0) end},
  {1.7, function() fired = t; input.simulate('grapple') end},
  {2.0, function() screenshot('rope.png') end},
  {4.7, function() m('rope_seen', flag(ropeSeen)); m('hook_seen', flag(hookSeen)); m('nearest', nearest)
                   m('rope_after', flag(ropeShown())); m('hook_after', flag(hookShown())) end},
  {4.8, function() input.simulate('grapple', false) end},
  -- a light crate 8 m behind the start, at eye height on its pedestal
  {5.0, function() player.position = vec3(0, 0, 0.05); look(180, 0) end},
  {5.5, function() p0 = find('Light').position; input.simulate('grapple') end},
  {6.0, function() input.simulate('grapple', false); m('light_came', find('Light').position.y - p0.y)
                   m('light_rope_after', flag(ropeShown())) end},
  -- a heavy one 8 m to the right, away from where the light one came to rest
  {6.2, function() player.position = vec3(0, -20, 0.05); look(-90, 0) end},
  {6.7, function() p0 = find('Heavy').position; heavyFired = t; input.simulate('grapple') end},
  {7.2, function() m('heavy_rope', flag(heavyRope)); m('heavy_moved', heavyMoved); m('heavy_pulled', heavyReach)
                   input.simulate('grapple', false) end},
  {7.4, function() m('released_rope', flag(ropeShown())); quit() end},
}
function on_update(self, dt)
  t = t + dt
  if fired > 0 and t < fired + 3.0 then
    ropeSeen = ropeSeen or ropeShown()
    hookSeen = hookSeen or hookShown()
    nearest = math.min(nearest, math.abs(player.position.x + 19))
  end
  if heavyFired > 0 then
    heavyReach = math.max(heavyReach, player.position.x)
    if ropeShown() then
      heavyRope = true
      heavyMoved = math.max(heavyMoved, (find('Heavy').position - p0):length())  -- while the rope holds it
    end
  end
  -- one step a frame, so a press and its release never fall in one slow frame
  local due = plan[step] and plan[step][1]
  if type(due) == 'function' then due = due() end
  if due and t >= due then plan[step][2](); step = step + 1 end
end)lua";

TEST(GrappleRun, PicksUpAndThrowsACrateThenIsPulledToATowerAlongADrawnRope) {
  test::TempDir dir;
  test::LevelBuilder level;
  const int cube = level.AddMesh({test::CubePrimitive()});
  auto box = [&](const char* name, glm::vec3 centre, glm::vec3 size, const char* extras) {
    level.AddNode({.name = name, .mesh = cube, .translation = centre, .scale = size, .extras = extras});
  };
  const char* solid = R"({"qs_body": "static", "qs_shape": "box"})";
  box("Floor", {0, -0.5f, 0}, {80, 1, 80}, solid);
  level.AddNode({.name = "Start", .translation = {0, 0.05f, 0}, .extras = R"({"qs_player_start": true})"});
  // A 5 kg crate on a pedestal 2 m ahead, its middle at eye height.
  box("Pedestal", {0, 0.7f, -2}, {0.6f, 1.4f, 0.6f}, solid);
  box("Crate", {0, 1.65f, -2}, {0.5f, 0.5f, 0.5f}, R"({"qs_body": "dynamic", "qs_shape": "box", "qs_mass": 5})");
  // The tower 20 m to the left; its face at x = -19.
  box("Tower", {-20, 10, 0}, {2, 20, 2}, solid);
  box("LightPedestal", {0, 0.7f, 8}, {0.6f, 1.4f, 0.6f}, solid);
  box("Light", {0, 1.65f, 8}, {0.5f, 0.5f, 0.5f}, R"({"qs_body": "dynamic", "qs_shape": "box", "qs_mass": 5})");
  box("HeavyPedestal", {8, 0.7f, 20}, {0.6f, 1.4f, 0.6f}, solid);
  box("Heavy", {8, 1.65f, 20}, {0.5f, 0.5f, 0.5f}, R"({"qs_body": "dynamic", "qs_shape": "box", "qs_mass": 100})");
  level.AddNode({.name = "Driver", .translation = {0, 5, 5},
                 .extras = nlohmann::json{{"qs_script", kDriver}, {"qs_script_name", "Driver (driver.lua)"}}.dump()});
  level.SetSceneExtras(R"({"qs_grapple": {"mode": "pull", "width": 0.05}})");
  ASSERT_TRUE(level.Write(dir / "grapple.glb"));

  test::PlayerRunOptions run;
  run.args = {"--opengl", "--size", "320", "240", "--timeout", "200", (dir / "grapple.glb").string()};
  run.env["QS_AUDIO_NULL"] = "1";
  run.env["QS_FPS_LIMIT"] = "20";  // the script waits for game time: more frames only cost
  run.userDir = dir / "user";
  test::WritePlainSettings(run);
  run.timeLimitSeconds = 240;
  const test::PlayerRun result = test::RunPlayer(run);
  ASSERT_EQ(result.exitCode, 0) << result.standardError << result.log;
  std::map<std::string, double> m = test::Measures(result.log);
  ASSERT_TRUE(m.count("released_rope")) << result.log;

  EXPECT_EQ(m["aimed_crate"], 1) << "looking_at() is the crate";
  EXPECT_EQ(m["held"], 1);
  EXPECT_GT(m["thrown_forward"], 2.0) << "more than 2 m forward in 0.35 s";
  EXPECT_EQ(m["held_after"], 0);

  EXPECT_EQ(m["rope_seen"], 1);
  EXPECT_EQ(m["hook_seen"], 1);
  EXPECT_LT(m["nearest"], 2.5) << "pulled to the tower within 3 s";
  EXPECT_EQ(m["rope_after"], 0) << "the rope is in after the arrival";
  EXPECT_EQ(m["hook_after"], 0);

  EXPECT_GT(m["light_came"], 1.0) << "the light crate is dragged toward the player";
  EXPECT_EQ(m["light_rope_after"], 0) << "and the hook came back";
  EXPECT_EQ(m["heavy_rope"], 1) << "the heavy crate is hooked";
  EXPECT_LT(m["heavy_moved"], 0.5) << "not dragged";
  EXPECT_GT(m["heavy_pulled"], 1.0) << "and the player reeled toward it\n" << result.log;
  EXPECT_EQ(m["released_rope"], 0) << "letting the key go lets the rope go";
  // The rope leaves its hand point low and to the right: a dark band across the light floor there.
  test::Picture picture;
  ASSERT_TRUE(test::ReadPicture((test::RunDataFolder(run) / "rope.png").string(), picture)) << result.log;
  int darkest = 255 * 3, floorLight = 0;
  for (int y = 200; y < picture.height; ++y) {
    for (int x = 200; x < picture.width; ++x) {
      const auto p = picture.At(x, y);
      darkest = std::min(darkest, p[0] + p[1] + p[2]);
    }
    const auto left = picture.At(40, y);  // the floor away from the rope
    floorLight = std::max(floorLight, left[0] + left[1] + left[2]);
  }
  EXPECT_LT(darkest, floorLight / 2) << "rope " << darkest << " against floor " << floorLight;
}

}  // namespace
}  // namespace qs
