// A run of the real player on a hair level: a head box with twelve limp strands out sideways, and
// a groom that names a bone its object lacks. The script reads the hair through Entity.hair.
#include "support/Base64Points.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/PlayerSettings.h"
#include "support/SwiftShader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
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

const std::string kHairScript = std::string(test::kNoSunShadows) + R"(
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

struct HairRunResult {
  bool gpu = false;
  float root = 0.0f, tip = 0.0f;
};

// Runs the player on the hair level with the given arguments and environment and reads the hair
// table's line; the start lines are checked by the caller.
HairRunResult RunHairLevel(const test::TempDir& dir, std::vector<std::string> args,
                           std::map<std::string, std::string> env, std::string& log) {
  test::TempDir user;
  test::PlayerRunOptions run;
  run.userDir = user.path();
  run.args = std::move(args);
  // A screenshot run steps every frame by 1/60 s, so the hair sees the same steps whatever the
  // driver's speed; the script quits after 3 s of them.
  for (const std::string& a : std::vector<std::string>{"--size", "32", "24", "--script", (dir / "run.lua").string(),
                                                        "--frames", "400", "--screenshot", (dir / "hair.png").string(),
                                                        "--timeout", "240", (dir / "hair.glb").string()})
    run.args.push_back(a);
  run.env = std::move(env);
  run.env["QS_AUDIO_NULL"] = "1";
  // The hair is what is checked, not the picture: no screen-space passes and no sun shadows.
  test::WritePlainSettings(run);
  run.timeLimitSeconds = 300;
  const test::PlayerRun result = test::RunPlayer(run);
  log = result.log;
  HairRunResult out;
  EXPECT_EQ(result.exitCode, 0) << result.standardError << result.log;
  for (const char* line : {"Hair on Wig: no bone Neck in its skin (it follows the object)"}) {
    EXPECT_NE(result.log.find(line), std::string::npos) << line << "\n" << result.log;
  }
  std::smatch m;
  if (!std::regex_search(result.log, m,
                         std::regex(R"(head built=(\w+) gpu=(\w+) strands=(\d+) points=(\d+) root=(-?[0-9.]+) tip=(-?[0-9.]+))"))) {
    ADD_FAILURE() << result.log;
    return out;
  }
  EXPECT_EQ(m[1].str(), "true");
  EXPECT_EQ(m[3].str(), "12");
  EXPECT_EQ(m[4].str(), "96");
  out.gpu = m[2].str() == "true";
  out.root = std::stof(m[5].str());
  out.tip = std::stof(m[6].str());
  EXPECT_NEAR(out.root, 1.6f, 0.01f) << "the roots stay on the head";
  EXPECT_LT(out.tip, out.root - 0.1f) << "the tips hang\n" << result.log;
  EXPECT_NE(result.log.find("lua: wig built=true"), std::string::npos) << result.log;
  EXPECT_NE(result.log.find("lua: stats hairs=2"), std::string::npos) << result.log;
  return out;
}

bool Has(const std::string& log, const std::string& line) { return log.find(line) != std::string::npos; }

// The same level on OpenGL (CPU hair), on Vulkan with the hair on the device, and on Vulkan with
// GPU hair switched off: the tips hang, and alike on the device and on the CPU.
TEST(HairRun, LimpStrandsHangFromTheHeadOnTheCpuAndOnTheGpu) {
  test::TempDir dir;
  WriteHairLevel(dir);
  test::WriteText(dir / "run.lua", kHairScript);
  std::string log;

  const HairRunResult cpu = RunHairLevel(dir, {"--opengl"}, {}, log);
  EXPECT_TRUE(Has(log, "Hair on Head: 12 strands (12 simulated), 96 points, on the CPU")) << log;
  EXPECT_FALSE(Has(log, "GPU hair:")) << "no Vulkan compute with OpenGL";
  EXPECT_FALSE(cpu.gpu);

  const std::map<std::string, std::string> vulkan = {
      {"VK_ICD_FILENAMES", qs::test::kSwiftShaderIcd}, {"QS_LEAN", "0"}, {"QS_VK_VALIDATION", "1"}};
  const HairRunResult gpu = RunHairLevel(dir, {"--vulkan"}, vulkan, log);
  EXPECT_TRUE(Has(log, "GPU hair: Vulkan compute on the renderer's device (15 shaders embedded)")) << log;
  EXPECT_TRUE(Has(log, "Hair on Head: 12 strands (12 simulated), 96 points, on the GPU")) << log;
  EXPECT_FALSE(Has(log, "Vulkan validation:")) << log;
  EXPECT_FALSE(Has(log, "GPU hair: Vulkan compute failed")) << log;
  EXPECT_TRUE(gpu.gpu);

  std::map<std::string, std::string> off = vulkan;
  off["QS_GPU_HAIR"] = "0";
  const HairRunResult forbidden = RunHairLevel(dir, {"--vulkan"}, off, log);
  EXPECT_TRUE(Has(log, "Hair on Head: 12 strands (12 simulated), 96 points, on the CPU")) << log;
  EXPECT_FALSE(forbidden.gpu);
  EXPECT_NEAR(gpu.tip, forbidden.tip, 0.005f) << "the GPU's hair hangs as the CPU's (OpenGL: " << cpu.tip << ")";
}

}  // namespace
}  // namespace qs
