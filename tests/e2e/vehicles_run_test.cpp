// Runs of the real player on a flat level of vehicles: the build's count and warnings, a car
// that accelerates through its gears, brakes and holds a manual gear, a tank that turns on the
// spot, a plane that takes off and a two-wheeled motorbike that rides upright.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>

#include <regex>

namespace qs {
namespace {

// A chassis node of the given size (a scaled cube) whose wheel children keep world scale 1.
struct Chassis {
  // A reference to the caller's builder, so a Chassis must not outlive it.
  test::LevelBuilder& level;
  int node;
  glm::vec3 size;
  // The offset is given in world units from the chassis centre. Children inherit the chassis
  // scale, so both offset and scale are divided by it: for a size of (1.8, 0.6, 4) the offset
  // (-0.8, -0.4, -1.2) becomes about (-0.44, -0.67, -0.3), and a scale of 1/1.8 times 1.8 is 1
  // again. No component of size may be zero.
  void Wheel(const std::string& name, glm::vec3 offset) {
    level.AddNode({.name = name, .parent = node, .translation = offset / size, .scale = glm::vec3(1.0f) / size,
                   .extras = R"({"qs_wheel": true})"});
  }
};

// Adds the body node first and returns its index together with its size, which is all that Wheel
// needs to hang children on it. The extras must be a complete JSON object.
Chassis AddChassis(test::LevelBuilder& level, int cube, const std::string& name, glm::vec3 at, glm::vec3 size,
                   const std::string& extras) {
  const int node = level.AddNode({.name = name, .mesh = cube, .translation = at, .scale = size, .extras = extras});
  return {level, node, size};
}

// Builds the vehicles that should work beside ones that each break one rule, far enough apart in x
// not to meet. It returns void because gtest's ASSERT macros need that.
void WriteVehicleLevel(const test::TempDir& dir) {
  test::LevelBuilder level;
  const int cube = level.AddMesh({test::CubePrimitive()});
  // The floor's top is at y = 0. It reaches from z = 50 to z = -350, which leaves nearly all its
  // length ahead of vehicles that drive towards -z.
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.5f, -150}, .scale = {400, 1, 400},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  const std::string car = R"({"qs_body": "dynamic", "qs_shape": "box", "qs_mass": 1200, "qs_vehicle": true})";
  Chassis c = AddChassis(level, cube, "Car", {0, 1, 40}, {1.8f, 0.6f, 4.0f}, car);
  // Two wheels on each side, one near either end, all under the one name: nothing looks them up
  // singly.
  for (float x : {-0.8f, 0.8f}) {
    c.Wheel("CarWheel", {x, -0.4f, -1.2f});
    c.Wheel("CarWheel", {x, -0.4f, 1.3f});
  }
  Chassis tank = AddChassis(level, cube, "Tank", {-30, 1, 0}, {2.4f, 0.8f, 4.4f},
                            R"({"qs_body": "dynamic", "qs_shape": "box", "qs_mass": 3000, "qs_vehicle": true,
                                "qs_vehicle_kind": "tracked"})");
  // Three wheels a side, so each track has its own row.
  for (float x : {-1.1f, 1.1f}) {
    for (float z : {-1.6f, 0.0f, 1.6f}) tank.Wheel("TankWheel", {x, -0.5f, z});
  }
  Chassis trike = AddChassis(level, cube, "Trike", {30, 1, 0}, {0.4f, 0.6f, 2.0f},
                             R"({"qs_body": "dynamic", "qs_shape": "box", "qs_mass": 200, "qs_vehicle": true,
                                 "qs_vehicle_kind": "motorbike"})");
  // Three wheels in one line, where a motorbike uses two; the middle one is there to bring up the
  // warning.
  for (float z : {-0.9f, 0.0f, 0.9f}) trike.Wheel("TrikeWheel", {0, -0.4f, z});
  Chassis bike = AddChassis(level, cube, "Bike", {90, 1, 0}, {0.4f, 0.6f, 2.0f},
                            R"({"qs_body": "dynamic", "qs_shape": "box", "qs_mass": 200, "qs_vehicle": true,
                                "qs_vehicle_kind": "motorbike"})");
  for (float z : {-0.8f, 0.8f}) bike.Wheel("BikeWheel", {0, -0.4f, z});
  // The plane has no wheels at all. Its take-off speed of 100 matters to the drive script, which
  // pulls up once it is past 110 km/h.
  AddChassis(level, cube, "Plane", {60, 0.6f, 0}, {2.0f, 1.0f, 4.0f},
             R"({"qs_body": "dynamic", "qs_shape": "box", "qs_mass": 800, "qs_vehicle": true,
                 "qs_vehicle_kind": "plane", "qs_vehicle_takeoff_speed": 100})");
  // A static body with two wheels: the warning expected for it is about the body, not about the
  // wheel count.
  Chassis parked = AddChassis(level, cube, "Parked", {-60, 1, 0}, {1.8f, 0.6f, 4.0f},
                              R"({"qs_body": "static", "qs_shape": "box", "qs_vehicle": true})");
  parked.Wheel("ParkedWheel", {-0.8f, -0.4f, -1.2f});
  parked.Wheel("ParkedWheel", {0.8f, -0.4f, -1.2f});
  // The same extras as the working car, so the single wheel is the difference that matters.
  Chassis solo = AddChassis(level, cube, "Solo", {-90, 1, 0}, {1.8f, 0.6f, 4.0f}, car);
  solo.Wheel("SoloWheel", {0, -0.4f, 0});
  Chassis lopsided = AddChassis(level, cube, "Lopsided", {-120, 1, 0}, {2.4f, 0.8f, 4.4f},
                                R"({"qs_body": "dynamic", "qs_shape": "box", "qs_mass": 3000, "qs_vehicle": true,
                                    "qs_vehicle_kind": "tracked"})");
  // Both wheels sit at x = 1.1, which leaves the other track with none.
  lopsided.Wheel("LopsidedWheel", {1.1f, -0.5f, -1.6f});
  lopsided.Wheel("LopsidedWheel", {1.1f, -0.5f, 1.6f});
  level.AddNode({.name = "Start", .translation = {-10, 0, 10}, .extras = R"({"qs_player_start": true})"});
  ASSERT_TRUE(level.Write(dir / "vehicles.glb"));
}

// Shared by both tests. The level must already be written as vehicles.glb in dir; the script and
// the settings are written here, before the player starts and reads them.
test::PlayerRun RunVehicles(const test::TempDir& dir, const std::string& script) {
  test::WriteText(dir / "run.lua", script);
  // The driving is the test, not the picture: no shadows (the sun's atlas, cleared every frame, kept
  // small) and no screen-space passes. A scripted run reads the tests' user folder.
  test::WriteText(dir / "user" / "Emberwell Tests" / "settings.json",
                  R"({"graphics": {"shadows": false, "sun_shadows": false, "shadow_resolution": 128, "ssao": false,
                      "ssr": false, "volumetrics": false, "motion_blur": false, "dof": false, "aa": "off"}})");
  test::PlayerRunOptions run;
  run.userDir = dir / "user";
  run.args = {"--opengl", "--size", "160", "120", "--script", (dir / "run.lua").string(), "--timeout", "400",
              (dir / "vehicles.glb").string()};
  run.env["QS_AUDIO_NULL"] = "1";
  run.env["QS_FPS_LIMIT"] = "20";  // the scripts wait for game time: more frames only cost
  // 50 seconds more than the player's own --timeout of 400, so a stuck run is first ended by the
  // player itself.
  run.timeLimitSeconds = 450;
  return test::RunPlayer(run);
}

// Game-time phases: the car's run, the tank's turn and the plane's take-off happen side by side.
const char* kDriveScript = R"(
local car, tank, plane, bike = find('Car'), find('Tank'), find('Plane'), find('Bike')
local bike_top, bike_roll = 0, 0
local start = nil
local top_gear, max_rpm, t60, tstop, braking_at = 0, 0, nil, nil, nil
local tank_start, tank_turn, tank_yaw0, tank_moved = nil, nil, nil, nil
local plane_high, pulled = nil, false
local manual_checked = false
local function yaw(e) return math.deg(math.atan(e.forward.y, e.forward.x)) end
function on_update(dt)
  if not start then
    start = time.now
    car:drive(1, 0, 0)
    plane:fly(1)
    tank_start = tank.position
    tank_yaw0 = yaw(tank)
    tank:drive(0, 1, 0)
    return
  end
  local t = time.now - start
  -- The two-wheeler rides straight at about 50 km/h: its roll is its right axis off the level.
  local bv = bike.vehicle
  bike:drive(math.max(0, math.min(1, (50 - bv.kmh) * 0.2)), 0, 0)
  bike_top = math.max(bike_top, bv.kmh)
  bike_roll = math.max(bike_roll, math.abs(math.deg(math.asin(math.max(-1, math.min(1, bike.right.z))))))
  local v = car.vehicle
  if not braking_at then
    top_gear = math.max(top_gear, v.gear)
    max_rpm = math.max(max_rpm, v.rpm)
    if v.kmh > 60 and not t60 then t60 = t end
    if t >= 10 then braking_at = t; car:drive(0, 0, 1) end
  elseif not tstop then
    if v.kmh < 5 then tstop = t - braking_at; car:set_gear(2); car:drive(0.5, 0, 0) end
  elseif not manual_checked and t - braking_at - tstop > 2 then
    manual_checked = true
    print(string.format('manual gear=%d manual=%s', car.vehicle.gear, tostring(car.vehicle.manual)))
  end
  if not tank_turn and t >= 3 then
    local d = math.abs(yaw(tank) - tank_yaw0)
    if d > 180 then d = 360 - d end
    tank_turn = d
    tank_moved = (tank.position - tank_start):length()
    tank:drive(0, 0, 1)
  end
  local pv = plane.vehicle
  if pv.kmh > 110 and not pulled then pulled = true; plane:fly(1, 0.5) end
  if not plane_high and plane.position.z > 5 then plane_high = t end
  if t > 22 then
    print(string.format('car t60=%s top_gear=%d max_rpm=%.0f of %.0f stop=%s', tostring(t60), top_gear, max_rpm,
                        v.max_rpm, tostring(tstop)))
    print(string.format('tank turn=%.1f moved=%.2f', tank_turn or -1, tank_moved or -1))
    print(string.format('plane high=%s', tostring(plane_high)))
    print(string.format('bike top=%.1f roll=%.2f', bike_top, bike_roll))
    quit()
  end
end
)";

// The script drives and measures, and the test reads the numbers back from the log. Values the
// script never reached are printed as nil or -1, and the patterns and bounds below are chosen so
// that either one fails.
TEST(VehiclesRun, TheLevelsVehiclesAreMadeDrivenAndFlown) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir dir;
  WriteVehicleLevel(dir);
  // Everything is timed from the first update. The car has full throttle for 10 s, then brakes to
  // below 5 km/h and is put in second gear by hand; the tank turns for 3 s; plane and bike run
  // alongside. The results are printed after 22 s, whatever has been reached by then.
  const test::PlayerRun result = RunVehicles(dir, kDriveScript);
  ASSERT_EQ(result.exitCode, 0) << result.standardError << result.log;
  const std::string& log = result.log;
  // The nine bodies are the floor and the eight chassis; wheels are not bodies of their own. The
  // other lines are the warnings for the four chassis built to break a rule.
  for (const char* line : {"Physics: 9 bodies, 4 vehicles", "Vehicle 'Parked' needs a Dynamic body",
                           "Vehicle 'Solo' has 1 wheels (tick Wheel on its wheel children)",
                           "Motorbike 'Trike' has 3 wheels: it rides on the front and back ones",
                           "Tracked vehicle 'Lopsided' has no wheels on one side"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // The matches point into the log's text, so the log must outlive m. Each search overwrites m, so
  // its groups are read before the next one.
  std::smatch m;
  // The two times accept digits and points only. If the car never passed 60 km/h or never stopped,
  // the script prints nil, the search fails and the log is shown.
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(car t60=([0-9.]+) top_gear=(\d+) max_rpm=(\d+) of (\d+) stop=([0-9.]+))")))
      << log;
  EXPECT_LT(std::stof(m[1].str()), 10.0f) << "past 60 km/h within 10 s";
  // The highest gear seen before braking starts, so it speaks for the automatic gearbox and not
  // for the gear set by hand later.
  EXPECT_GE(std::stoi(m[2].str()), 3);
  EXPECT_LE(std::stoi(m[3].str()), std::stoi(m[4].str())) << "never above its maximum rpm";
  // Counted from the moment of braking, not from the start of the run.
  EXPECT_LT(std::stof(m[5].str()), 5.0f) << "under 5 km/h within 5 s of braking";
  // Printed more than 2 s after the gear was set, with half throttle on all that time: the gearbox
  // must not have shifted by itself.
  EXPECT_NE(log.find("lua: manual gear=2 manual=true"), std::string::npos) << log;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(tank turn=([0-9.-]+) moved=([0-9.-]+))"))) << log;
  // The script folds the difference in heading into 0 to 180 degrees: from 170 to -170 is 340,
  // which counts as 20.
  EXPECT_GT(std::stof(m[1].str()), 60.0f);
  // Rules out the -1 that stands for "not measured", which would otherwise pass the upper bound
  // below.
  EXPECT_GE(std::stof(m[2].str()), 0.0f);
  EXPECT_LT(std::stof(m[2].str()), 1.5f);
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(plane high=([0-9.]+))"))) << log;
  // The time at which the plane was first seen above a height of 5. If it never got there the
  // script prints nil and the search above fails.
  EXPECT_LT(std::stof(m[1].str()), 20.0f);
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(bike top=([0-9.]+) roll=([0-9.]+))"))) << log;
  // The script eases off towards 50 km/h: the throttle is (50 - speed) * 0.2 held between 0 and 1,
  // so it is full up to 45, 0.4 at 48 and zero from 50 on.
  EXPECT_GT(std::stof(m[1].str()), 45.0f) << "the two-wheeler got up to speed";
  // The largest lean of any frame, taken as the angle of the bike's right axis to the level; a
  // short wobble counts as much as a lasting one.
  EXPECT_LT(std::stof(m[2].str()), 5.0f) << "and rode upright, frame by frame";
}

// A drivable car, a computer-driven car on a 40 m square (script axes, Z up) and a
// computer-driven plane on a long loop, all with the built-in scripts.
void WriteScriptedLevel(const test::TempDir& dir) {
  test::LevelBuilder level;
  const int cube = level.AddMesh({test::CubePrimitive()});
  // Reaches 600 units to each side of the origin. The pilot's far corners, at z = -800, lie beyond
  // the edge, so it has to be flying by then.
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.5f, 0}, .scale = {1200, 1, 1200},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  // The keys are put behind a trailing comma, so they must be one or more JSON members without
  // braces; an empty string would leave invalid JSON.
  auto car = [&](const std::string& name, glm::vec3 at, const std::string& keys) {
    Chassis c = AddChassis(level, cube, name, at, {1.8f, 0.6f, 4.0f},
                           R"({"qs_body": "dynamic", "qs_shape": "box", "qs_mass": 1200, "qs_vehicle": true, )" + keys + "}");
    for (float x : {-0.8f, 0.8f}) {
      c.Wheel(name + "Wheel", {x, -0.4f, -1.2f});
      c.Wheel(name + "Wheel", {x, -0.4f, 1.3f});
    }
  };
  car("Drivable", {0, 1, 0}, R"("qs_vehicle_drivable": true)");
  // Route corners in script axes: engine (x, 0, -y).
  car("Robot", {100, 1, 0}, R"("qs_vehicle_ai": true, "qs_vehicle_ai_speed": 40,
      "qs_vehicle_route": [100, 0, 0, 100, 40, 0, 140, 40, 0, 140, 0, 0])");
  // The first corner lies 400 units straight ahead of the start, which gives the plane a run
  // without a turn.
  AddChassis(level, cube, "Pilot", {-100, 0.6f, 0}, {2.0f, 1.0f, 4.0f},
             R"({"qs_body": "dynamic", "qs_shape": "box", "qs_mass": 800, "qs_vehicle": true, "qs_vehicle_kind": "plane",
                 "qs_vehicle_ai": true, "qs_vehicle_takeoff_speed": 100,
                 "qs_vehicle_route": [-100, 400, 0, -100, 800, 0, 300, 800, 0, 300, 400, 0]})");
  // Four units to the left of the drivable car, clear of its body.
  level.AddNode({.name = "Start", .translation = {-4, 0, 0}, .extras = R"({"qs_player_start": true})"});
  ASSERT_TRUE(level.Write(dir / "vehicles.glb"));
}

const char* kBuiltInScript = R"(
local robot, drivable, pilot = find('Robot'), find('Drivable'), find('Pilot')
local corners = { vec3(100, 0, 0), vec3(100, 40, 0), vec3(140, 40, 0), vec3(140, 0, 0) }
local near = { false, false, false, false }
local start, p0, z0, moved, side = nil, nil, nil, nil, nil
function on_update(dt)
  if not start then start = time.now; z0 = pilot.position.z; return end
  local t = time.now - start
  for i, c in ipairs(corners) do
    local d = robot.position - c
    if vec3(d.x, d.y, 0):length() < 8 and t < 40 then near[i] = true end
  end
  if not p0 and t > 1 then
    p0 = drivable.position
    drivable:call('get_in')
    drivable:call('drive_test', 1, 0, 0)
  end
  if p0 and not moved and t > 5 then
    drivable:call('drive_test', nil)
    drivable:call('get_out')
    moved = (drivable.position - p0):length()
    local off = player.position - drivable.position
    side = vec3(off.x, off.y, 0):dot(drivable.right * -1)
  end
  if t > 41 then
    local n = 0
    for i = 1, 4 do if near[i] then n = n + 1 end end
    print(string.format('robot corners=%d', n))
    print(string.format('drivable moved=%.2f left=%.2f', moved or -1, side or -1))
    print(string.format('pilot climbed=%.1f', pilot.position.z - z0))
    quit()
  end
end
)";

// Here the built-in scripts steer and the test script mostly watches. It notes which corners the
// robot passes within 8 units, height ignored, in the first 40 s; it drives the drivable car
// between 1 s and 5 s and gets out; it prints everything after 41 s.
TEST(VehiclesRun, TheBuiltInDriversAndPilotDriveAndFly) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir dir;
  WriteScriptedLevel(dir);
  const test::PlayerRun result = RunVehicles(dir, kBuiltInScript);
  ASSERT_EQ(result.exitCode, 0) << result.standardError << result.log;
  const std::string& log = result.log;
  // Checked over the whole log, so an error in any script of the run fails here even if the
  // numbers below came out right.
  EXPECT_EQ(log.find("Script error"), std::string::npos) << log;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(robot corners=(\d+))"))) << log;
  // The robot starts on the first corner, which therefore counts at once; the other three it has
  // to drive to.
  EXPECT_EQ(m[1].str(), "4") << log;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(drivable moved=([0-9.-]+) left=([0-9.-]+))"))) << log;
  // The straight distance between getting in and getting out. The -1 for "not measured" fails this
  // bound too.
  EXPECT_GT(std::stof(m[1].str()), 3.0f);
  // The player's offset along the car's left, measured level. Half the car's width is 0.9, so 1.8
  // puts the player 0.9 outside its left side; getting out on the right would give a negative
  // number.
  EXPECT_NEAR(std::stof(m[2].str()), 1.8f, 0.3f);
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(pilot climbed=([0-9.-]+))"))) << log;
  // Height gained since the first update, read at the end of the run: a plane that took off and
  // came down again would fail.
  EXPECT_GT(std::stof(m[1].str()), 20.0f);
}

}  // namespace
}  // namespace qs
