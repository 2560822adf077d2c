// A run of the real player on a hair level: a head box with twelve limp strands out sideways, and
// a groom that names a bone its object lacks. The script reads the hair through Entity.hair.
#include "support/Base64Points.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <sstream>

namespace qs {
namespace {

// Twelve strands of eight points 5 cm apart, straight out along +x from the head's side, rooted
// on a 3 x 4 patch (Blender's Z-up axes), in the space of a node scaled by 0.2.
std::string SidewaysGroom(const std::string& more) {
  std::vector<glm::vec3> points;
  std::ostringstream counts;
  for (int s = 0; s < 12; ++s) {
    const glm::vec3 root(0.5f, -0.25f + 0.25f * float(s % 3), -0.3f + 0.2f * float(s / 3));
    for (int j = 0; j < 8; ++j) points.push_back(root + glm::vec3(0.25f * float(j), 0, 0));
    counts << (s ? ", " : "") << 8;
  }
  return R"({"qs_hair": true, "qs_hair_simulated": 1, "qs_hair_stiffness": 0, "qs_hair_points": ")" +
         test::Base64Points(points) + R"(", "qs_hair_counts": [)" + counts.str() + "]" + more + "}";
}

void WriteHairLevel(const test::TempDir& dir) {
  test::LevelBuilder level;
  const int cube = level.AddMesh({test::CubePrimitive()});
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.5f, 0}, .scale = {20, 1, 20},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  level.AddNode({.name = "Head", .mesh = cube, .translation = {0, 1.6f, 0}, .scale = {0.2f, 0.2f, 0.2f},
                 .extras = SidewaysGroom("")});
  level.AddNode({.name = "Wig", .mesh = cube, .translation = {0.6f, 1.6f, -0.6f}, .scale = {0.2f, 0.2f, 0.2f},
                 .extras = SidewaysGroom(R"(, "qs_hair_bone": "Neck")")});
  level.AddNode({.name = "Start", .translation = {0.3f, 0, 1.5f}, .extras = R"({"qs_player_start": true})"});
  ASSERT_TRUE(level.Write(dir / "hair.glb"));
}

const char* kHairScript = R"(
after(3, function()
  local h = find('Head').hair
  print(string.format('head built=%s gpu=%s strands=%d points=%d root=%.3f tip=%.3f', tostring(h.built), tostring(h.gpu),
                      h.strands, h.points, h.roots.z, h.tips.z))
  print(string.format('wig built=%s', tostring(find('Wig').hair.built)))
  local p = physics_stats()
  print(string.format('stats hairs=%d full=%d reduced=%d frozen=%d swing=%.4f min=%.3f', p.hairs, p.hair_full, p.hair_reduced, p.hair_frozen, h.swing, h.min.z))
  quit()
end)
)";

TEST(HairRun, LimpStrandsHangFromTheHeadOnTheCpu) {
  test::TempDir dir;
  WriteHairLevel(dir);
  test::WriteText(dir / "run.lua", kHairScript);
  test::PlayerRunOptions run;
  run.args = {"--opengl", "--size", "160", "120", "--script", (dir / "run.lua").string(), "--timeout", "240",
              (dir / "hair.glb").string()};
  run.env["QS_AUDIO_NULL"] = "1";
  run.timeLimitSeconds = 300;
  const test::PlayerRun result = test::RunPlayer(run);
  ASSERT_EQ(result.exitCode, 0) << result.standardError << result.log;

  for (const char* line : {"Hair on Head: 12 strands (12 simulated), 96 points, on the CPU",
                           "Hair on Wig: no bone Neck in its skin (it follows the object)"}) {
    EXPECT_NE(result.log.find(line), std::string::npos) << line << "\n" << result.log;
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(result.log, m,
                                std::regex(R"(head built=(\w+) gpu=(\w+) strands=(\d+) points=(\d+) root=(-?[0-9.]+) tip=(-?[0-9.]+))")))
      << result.log;
  EXPECT_EQ(m[1].str(), "true");
  EXPECT_EQ(m[2].str(), "false");
  EXPECT_EQ(m[3].str(), "12");
  EXPECT_EQ(m[4].str(), "96");
  const float root = std::stof(m[5].str()), tip = std::stof(m[6].str());
  EXPECT_NEAR(root, 1.6f, 0.01f) << "the roots stay on the head";
  EXPECT_LT(tip, root - 0.1f) << "the tips hang\n" << result.log;
  EXPECT_NE(result.log.find("lua: wig built=true"), std::string::npos) << result.log;
  EXPECT_NE(result.log.find("lua: stats hairs=2"), std::string::npos) << result.log;
}

}  // namespace
}  // namespace qs
