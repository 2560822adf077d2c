// A run of the real player on a cloth level: a sheet drapes over a box, a flag pinned along one
// edge streams in the wind, a mesh of degenerate triangles and an oversized grid stay plain meshes
// with their warnings. The script reads the cloth through Entity.cloth.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace qs {
namespace {

// An n x n grid `size` metres wide, in glTF axes: lying in the XZ plane, or upright in the XY
// plane hanging from y = 0.
test::PrimitiveSpec Grid(int n, float size, bool upright) {
  test::PrimitiveSpec p;
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      const float u = size * static_cast<float>(i) / static_cast<float>(n - 1) - 0.5f * size;
      const float w = size * static_cast<float>(j) / static_cast<float>(n - 1);
      p.positions.push_back(upright ? glm::vec3(u, -w, 0.0f) : glm::vec3(u, 0.0f, w - 0.5f * size));
      p.normals.push_back(upright ? glm::vec3(0, 0, 1) : glm::vec3(0, 1, 0));
      p.uv0.push_back(glm::vec2(u, w));
    }
  }
  for (int j = 0; j + 1 < n; ++j) {
    for (int i = 0; i + 1 < n; ++i) {
      const uint32_t a = j * n + i, b = a + 1, c = a + n, d = c + 1;
      // The winding agrees with the normals: from a, going to c and then b makes the faces point
      // to +Y when lying and to +Z when upright.
      p.indices.insert(p.indices.end(), {a, c, b, b, c, d});
    }
  }
  return p;
}

void WriteDrapeLevel(const test::TempDir& dir) {
  test::LevelBuilder level;
  const int cube = level.AddMesh({test::CubePrimitive()});
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.5f, 0}, .scale = {20, 1, 20},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  level.AddNode({.name = "Box", .mesh = cube, .translation = {0, 0.5f, 0}, .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  level.AddNode({.name = "Sheet", .mesh = level.AddMesh({Grid(16, 1.5f, false)}), .translation = {0, 1.3f, 0},
                 .extras = R"({"qs_cloth": true})"});

  // The flag's pole edge: its left column, pins in the level's Z-up axes (x, -z, y).
  std::ostringstream pins;
  // Each pin is four numbers: x, y, z and weight. The grid's vertex (-0.5, -j/15, 0) turns into
  // (-0.5, 0, -j/15), so the last pin is at -1. The divisor has to be n - 1, as in Grid, or the
  // pins miss their vertices.
  for (int j = 0; j < 16; ++j) pins << (j ? ", " : "") << "-0.5, 0, " << -static_cast<float>(j) / 15.0f << ", 1";
  // In the same Z-up axes, a wind of -5 along y blows toward +Z in glTF axes, straight through the
  // upright flag.
  level.AddNode({.name = "Flag", .mesh = level.AddMesh({Grid(16, 1.0f, true)}), .translation = {5, 2.5f, 0},
                 .extras = R"({"qs_cloth": true, "qs_cloth_wind": [0, -5, 0], "qs_cloth_pins": [)" + pins.str() + "]}"});

  test::PrimitiveSpec bad;
  // The first triangle has two corners in one place and the second all three, so no face is left
  // after welding.
  bad.positions = {{0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
  bad.indices = {0, 1, 2, 3, 4, 5};
  level.AddNode({.name = "Bad", .mesh = level.AddMesh({bad}), .translation = {-5, 1, 0}, .extras = R"({"qs_cloth": true})"});
  // 142 x 142 = 20164 is the smallest square grid above the cap of 20000, as 141 x 141 is 19881.
  level.AddNode({.name = "Huge", .mesh = level.AddMesh({Grid(142, 14.2f, false)}), .translation = {0, 5, -40},
                 .extras = R"({"qs_cloth": true})"});
  level.AddNode({.name = "Start", .translation = {-6, 0, 6}, .extras = R"({"qs_player_start": true})"});
  // A failed ASSERT returns from this function only; the test that called it still goes on to
  // start the player.
  ASSERT_TRUE(level.Write(dir / "drape.glb"));
}

// Script coordinates are Z-up, so the sheet's height is in z, and the flag's drift toward -y is
// negated to print as a positive number. The printed formats must match the regular expressions in
// the test, and quit() ends the run once the numbers are out.
const char* kDrapeScript = R"(
after(4, function()
  local s = find('Sheet').cloth
  local f = find('Flag').cloth
  print(string.format('sheet built=%s vertices=%d top=%.3f bottom=%.3f', tostring(s.built), s.vertices, s.max.z, s.min.z))
  print(string.format('flag built=%s downwind=%.3f', tostring(f.built), -f.min.y))
  print(string.format('bad=%s huge=%s', tostring(find('Bad').cloth.built), tostring(find('Huge').cloth.built)))
  local p = physics_stats()
  print(string.format('stats cloths=%d full=%d reduced=%d frozen=%d', p.cloths, p.cloth_full, p.cloth_reduced, p.cloth_frozen))
  quit()
end)
)";

TEST(ClothRun, TheSheetDrapesOverTheBoxAndTheFlagStreamsDownwind) {
  test::TempDir dir;
  WriteDrapeLevel(dir);
  test::WriteText(dir / "run.lua", kDrapeScript);
  test::PlayerRunOptions run;
  // The player's own timeout of 240 is shorter than the runner's limit of 300, so the player gets
  // the chance to stop first.
  run.args = {"--opengl", "--size", "160", "120", "--script", (dir / "run.lua").string(), "--timeout", "240",
              (dir / "drape.glb").string()};
  run.env["QS_AUDIO_NULL"] = "1";
  run.timeLimitSeconds = 300;
  const test::PlayerRun result = test::RunPlayer(run);
  ASSERT_EQ(result.exitCode, 0) << result.standardError << result.log;

  // A 16 x 16 grid has 256 vertices and 2 * 15 * 15 = 450 faces.
  for (const char* line : {"Cloth Sheet: 256 vertices, 450 faces, 0 pinned", "Cloth Flag: 256 vertices, 450 faces, 16 pinned",
                           "Cloth Bad: its mesh has no faces",
                           "Cloth Huge: 20164 vertices is too many to simulate (at most 20000: decimate it)"}) {
    EXPECT_NE(result.log.find(line), std::string::npos) << line << "\n" << result.log;
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(result.log, m, std::regex(R"(sheet built=(\w+) vertices=(\d+) top=(-?[0-9.]+) bottom=(-?[0-9.]+))")))
      << result.log;
  EXPECT_EQ(m[1].str(), "true");
  EXPECT_EQ(m[2].str(), "256");
  const float top = std::stof(m[3].str()), bottom = std::stof(m[4].str());
  EXPECT_GT(top, 1.0f) << "on the box, not through it";
  EXPECT_LE(top, 1.12f) << "lying on the box";
  EXPECT_LT(bottom, 0.85f) << "its edges hang";
  EXPECT_GT(bottom, 0.0f) << "above the floor";

  ASSERT_TRUE(std::regex_search(result.log, m, std::regex(R"(flag built=(\w+) downwind=(-?[0-9.]+))"))) << result.log;
  EXPECT_EQ(m[1].str(), "true");
  EXPECT_GT(std::stof(m[2].str()), 0.2f) << "vertices downwind of its plane";
  // The script sees false for a failed cloth, whereas the component's own flag turns true once a
  // build was tried.
  EXPECT_NE(result.log.find("lua: bad=false huge=false"), std::string::npos) << result.log;
  // The space after the 2 keeps a count such as 20 from matching. How the two split into full,
  // reduced and frozen is left open.
  EXPECT_NE(result.log.find("lua: stats cloths=2 "), std::string::npos) << result.log;
}

}  // namespace
}  // namespace qs
