// An agent walking in a real player run: a script sends "Walker" across a floor split by a wall,
// watches it go round through the gap and arrive, and asks the mesh for a path and points.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <regex>
#include <sstream>

namespace qs::test {
namespace {

// Script coordinates are Z-up: (x, y, z) here is the engine's (x, z, -y).
constexpr const char* kWalkerScript = R"(
local started = nil
local checked = false
local widest = 0
function on_start(self)
  print('move_to ' .. tostring(self:move_to(vec3(10, 0, 0))))
  local path = find_path(vec3(-10, 0, 0), vec3(10, 0, 0))
  local last = path[#path]
  print(string.format('path %d %.3f %.3f %.3f', #path, last.x, last.y, last.z))
  print('above ' .. tostring(nearest_point(vec3(-10, 0, 6))))
  local r = random_point()
  print(string.format('random %.3f %.3f %.3f', r.x, r.y, r.z))
end
function on_update(self, dt)
  started = started or time.now
  local p = self.position
  widest = math.max(widest, math.abs(p.y))
  if not checked and time.now - started >= 1 then
    checked = true
    print('moving ' .. tostring(self.moving))
  end
  if checked and self.arrived then
    print(string.format('arrived %.3f %.3f %.3f %.3f %.3f', time.now - started, p.x, p.y, p.z, widest))
    quit()
  end
end
)";

// Returns the decimals that follow word on the first log line where they run right up to the line
// end: "path 3 10.000 0.000 0.000" gives four values. The pattern is not anchored at the front, so
// a log prefix does no harm. A line holding "nan" or an exponent does not match and gives an empty
// vector, which is why the callers assert the size before they index. The word goes into the
// pattern as it is, so it must hold no regex metacharacters.
std::vector<double> Numbers(const std::string& log, const std::string& word) {
  std::smatch m;
  std::vector<double> out;
  if (!std::regex_search(log, m, std::regex(word + R"(((?: -?[0-9.]+)+)\n)"))) return out;
  std::istringstream in(m[1].str());
  for (double v; in >> v;) out.push_back(v);
  return out;
}

// The script's printed lines are the only way results come back: the player runs to its end first,
// then each line is picked out of the log and checked.
TEST(NavigationWalk, AWalkerGoesRoundTheWallAndTheQueriesAnswer) {
  QS_SKIP_WITHOUT_DISPLAY();
  TempDir dir;
  LevelBuilder level;
  const int cube = level.AddMesh({CubePrimitive(0.5f)});
  // The cube has an edge of 1, so a scale is a size in metres. A floor 0.5 thick centred at -0.25
  // has its top at 0 and reaches 20 to each side, the bounds the random point is held to below.
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.25f, 0}, .scale = {40, 0.5f, 40}});
  // The wall runs along Z from -20 to 8: the gap is at the +Z end (script -Y).
  level.AddNode({.name = "Wall", .mesh = cube, .translation = {0, 1.5f, -6}, .scale = {0.5f, 3, 28}});
  // A box 1.8 high centred at 0.9 stands exactly on the floor. It starts at x = -10 with the wall
  // at x = 0 in between, so a straight walk to x = 10 is blocked. The script travels inside the
  // extras, and dump() escapes its quotes and line breaks into a JSON string.
  level.AddNode({.name = "Walker",
                 .mesh = cube,
                 .translation = {-10, 0.9f, 0},
                 .scale = {0.6f, 1.8f, 0.6f},
                 .extras = nlohmann::json{{"qs_ai_agent", true}, {"qs_body", "none"}, {"qs_script", kWalkerScript}}
                               .dump()});
  ASSERT_TRUE(level.Write(dir / "walk.glb"));
  PlayerRunOptions options;
  options.args = {"--opengl", "--size", "320", "240", "--timeout", "90", (dir / "walk.glb").string()};
  // Naming a driver file that does not exist leaves the Vulkan loader without a driver to find.
  options.env = {{"VK_ICD_FILENAMES", "/nonexistent.json"}, {"QS_AUDIO_NULL", "1"}};
  const PlayerRun run = RunPlayer(options);
  ASSERT_EQ(run.exitCode, 0) << run.log;

  EXPECT_TRUE(std::regex_search(run.log, std::regex(R"(Navmesh: .* 1 agents, 0 moving obstacles)"))) << run.log;
  EXPECT_NE(run.log.find("move_to true"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("moving true"), std::string::npos) << run.log;
  // The point asked for lies 6 m above the floor: the query answers nil there and does not snap
  // down to the mesh.
  EXPECT_NE(run.log.find("above nil"), std::string::npos) << run.log;

  const std::vector<double> path = Numbers(run.log, "path");
  // The point count comes first, then x, y and z of the last point.
  ASSERT_EQ(path.size(), 4u) << run.log;
  // A straight path has two points, so a third one means a bend.
  EXPECT_GE(path[0], 3) << "round the wall's end";
  EXPECT_NEAR(path[1], 10.0, 0.1);
  EXPECT_NEAR(path[2], 0.0, 0.1);

  const std::vector<double> random = Numbers(run.log, "random");
  ASSERT_EQ(random.size(), 3u) << run.log;
  EXPECT_LE(std::fabs(random[0]), 20.0);
  EXPECT_LE(std::fabs(random[1]), 20.0);
  // The tolerance also rules out the top of the wall, which is at 1.5 + 1.5 = 3.
  EXPECT_NEAR(random[2], 0.0, 0.3) << "on the floor's top";

  const std::vector<double> arrived = Numbers(run.log, "arrived");
  // Seconds since the first update, then x, y and z, then the largest distance from y = 0 seen on
  // the way.
  ASSERT_EQ(arrived.size(), 5u) << run.log;
  // Round the wall's end the way is at least 2 * hypot(10, 8), about 25.6 m, so the walker has to
  // average roughly 1.3 m/s.
  EXPECT_LT(arrived[0], 20.0);
  EXPECT_LT(std::hypot(arrived[1] - 10.0, arrived[2]), 0.6) << "within 0.6 m of the goal";
  EXPECT_NEAR(arrived[3], 0.9, 0.2) << "the box's centre stays 0.9 above the floor";
  // The wall's other end meets the floor's edge at Z = -20, so the only way past is beyond Z = 8,
  // which is script y = -8. Only the absolute value is logged.
  EXPECT_GT(arrived[4], 8.0) << "it went through the gap beyond the wall's end";
}

// The script host's agent calls and the members' neutral answers: a copy joins the crowd and walks,
// setting its position puts it back without a target, and a node without an agent answers neutrally.
constexpr const char* kHostScript = R"(
local step = 0
local twin = nil
local at = 0
function on_update(dt)
  local walker = find("Walker")
  local crate = find("Crate")
  if step == 0 then
    print(string.format('crate %s %s %s %s', tostring(crate.arrived), tostring(crate.moving),
                        tostring(crate:move_to(vec3(5, 0, 0))), tostring(crate.nav_speed)))
    crate.nav_speed = 9
    walker.nav_speed = 4.5
    print(string.format('speeds %s %s', tostring(crate.nav_speed), tostring(walker.nav_speed)))
    twin = walker:clone()
    print('twin move_to ' .. tostring(twin:move_to(vec3(-10, 8, 0))))
    step, at = 1, time.now
  elseif step == 1 and time.now - at > 1 then
    print('twin moving ' .. tostring(twin.moving) .. ' ' .. tostring(twin.arrived))
    twin.position = vec3(-14, -6, 0.9)
    print('twin placed ' .. tostring(twin.arrived))
    step, at = 2, time.now
  elseif step == 2 and time.now - at > 1 then
    local p = twin.position
    print(string.format('twin rests %s %.2f %.2f', tostring(twin.moving), p.x, p.y))
    twin:destroy()
    walker:stop()
    quit()
  end
end
)";

// One script for the whole level drives this run in three steps, with more than a second between
// them so that the crowd has time to move or to settle. It is passed with --script, not attached
// to a node.
TEST(NavigationWalk, CopiesJoinTheCrowdAndPlacedAgentsDropTheirTarget) {
  QS_SKIP_WITHOUT_DISPLAY();
  TempDir dir;
  LevelBuilder level;
  const int cube = level.AddMesh({CubePrimitive(0.5f)});
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.25f, 0}, .scale = {40, 0.5f, 40}});
  // The crate has no qs_ai_agent, which makes it the node that must answer neutrally.
  level.AddNode({.name = "Crate", .mesh = cube, .translation = {5, 0.5f, 5}, .extras = R"({"qs_body": "none"})"});
  level.AddNode({.name = "Walker",
                 .mesh = cube,
                 .translation = {-10, 0.9f, 0},
                 .scale = {0.6f, 1.8f, 0.6f},
                 .extras = R"({"qs_ai_agent": true, "qs_body": "none"})"});
  ASSERT_TRUE(level.Write(dir / "host.glb"));
  WriteText(dir / "host.lua", kHostScript);
  PlayerRunOptions options;
  options.args = {"--opengl", "--size",  "320", "240", "--script", (dir / "host.lua").string(), "--timeout", "60",
                  (dir / "host.glb").string()};
  options.env = {{"VK_ICD_FILENAMES", "/nonexistent.json"}, {"QS_AUDIO_NULL", "1"}};
  const PlayerRun run = RunPlayer(options);
  ASSERT_EQ(run.exitCode, 0) << run.log;
  // In printed order: arrived, moving, the result of move_to, nav_speed. A node without an agent
  // counts as arrived and refuses a target.
  EXPECT_NE(run.log.find("crate true false false 0.0"), std::string::npos) << run.log;
  // The script wrote 9 to the crate's speed and still reads 0.0, so the write is dropped without
  // an error that would stop the script.
  EXPECT_NE(run.log.find("speeds 0.0 4.5"), std::string::npos) << run.log;
  // The target is set in the same update as the clone call, so the copy's agent has to exist at
  // once.
  EXPECT_NE(run.log.find("twin move_to true"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("twin moving true false"), std::string::npos) << run.log;
  // Read on the line right after the position is set, in the middle of a walk: the target goes
  // with the assignment, not at a later update.
  EXPECT_NE(run.log.find("twin placed true"), std::string::npos) << run.log;
  // Compared to two decimals a second later, so even a centimetre of drift back towards the old
  // target fails.
  EXPECT_NE(run.log.find("twin rests false -14.00 -6.00"), std::string::npos) << run.log;
}

}  // namespace
}  // namespace qs::test
