// A player run of a level with a rope, a chain, a hinged plank, a weak and a strong hook and two
// joints that can't be made: what the log says, what scripts hear and where things hang after 8 s.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

namespace qs {
namespace {

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// "at NAME x y z" lines in script space (Z up), turned into engine space (Y up).
std::map<std::string, glm::vec3> Positions(const std::string& log) {
  std::map<std::string, glm::vec3> out;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t at = line.find("lua: at ");
    if (at == std::string::npos) continue;
    char name[64];
    float x, y, z;
    if (std::sscanf(line.c_str() + at, "lua: at %63s %f %f %f", name, &x, &y, &z) == 4) out[name] = {x, z, -y};
  }
  return out;
}

TEST(JointsLevel, RopesChainsHingesAndBreaksInAPlayerRun) {
  test::TempDir dir;
  test::LevelBuilder level;
  const int cube = level.AddMesh({test::CubePrimitive()});
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.5f, 0}, .scale = {30, 1, 30},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  // Laid flat 4 m up, pinned at their starts (Blender axes: Z up).
  level.AddNode({.name = "Rope", .extras = R"({"qs_rope": true, "qs_rope_points": [0, 0, 4, 2, 0, 4]})"});
  level.AddNode({.name = "Chain", .extras = R"({"qs_rope": true, "qs_rope_style": "chain", "qs_rope_segment": 0.25,
                   "qs_rope_points": [0, 3, 4, 2, 3, 4]})"});
  // A 2 m plank hinged at its end about the horizontal axis across it.
  level.AddNode({.name = "Plank", .mesh = cube, .translation = {1, 4, 4}, .scale = {2, 0.1f, 0.4f},
                 .extras = R"({"qs_body": "dynamic", "qs_shape": "box", "qs_mass": 10})"});
  level.AddNode({.name = "Hinge", .translation = {0, 4, 4},
                 .rotation = glm::angleAxis(glm::radians(90.0f), glm::vec3(1, 0, 0)),
                 .extras = R"({"qs_joint": "hinge", "qs_joint_a": "Plank", "qs_joint_ang": [-45, 45]})"});
  for (const auto& [name, x, strength] : {std::tuple{"Weak", -3.0f, 5}, std::tuple{"Strong", -5.0f, 20}}) {
    const std::string box = std::string(name) + "Box";
    level.AddNode({.name = box, .mesh = cube, .translation = {x, 3, 0},
                   .extras = R"({"qs_body": "dynamic", "qs_shape": "box", "qs_mass": 50})"});
    level.AddNode({.name = name, .translation = {x, 3.5f, 0},
                   .extras = R"({"qs_joint": "point", "qs_joint_b": ")" + box + R"(", "qs_joint_break": )" +
                             std::to_string(strength) + "}"});
  }
  level.AddNode({.name = "Lost", .extras = R"({"qs_joint": "point", "qs_joint_a": "Ghost"})"});
  level.AddNode({.name = "Same", .extras = R"({"qs_joint": "point", "qs_joint_a": "Plank", "qs_joint_b": "Plank"})"});
  level.AddNode({.name = "Listener", .extras = R"j({"qs_script": "function on_joint_break(self, joint) print('heard ' .. joint.name .. ' break') end",
                   "qs_script_name": "Listener (listener.lua)"})j"});
  level.AddNode({.name = "Start", .translation = {8, 0, 8}, .extras = R"({"qs_player_start": true})"});
  ASSERT_TRUE(level.Write(dir / "joints.glb"));

  // The lost joint is reported at its 120th frame of waiting, which a busy machine can put past
  // 8 s of game time: the script waits for both.
  test::WriteText(dir / "check.lua", R"(
local frames, due = 0, false
after(8, function() due = true end)
function on_update()
  frames = frames + 1
  if not due or frames < 130 then return end
  due = false
  for _, name in ipairs({"Rope.013", "Chain.007", "Plank", "WeakBox", "StrongBox"}) do
    local p = find(name).position
    print(string.format("at %s %.4f %.4f %.4f", name, p.x, p.y, p.z))
  end
  quit()
end
)");
  test::PlayerRunOptions run;
  run.args = {"--opengl", "--size", "160", "120", "--script", (dir / "check.lua").string(), "--timeout", "240",
              (dir / "joints.glb").string()};
  run.env["QS_AUDIO_NULL"] = "1";
  const test::PlayerRun result = test::RunPlayer(run);
  ASSERT_EQ(result.exitCode, 0) << result.standardError;
  const std::string& log = result.log;

  EXPECT_NE(log.find("Rope Rope: 14 pieces of 0.14 m (2.0 m), 28 joints"), std::string::npos) << log;
  EXPECT_NE(log.find("Rope Chain: 8 links of 0.25 m (2.0 m), 16 joints"), std::string::npos);
  EXPECT_NE(log.find("Joints: 47 made (47 in all)"), std::string::npos);
  EXPECT_EQ(Occurrences(log, "Joint Weak (point) broke: "), 1u);
  EXPECT_NE(log.find("(it holds 5)"), std::string::npos);
  EXPECT_EQ(Occurrences(log, "Joint Strong"), 0u);
  EXPECT_EQ(Occurrences(log, "lua: heard Weak break"), 1u);
  EXPECT_EQ(Occurrences(log, "heard"), 1u) << "nothing else broke";
  EXPECT_EQ(Occurrences(log, "Joint Lost: still waiting for its bodies (Ghost, the world): do both have a body?"), 1u);
  EXPECT_EQ(Occurrences(log, "Joint Same: both ends are the same body"), 1u);

  const auto at = Positions(log);
  ASSERT_EQ(at.size(), 5u) << log;
  const glm::vec3 ropePin(0, 4, 0), chainPin(0, 4, -3);
  for (const auto& [name, pin] : {std::pair{"Rope.013", ropePin}, std::pair{"Chain.007", chainPin}}) {
    SCOPED_TRACE(name);
    const glm::vec3 p = at.at(name);
    EXPECT_GE(pin.y - p.y, 1.4f) << "it hangs below its pin";
    EXPECT_LE(glm::distance(p, pin), 2.05f) << "it did not stretch";
  }
  EXPECT_NEAR(4.0f - at.at("Plank").y, 0.707f, 0.05f) << "the plank rests at its limit";
  EXPECT_LT(at.at("WeakBox").y, 0.6f) << "the weak box lies on the floor";
  EXPECT_NEAR(at.at("StrongBox").y, 3.0f, 0.1f) << "the strong one hangs";
}

}  // namespace
}  // namespace qs
