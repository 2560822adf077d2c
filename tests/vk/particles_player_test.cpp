// The player's GPU particles and fluids on Vulkan (SwiftShader, validation on), seen through its
// screenshots: an additive red emitter in a dark level and the same with its pass skipped; a block
// of liquid that falls into its container and settles as one surface, and the same liquid as sprites.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>

#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/Png.h"
#include "support/SwiftShader.h"

namespace qs::vk::test {
namespace {

using qs::test::LevelBuilder;
using qs::test::Picture;

constexpr const char* kDarkSky =
    R"({"qs_sky_zenith":[0,0,0],"qs_sky_horizon":[0,0,0],"qs_ground":[0,0,0],"qs_ambient":0,"qs_fog":0,"qs_bloom":0})";

qs::test::PlayerRun RunLevel(const qs::test::TempDir& dir, const std::string& level, const std::string& png, int frames,
                        const std::map<std::string, std::string>& env = {}) {
  qs::test::PlayerRunOptions options;
  options.args = {"--vulkan", "--size", "160", "120", "--frames", std::to_string(frames), "--aa", "off", "--camera",
                  "0", "0", "4", "-90", "0", "--screenshot", (dir / png).string(), (dir / level).string()};
  options.env = env;
  options.env["VK_ICD_FILENAMES"] = qs::test::kSwiftShaderIcd;
  options.env["QS_VK_VALIDATION"] = "1";
  options.env["QS_AUDIO_NULL"] = "1";
  options.env["QS_LEAN"] = "0";
  options.unsetEnv = {"QS_SINGLE_TARGET", "QS_MSAA", "QS_VK_LEGACY", "QS_SHADER_DIR", "QS_SKIP"};
  for (const auto& [name, value] : env) std::erase(options.unsetEnv, name);
  options.timeLimitSeconds = 600;
  options.workingDir = dir.path();
  return qs::test::RunPlayer(options);
}

void ExpectClean(const qs::test::PlayerRun& run) {
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_EQ(run.log.find("Vulkan validation: "), std::string::npos) << run.log;
  EXPECT_EQ(run.log.find("drawing with OpenGL instead"), std::string::npos) << run.log;
}

// The mean colour of a 5 x 5 patch.
std::array<float, 3> Mean(const Picture& p, int x, int y) {
  std::array<float, 3> sum{};
  for (int dy = -2; dy <= 2; ++dy)
    for (int dx = -2; dx <= 2; ++dx) {
      std::array<int, 3> c = p.At(x + dx, y + dy);
      for (int k = 0; k < 3; ++k) sum[k] += float(c[k]) / 25.0f;
    }
  return sum;
}

TEST(ParticlesPlayer, ARedAdditiveEmitterShowsRedWhereItStandsAndNothingWhenSkipped) {
  qs::test::TempDir dir;
  LevelBuilder level;
  level.AddNode({.name = "Fire",
                 .extras = R"({"qs_particles": true, "qs_p_rate": 600, "qs_p_max": 800, "qs_p_additive": true,
                    "qs_p_color_start": [1, 0, 0, 1], "qs_p_color_end": [1, 0, 0, 1], "qs_p_speed": 0.2,
                    "qs_p_size_start": 0.3, "qs_p_size_end": 0.3, "qs_p_brightness": 3,
                    "qs_p_box": [0.4, 0.4, 0.4]})"});
  level.SetSceneExtras(kDarkSky);
  ASSERT_TRUE(level.Write(dir / "fire.glb"));
  for (bool skipped : {false, true}) {
    SCOPED_TRACE(skipped ? "QS_SKIP=particles" : "drawn");
    std::map<std::string, std::string> env;
    if (skipped) env["QS_SKIP"] = "particles";
    const qs::test::PlayerRun run = RunLevel(dir, "fire.glb", "fire.png", 12, env);
    ExpectClean(run);
    Picture shot;
    ASSERT_TRUE(qs::test::ReadPicture((dir / "fire.png").string(), shot)) << run.log;
    const std::array<float, 3> centre = Mean(shot, 80, 60), corner = Mean(shot, 8, 8);
    EXPECT_LT(corner[0] + corner[1] + corner[2], 15.0f) << "the level is dark";
    if (skipped) {
      EXPECT_LT(centre[0], 15.0f) << "no sprites drawn";
    } else {
      EXPECT_GT(centre[0], 120.0f);
      EXPECT_LT(centre[1], centre[0] * 0.3f);
      EXPECT_LT(centre[2], centre[0] * 0.3f);
    }
  }
}

// A 1 m block of liquid (lattice spacing 0.1 m) at the origin, inside a container 2 m on a side
// whose floor is 1 m below; the camera 4 m in front: 21.4 pixels a metre, the origin at (80, 60).
void WriteLiquid(LevelBuilder& level, bool surface) {
  std::string extras = R"({"qs_particles": true, "qs_p_fluid": true, "qs_p_rate": 0, "qs_p_gravity": 1, "qs_p_box": [0.5, 0.5, 0.3],
      "qs_p_fluid_spacing": 0.1, "qs_p_container": [1, 1, 1], "qs_p_color_start": [0.05, 0.3, 1, 1],
      "qs_p_additive": false, "qs_p_fluid_surface": )";
  extras += surface ? "true}" : "false}";
  level.AddNode({.name = "Water", .extras = extras});
  level.SetSceneExtras(R"({"qs_fog": 0, "qs_bloom": 0})");
}

bool Liquid(const std::array<float, 3>& c) { return c[2] > c[0] + 40.0f && c[2] > c[1] + 15.0f; }

TEST(ParticlesPlayer, ALiquidFallsIntoItsContainerAndSettlesAsOneSurface) {
  qs::test::TempDir dir;
  LevelBuilder level;
  WriteLiquid(level, true);
  ASSERT_TRUE(level.Write(dir / "liquid.glb"));
  const qs::test::PlayerRun run = RunLevel(dir, "liquid.glb", "liquid.png", 105);
  ExpectClean(run);
  Picture shot;
  ASSERT_TRUE(qs::test::ReadPicture((dir / "liquid.png").string(), shot)) << run.log;
  const int bottom = 60 + int(0.92f * 21.4f);
  for (int x = 80 - 14; x <= 80 + 14; x += 4) EXPECT_TRUE(Liquid(Mean(shot, x, bottom))) << "gap at x " << x;
  EXPECT_FALSE(Liquid(Mean(shot, 80, 60))) << "the start height shows the background";
}

TEST(ParticlesPlayer, ALiquidWithoutItsSurfaceOrWithMsaaIsDrawnAsSprites) {
  struct Case {
    const char* name;
    bool surface;
    std::map<std::string, std::string> env;
  };
  // with MSAA the scene depth the surface would read is unresolved, so the liquid stays sprites
  const Case cases[] = {{"no surface", false, {}},
                        {"MSAA", true, {{"QS_SINGLE_TARGET", "1"}, {"QS_MSAA", "4"}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qs::test::TempDir dir;
    LevelBuilder level;
    WriteLiquid(level, c.surface);
    ASSERT_TRUE(level.Write(dir / "sprites.glb"));
    const qs::test::PlayerRun run = RunLevel(dir, "sprites.glb", "sprites.png", 4, c.env);
    ExpectClean(run);
    Picture shot;
    ASSERT_TRUE(qs::test::ReadPicture((dir / "sprites.png").string(), shot)) << run.log;
    EXPECT_TRUE(Liquid(Mean(shot, 80, 60))) << "the block's sprites where it starts";
  }
}

}  // namespace
}  // namespace qs::vk::test
