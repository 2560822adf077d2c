// Runs of the real player with scripts that move bodies, make and break joints, fire the grapple,
// drive a car, break a vase, switch a box's physics and use the built-in vehicle scripts' respawn
// and bail-out paths. Each script takes one step per frame and ends on game time.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/ScriptLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qs {
namespace {

// Plays Lua scripts in the real player and judges them by the lines they leave in the log.
// RunScript joins a script that declares a local `steps` table to kStepRunner, starts the player
// on the result and returns its log; Count then has to find each expected line exactly once. The
// second test writes its own level into the temporary folder first, because RunScript only passes
// the file's path on. Line order is not checked, so the sequence of events rests on the steps and
// the locals they share, such as `t0`.
int Count(const std::vector<std::string>& lines, const std::string& line) {
  int n = 0;
  for (const std::string& l : lines) n += l == line;
  return n;
}

// Each script's `steps` run one per frame; a step that returns false runs again next frame.
const char* kStepRunner = R"lua(
local at = 1
function on_update(dt)
  if steps[at] and steps[at]() ~= false then at = at + 1 end
end
)lua";

// Script and runner are written as one chunk, because on_update can only see the script's local
// `steps` from within it. An empty level adds no argument, which leaves the player on its built-in
// level. The player's own 60 second timeout comes before the 120 second limit on the process, so a
// script stuck short of quit() can still end with a log.
test::PlayerRun RunScript(const test::TempDir& dir, const std::string& script, const std::string& level = "") {
  test::WriteText(dir / "t.lua", script + kStepRunner);
  test::PlayerRunOptions run;
  run.args = {"--opengl", "--size", "320", "240", "--script", (dir / "t.lua").string(), "--timeout", "60"};
  if (!level.empty()) run.args.push_back((dir / level).string());
  run.env["QS_AUDIO_NULL"] = "1";
  run.timeLimitSeconds = 120;
  return test::RunPlayer(run);
}

// The new joint reads as not built in the step that makes it, so two empty steps let frames pass
// before it is checked and broken. The second break_joint in that print must answer false, with
// nothing left to break. The wait for the grapple gives up after one second of game time and
// prints what it has, so a missed hold shows as a wrong line and not as a hang.
const char* kBuiltInLevel = R"lua(
local crate, hinge, t0
local function f2(x) return string.format('%.2f', x) end
function on_joint_break(j) print('heard', j.name) end
local steps = {
  function()
    crate = find('Crate')
    crate.velocity = vec3(0, 0, 0)
    crate:impulse(0, 0, 100)
    print('impulse', f2(crate.velocity.z))
    crate:impulse(vec3(0, 0, 10))
    print('vector', f2(crate.velocity.z))
    crate.velocity = vec3(0, 0, 5)
    print('set', f2(crate.velocity.z))
    crate.spin = vec3(0, 0, 90)
    print('spin', string.format('%.0f', crate.spin.z))
    crate.lock_2d = 'plane'
    print('lock', tostring(crate.lock_2d))
    crate.lock_2d = 'Plane'
    print('lock', tostring(crate.lock_2d))
    hinge = joint{type = 'hinge', a = crate}
    local j = hinge.joint
    print('joint', hinge.name, j.type, tostring(j.built))
    print('crate', tostring(crate.vehicle), tostring(crate:break_apart()))
    grapple.enable{mode = 'Pull'}
    print('grapple', tostring(grapple.enabled()), tostring(grapple.fire(vec3(0, 0, 0))))
  end,
  function() end,
  function() end,
  function()
    print('built', tostring(hinge.joint.built))
    print('break', tostring(hinge:break_joint()), tostring(hinge:break_joint()))
  end,
  function() end,
  function() end,
  function() print('fire', tostring(grapple.fire(vec3(0, 0, -1)))); t0 = time.now end,
  function()
    if not grapple.holding() and time.now - t0 < 1 then return false end
    print('holding', tostring(grapple.holding()), tostring(grapple.length() > 0))
    grapple.release()
    print('path', #grapple.path())
  end,
  function() quit() end,
}
)lua";

TEST(ScriptPhysicsRun, OnTheBuiltInLevelBodiesJointsAndTheGrappleAnswerScripts) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir dir;
  const test::PlayerRun result = RunScript(dir, kBuiltInLevel);
  ASSERT_EQ(result.exitCode, 0) << result.standardError << result.log;
  const std::vector<std::string> lines = test::ScriptLines(result.log);
  // Warnings are expected among the printed values. 'Plane' and 'Pull' are wrong only in their
  // capital letter: the first must leave the lock off, the second must still leave the grapple
  // enabled.
  const std::vector<std::string> expected = {
      "impulse  2.00", "vector  2.00", "set  5.00", "spin  90", "lock  plane",
      "Script lock_2d: use \"plane\", \"fixed\", \"top\", \"top_fixed\" or false, not \"Plane\"", "lock  false",
      "joint  Joint  hinge  false", "crate  nil  false",
      "Script grapple.enable: mode is \"swing\" or \"pull\", not \"Pull\"", "grapple  true  false",
      "built  true", "heard  Joint", "break  true  false", "fire  true", "holding  true  true", "path  0"};
  for (const std::string& line : expected) EXPECT_EQ(Count(lines, line), 1) << line << "\n" << result.log;
}

// A car, a breakable vase, a dynamic box high up, and a drivable car and plane with the built-in
// scripts.
void WriteLevel(const test::TempDir& dir) {
  test::LevelBuilder level;
  const int cube = level.AddMesh({test::CubePrimitive()});
  const int pot = level.AddMesh({test::CubePrimitive(0.3f)});
  const int shard = level.AddMesh({test::CubePrimitive(0.1f)});
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.5f, 0}, .scale = {600, 1, 600},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  // keys is spliced in just before the JSON's closing brace, so it must be empty or begin with a
  // comma.
  auto car = [&](const std::string& name, glm::vec3 at, const std::string& keys) {
    const glm::vec3 size{1.8f, 0.6f, 4.0f};
    const int node = level.AddNode({.name = name, .mesh = cube, .translation = at, .scale = size,
                                    .extras = R"({"qs_body": "dynamic", "qs_shape": "box", "qs_mass": 1200,
                                                  "qs_vehicle": true)" + keys + "}"});
    // The wheels inherit the body's uneven scale, so their offset and scale are divided by it: x =
    // -0.8 is stored as -0.8 / 1.8 = -0.444, which the parent's 1.8 turns back into -0.8.
    // Undivided, they would be stretched and out of place.
    for (float x : {-0.8f, 0.8f}) {
      for (float z : {-1.2f, 1.3f}) {
        level.AddNode({.name = name + "Wheel", .parent = node, .translation = glm::vec3(x, -0.4f, z) / size,
                       .scale = glm::vec3(1.0f) / size, .extras = R"({"qs_wheel": true})"});
      }
    }
  };
  car("Car", {0, 1, 40}, "");
  car("Drivable", {-40, 1, 0}, R"(, "qs_vehicle_drivable": true)");
  level.AddNode({.name = "Pilot", .mesh = cube, .translation = {-80, 0.6f, 0}, .scale = {2, 1, 4},
                 .extras = R"({"qs_body": "dynamic", "qs_shape": "box", "qs_mass": 800, "qs_vehicle": true,
                               "qs_vehicle_kind": "plane", "qs_vehicle_drivable": true})"});
  const int vase = level.AddNode({.name = "Vase", .mesh = pot, .translation = {20, 0.3f, 0},
                                  .extras = R"({"qs_body": "static", "qs_shape": "box", "qs_breakable": true})"});
  for (int i = 0; i < 2; ++i) {
    level.AddNode({.name = "Shard" + std::to_string(i), .mesh = shard, .parent = vase,
                   .translation = {i ? 0.15f : -0.15f, 0, 0},
                   .extras = R"({"qs_piece": true, "qs_body": "none"})"});
  }
  // glTF has Y up while the scripts read height as z, so the box starts 20 up. A second of free
  // fall under Earth's gravity is about 4.9 metres, which fits in that height and clears the one
  // metre the script asks for.
  level.AddNode({.name = "Box", .mesh = cube, .translation = {30, 20, 0}, .scale = {0.5f, 0.5f, 0.5f},
                 .extras = R"({"qs_body": "dynamic", "qs_shape": "box", "qs_mass": 5})"});
  level.AddNode({.name = "Start", .translation = {-40, 0, 6}, .extras = R"({"qs_player_start": true})"});
  ASSERT_TRUE(level.Write(dir / "level.glb"));
}

// Each wait counts from the shared `t0`, so whatever starts one has to set it, including the
// `after` callback that seats the pilot. The respawn check keeps the greatest height seen, since a
// lifted vehicle may have dropped again when the half second ends: one that starts at 0.6 has to
// pass 0.9 at some point.
const char* kFixtureLevel = R"lua(
local car, vase, box, drivable, pilot = find('Car'), find('Vase'), find('Box'), find('Drivable'), find('Pilot')
local t0, z0, z1, lifted, top
local function z(e) return e.position.z end
local steps = {
  function()
    car:drive(1, 0)
    print('vase', tostring(vase:break_apart(nil, 500)), tostring(vase.broken))
    box:set_physics()
    z0 = z(box)
    t0 = time.now
  end,
  function() print('vase later', tostring(vase.broken)) end,
  function()
    if time.now - t0 < 1 then return false end
    print('box held', tostring(math.abs(z(box) - z0) < 1e-3))
    box:set_physics(1)
    z1 = z(box)
    t0 = time.now
  end,
  function()
    if time.now - t0 < 1 then return false end
    print('box falls', tostring(z(box) < z1 - 1))
    local v = car.vehicle
    -- kmh is the single-precision product, so it matches the double one to float precision only.
    print('car', tostring(v.speed > 1), tostring(math.abs(v.kmh - v.speed * 3.6) <= 1e-6 * v.kmh), tostring(v.manual))
    car:set_gear(2)
  end,
  function() print('manual', tostring(car.vehicle.manual)) end,
  function()
    drivable:call('get_in')
    t0 = time.now
  end,
}
-- A respawn press while seated, then half a second in which the vehicle must have been lifted.
local function add_respawn(vehicle, label, after)
  steps[#steps + 1] = function()
    if time.now - t0 < 0.5 then return false end
    lifted, top = z(vehicle), z(vehicle)
    input.simulate('respawn')
    t0 = time.now
  end
  steps[#steps + 1] = function()
    input.simulate('respawn', false)
    top = math.max(top, z(vehicle))
    if time.now - t0 < 0.5 then return false end
    print(label, tostring(top > lifted + 0.3))
    after()
  end
end
add_respawn(drivable, 'respawned', function() drivable:call('get_out'); pilot:call('get_in'); t0 = time.now end)
add_respawn(pilot, 'upright', function() pilot:call('get_out'); print('bailed') end)
steps[#steps + 1] = function() quit() end
)lua";

TEST(ScriptPhysicsRun, ACarAVaseABoxAndTheBuiltInVehicleScriptsRespawnPaths) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir dir;
  WriteLevel(dir);
  const test::PlayerRun result = RunScript(dir, kFixtureLevel, "level.glb");
  ASSERT_EQ(result.exitCode, 0) << result.standardError << result.log;
  const std::vector<std::string> lines = test::ScriptLines(result.log);
  // The vase accepts the break but reads as whole within that step, and as broken a frame later.
  for (const char* line : {"vase  true  false", "vase later  true", "box held  true", "box falls  true",
                           "car  true  true  false", "manual  true", "respawned  true", "upright  true", "bailed"}) {
    EXPECT_EQ(Count(lines, line), 1) << line << "\n" << result.log;
  }
  // An error in a built-in vehicle script need not change a printed line, so the log is searched
  // for one as well.
  EXPECT_EQ(result.log.find("error Script"), std::string::npos) << result.log;
}

}  // namespace
}  // namespace qs
