// A player run with three still builder humanoids on real colliders, their feet placed by IK from
// a script's foot_ik(true): one with its left foot over a step, one with its right foot over a
// hole, one on a ramp rising ahead. The script samples the bones before IK, at 1.5 s and at 3 s.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>

#include <glm/gtc/quaternion.hpp>

#include "support/Humanoid.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

namespace qs {
namespace {

struct Sample {
  double left, right, hips, toe;  // heights (script z); toe: left toe minus left foot
};

// "lua: ik <tag> <name> <left> <right> <hips> <toe>" lines by tag and humanoid.
std::map<std::string, std::map<std::string, Sample>> Samples(const std::string& log) {
  std::map<std::string, std::map<std::string, Sample>> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("lua: ik ");
    if (at == std::string::npos) continue;
    std::istringstream words(line.substr(at + 8));
    std::string tag, name;
    Sample s{};
    if (words >> tag >> name >> s.left >> s.right >> s.hips >> s.toe) out[tag][name] = s;
  }
  return out;
}

TEST(CharacterIkRun, FeetFindAStepAHoleAndASlopeAndHoldThemWithoutSinking) {
  test::TempDir dir;
  test::LevelBuilder level;
  const int cube = level.AddMesh({test::CubePrimitive(0.5f)});
  auto box = [&](const std::string& name, glm::vec3 centre, glm::vec3 size, glm::quat turn = glm::quat(1, 0, 0, 0)) {
    level.AddNode({.name = name, .mesh = cube, .translation = centre, .rotation = turn, .scale = size});
  };
  // Floor with a top at 0, split by a pit 0.3 deep under the right foot of "Hole" (x 0 .. 0.2).
  box("FloorWest", {-5, -0.5f, -4}, {10, 1, 20});
  box("FloorEast", {5.2f, -0.5f, -4}, {10, 1, 20});
  box("Pit", {0.1f, -0.8f, -4}, {0.2f, 1, 20});
  box("Block", {-3.15f, 0.1f, -4}, {0.2f, 0.2f, 1});  // under the left foot of "Step"
  const glm::quat tilt = glm::angleAxis(glm::radians(20.0f), glm::vec3(1, 0, 0));
  // Rising toward -Z from a seam with the floor 0.1 behind the feet of "Slope", which stands on it:
  // a foot right on the seam would stand on the floor as much as on the ramp.
  box("Ramp", glm::vec3(3, 0, -3.9f) + tilt * glm::vec3(0, -0.5f, 0), {2, 1, 2}, tilt);
  const float onRamp = 0.1f * std::tan(glm::radians(20.0f));
  test::AddHumanoid(level, {.name = "Step", .position = {-3, 0, -4}});
  test::AddHumanoid(level, {.name = "Hole", .position = {0, 0, -4}});
  test::AddHumanoid(level, {.name = "Slope", .position = {3, onRamp, -4}});
  level.SetSceneExtras(R"({"qs_autoplay": false})");
  ASSERT_TRUE(level.Write(dir / "feet.glb"));
  test::WriteText(dir / "feet.lua", R"(
local names = {"Step", "Hole", "Slope"}
local function sample(tag)
  for _, n in ipairs(names) do
    local h = find(n)
    local lf = h:find_child("LeftFoot").position
    local rf = h:find_child("RightFoot").position
    local hips = h:find_child("Hips").position
    local toe = h:find_child("LeftToeBase").position
    print(string.format("ik %s %s %.5f %.5f %.5f %.5f", tag, n, lf.z, rf.z, hips.z, toe.z - lf.z))
  end
end
after(0.4, function() sample("rest") end)
after(0.5, function() for _, n in ipairs(names) do find(n):foot_ik(true) end end)
after(1.5, function() sample("early") end)
after(3.0, function() sample("late") quit() end)
)");

  test::PlayerRunOptions run;
  run.args = {"--opengl", "--size", "320", "240", "--script", (dir / "feet.lua").string(), "--timeout", "120",
              (dir / "feet.glb").string()};
  run.env["QS_AUDIO_NULL"] = "1";
  const test::PlayerRun result = test::RunPlayer(run);
  ASSERT_EQ(result.exitCode, 0) << result.standardError;
  const auto samples = Samples(result.log);
  ASSERT_EQ(samples.size(), 3u) << result.log;
  const auto& rest = samples.at("rest");
  for (const char* tag : {"early", "late"}) {
    const auto& now = samples.at(tag);
    const Sample step = now.at("Step"), step0 = rest.at("Step");
    EXPECT_NEAR(step.left - step0.left, 0.2, 0.03) << tag << ": the left foot stands on the block";
    EXPECT_NEAR(step.right, step0.right, 0.02) << tag;
    EXPECT_NEAR(step.hips, step0.hips, 0.02) << tag;

    const Sample hole = now.at("Hole"), hole0 = rest.at("Hole");
    EXPECT_NEAR(hole.right - hole0.right, -0.3, 0.03) << tag << ": the right foot reaches into the hole";
    EXPECT_NEAR(hole.hips - hole0.hips, -0.3, 0.03) << tag << ": the pelvis drops with it, and no further";

    const Sample slope = now.at("Slope"), slope0 = rest.at("Slope");
    EXPECT_GT(slope.toe - slope0.toe, 0.015) << tag << ": the toe lifts with the ramp";
    EXPECT_LT(slope.toe - slope0.toe, 0.04) << tag;
  }
}

}  // namespace
}  // namespace qs
