// Runs of the real player with breakable objects and a colliding fluid: a crate dropped on a vase
// shatters it into its pieces, which fade away; a jar without pieces breaks with its warning; a
// pool's field is baked at the first frame and again when a script builds a wall beside it.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>

#include <regex>

namespace qs {
namespace {

// Each test writes a level and a Lua script into its own temporary folder, runs the player on them
// through RunLevel, and judges the run by its exit code and the text of its log, so the wording of
// the log lines is part of what is tested. The scripts print the state that C++ cannot reach and
// end the run with quit(). The two fluid tests share one level and one script and differ only in
// an environment variable.
int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one character after the last hit, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

test::PlayerRun RunLevel(const test::TempDir& dir, const std::string& level, const std::string& script,
                    const std::map<std::string, std::string>& env = {}) {
  // The script name is fixed, so a second call with the same folder overwrites the first script.
  test::WriteText(dir / "run.lua", script);
  test::PlayerRunOptions run;
  run.args = {"--opengl", "--size", "160", "120", "--script", (dir / "run.lua").string(), "--timeout", "240",
              (dir / level).string()};
  // The caller's variables are copied first, so the two set below win over entries of the same
  // name.
  run.env = env;
  run.env["QS_AUDIO_NULL"] = "1";
  run.env["QS_FPS_LIMIT"] = "20";  // the scripts wait for game time: more frames only cost
  run.timeLimitSeconds = 300;
  return test::RunPlayer(run);
}

TEST(BreakablesRun, ACrateShattersTheVaseAndTheJarWithoutPiecesWarns) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir dir;
  test::LevelBuilder level;
  const int cube = level.AddMesh({test::CubePrimitive()});
  const int pot = level.AddMesh({test::CubePrimitive(0.3f)});
  const int shard = level.AddMesh({test::CubePrimitive(0.1f)});
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.5f, 0}, .scale = {20, 1, 20},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  // In the raw string \n stays two characters, and JSON decoding turns it into the script's line
  // breaks. One second after the break, within the piece lifetime of 2, on_break counts the shards
  // still found and averages their distance from the vase; math.max(n, 1) keeps that from dividing
  // by zero when none is left.
  const int vase = level.AddNode(
      {.name = "Vase", .mesh = pot, .translation = {0, 0.3f, 0},
       .extras = R"j({"qs_body": "static", "qs_shape": "box", "qs_breakable": true, "qs_break_strength": 40,
         "qs_break_lifetime": 2, "qs_script_name": "vase.lua",
         "qs_script": "function on_break(self)\n print('vase broke')\n after(1, function()\n local c = self.position\n local n, shown, spread = 0, 0, 0\n for i = 1, 4 do\n local p = find('Shard' .. i)\n if p then n = n + 1; if p.visible then shown = shown + 1 end; spread = spread + (p.position - c):length() end\n end\n print(string.format('later vase_visible=%s pieces=%d shown=%d spread=%.3f', tostring(self.visible), n, shown, spread / math.max(n, 1)))\n end)\nend"})j"});
  const float offsets[4][2] = {{-0.15f, -0.15f}, {0.15f, -0.15f}, {-0.15f, 0.15f}, {0.15f, 0.15f}};
  for (int i = 0; i < 4; ++i) {
    // Shards are children of the vase, so the offsets are relative to it. They start hidden, which
    // makes the later count of shown pieces proof that the break revealed them.
    level.AddNode({.name = "Shard" + std::to_string(i + 1), .mesh = shard, .parent = vase,
                   .translation = {offsets[i][0], 0, offsets[i][1]},
                   .extras = R"({"qs_piece": true, "qs_body": "none", "qs_visible": 0})"});
  }
  // Same body and strength as the vase, but with no child marked qs_piece, so its break has to
  // take the warning path.
  level.AddNode({.name = "Jar", .mesh = pot, .translation = {4, 0.3f, 0},
                 .extras = R"({"qs_body": "static", "qs_shape": "box", "qs_breakable": true, "qs_break_strength": 40})"});
  for (float x : {0.0f, 4.0f}) {
    // Each crate starts 2.3 above the centre of its target, one over the vase at x = 0 and one
    // over the jar at x = 4.
    level.AddNode({.name = x == 0.0f ? "CrateA" : "CrateB", .mesh = cube, .translation = {x, 2.6f, 0}, .scale = {0.5f, 0.5f, 0.5f},
                   .extras = R"({"qs_body": "dynamic", "qs_shape": "box", "qs_mass": 100})"});
  }
  level.AddNode({.name = "Start", .translation = {-6, 0, 6}, .extras = R"({"qs_player_start": true})"});
  ASSERT_TRUE(level.Write(dir / "vase.glb"));

  // Eight seconds cover the fall, the report one second after the break and the lifetime of 2, so
  // by then find() should return nil for all four shards.
  const test::PlayerRun result = RunLevel(dir, "vase.glb",
      "after(8, function()\n"
      "  local left = 0\n"
      "  for i = 1, 4 do if find('Shard' .. i) ~= nil then left = left + 1 end end\n"
      "  print('at 8 s pieces left ' .. left)\n"
      "  quit()\n"
      "end)\n");
  ASSERT_EQ(result.exitCode, 0) << result.standardError << result.log;
  EXPECT_EQ(Occurrences(result.log, "lua: vase broke"), 1) << result.log;
  std::smatch m;
  // The match keeps iterators into result.log, so that string must outlive m. The assertion stops
  // the test before the groups below are read from a failed match.
  ASSERT_TRUE(std::regex_search(result.log, m, std::regex(R"(later vase_visible=(\w+) pieces=(\d+) shown=(\d+) spread=([0-9.]+))")))
      << result.log;
  EXPECT_EQ(m[1].str(), "false") << "the vase is hidden";
  EXPECT_EQ(m[2].str(), "4");
  EXPECT_EQ(m[3].str(), "4") << "every piece is shown";
  // At rest each shard lies sqrt(0.15² + 0.15²), about 0.21, from the vase's centre, so an average
  // above 0.3 means they moved outwards.
  EXPECT_GT(std::stof(m[4].str()), 0.3f) << "the pieces flew apart";
  EXPECT_NE(result.log.find("lua: at 8 s pieces left 0"), std::string::npos) << result.log;
  EXPECT_EQ(Occurrences(result.log, "'Jar' broke, but it has no pieces (was it exported with Breakable on?)"), 1)
      << result.log;
  EXPECT_EQ(Occurrences(result.log, "'Vase' broke, but it has no pieces"), 0);
}

// A 2 m pool on a floor; the script builds a wall beside it after a second.
void WritePool(const test::TempDir& dir) {
  test::LevelBuilder level;
  const int cube = level.AddMesh({test::CubePrimitive()});
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.5f, 0}, .scale = {20, 1, 20},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  level.AddNode({.name = "Pool", .translation = {0, 1, 0},
                 .extras = R"({"qs_particles": true, "qs_p_fluid": true, "qs_p_fluid_spacing": 0.05,
                   "qs_p_container": [1, 1, 1], "qs_p_fluid_collide": true, "qs_p_rate": 0, "qs_p_burst": 0})"});
  // The template stands at x = 10, z = 10, well away from the pool; the script's copy goes to x =
  // 1, at the pool's edge.
  level.AddNode({.name = "Wall", .mesh = cube, .translation = {10, 0.5f, 10}, .scale = {0.2f, 1, 2},
                 .extras = R"({"qs_body": "static", "qs_shape": "box", "qs_template": true})"});
  level.AddNode({.name = "Start", .translation = {-6, 0, 6}, .extras = R"({"qs_player_start": true})"});
  // ASSERT_TRUE returns from the enclosing function on failure, which is why this helper has to
  // return void.
  ASSERT_TRUE(level.Write(dir / "pool.glb"));
}

// The wall comes after one second, leaving three more for a rebake before quit. Printing whether
// spawn returned something tells a failed spawn from a missing rebake.
const char* kPoolScript =
    "after(1, function() print('wall ' .. tostring(spawn('Wall', vec3(1.0, 0, 0.5)) ~= nil)) end)\n"
    "after(4, quit)\n";

TEST(FluidRun, ThePoolIsBakedAtOnceAndAgainWhenAWallRises) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir dir;
  WritePool(dir);
  const test::PlayerRun result = RunLevel(dir, "pool.glb", kPoolScript);
  ASSERT_EQ(result.exitCode, 0) << result.standardError << result.log;
  EXPECT_NE(result.log.find("lua: wall true"), std::string::npos) << result.log;
  // The grid size follows from the pool: 2 m at 0.05 m is 40 cells, and the expected 45 has five
  // more on each axis. A change to the container or spacing in WritePool must be carried over
  // here.
  const std::regex line(
      R"(Fluid Pool: the level as a 45x45x45 field \(0\.050 m cells\) from (\d+) triangles, (\d+) cells inside, \d+ ms( \(rebaked: the level changed\))?)");
  std::vector<std::smatch> lines;
  for (auto it = std::sregex_iterator(result.log.begin(), result.log.end(), line); it != std::sregex_iterator(); ++it) {
    lines.push_back(*it);
  }
  // Exactly two lines mean one spawn led to one rebake, and the indexing below relies on that
  // count.
  ASSERT_EQ(lines.size(), 2u) << result.log;
  EXPECT_GT(std::stoi(lines[0][1].str()), 0);
  EXPECT_GT(std::stoi(lines[0][2].str()), 0);
  // Group 3 is the optional suffix, so whether it matched tells a rebake from a first bake.
  EXPECT_FALSE(lines[0][3].matched) << "the first bake";
  EXPECT_TRUE(lines[1][3].matched) << "the rebake";
  EXPECT_GT(std::stoi(lines[1][1].str()), std::stoi(lines[0][1].str())) << "the wall's triangles";
  EXPECT_GT(std::stoi(lines[1][2].str()), std::stoi(lines[0][2].str()));
}

TEST(FluidRun, NoRebakeWhenRebakesAreOff) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir dir;
  WritePool(dir);
  const test::PlayerRun result = RunLevel(dir, "pool.glb", kPoolScript, {{"QS_FLUID_REBAKE", "0"}});
  ASSERT_EQ(result.exitCode, 0) << result.standardError << result.log;
  // The wall must still appear, or the missing rebake would prove nothing about the setting.
  EXPECT_NE(result.log.find("lua: wall true"), std::string::npos) << result.log;
  EXPECT_EQ(Occurrences(result.log, "Fluid Pool: the level as a 45x45x45 field"), 1) << result.log;
  EXPECT_EQ(Occurrences(result.log, "(rebaked: the level changed)"), 0);
}

}  // namespace
}  // namespace qs
