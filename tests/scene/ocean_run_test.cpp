// Runs of the real player with an ocean: a crate dropped over the water of a level without a floor
// floats at the water level, the same way on every run, and falls away without the ocean.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

namespace qs {
namespace {

// The crate's position the script printed at its 240th frame, 4 s in (script space, z up); false when missing.
bool CratePosition(const std::string& log, float out[3]) {
  const size_t at = log.find("crate at ");
  return at != std::string::npos && std::sscanf(log.c_str() + at, "crate at %f %f %f", &out[0], &out[1], &out[2]) == 3;
}

std::string RunCrate(const test::TempDir& dir, bool ocean, float level) {
  test::LevelBuilder builder;
  const int cube = builder.AddMesh({test::CubePrimitive()});
  builder.AddNode({.name = "Crate", .mesh = cube, .translation = {3, level + 4, -2},
                   .extras = R"({"qs_body": "dynamic", "qs_shape": "box", "qs_mass": 20})"});
  const char* watch = R"lua(
local frames = 0
function on_update(self, dt)
  frames = frames + 1
  if frames == 240 then
    local p = find('Crate').position
    print(string.format('crate at %.5f %.5f %.5f', p.x, p.y, p.z))
    local sea = find('Ocean')
    if sea then
      print(string.format('surface at %.5f %.5f %.5f', sea.position.x, sea.position.y, sea.position.z))
    else
      print('no surface')
    end
  end
end)lua";
  builder.AddNode({.name = "Watch", .extras = nlohmann::json{{"qs_script", watch}}.dump()});
  builder.SetSceneExtras(nlohmann::json{{"qs_ocean", ocean},
                                        {"qs_ocean_level", level},
                                        {"qs_ocean_wind", 6.0},
                                        {"qs_player", false},
                                        {"qs_camera_position", {3, 12, level + 3}},
                                        {"qs_camera_target", {3, 0, level}}}
                             .dump());
  const std::string file = (dir / (ocean ? "sea.glb" : "dry.glb")).string();
  EXPECT_TRUE(builder.Write(file));
  test::TempDir user;
  // The floating is the physics' business: no shadows or screen-space passes to draw 240 times over
  // on a CPU driver (the sun's atlas is still cleared every frame, so it is made small too).
  test::WriteText(user / "Emberwell" / "settings.json",
                  R"({"graphics": {"shadows": false, "sun_shadows": false, "shadow_resolution": 128, "ssr": false,
                      "ssao": false, "volumetrics": false, "dof": false, "motion_blur": false, "aa": "off"}})");
  test::PlayerRunOptions run;
  // a screenshot run steps the frames at a fixed 1/60 s, so two runs step the physics alike
  run.args = {"--opengl", file, "--size", "64", "48", "--frames", "241", "--screenshot", (user / "s.png").string()};
  run.env["QS_AUDIO_NULL"] = "1";
  run.userDir = user.path();
  run.timeLimitSeconds = 240;
  const test::PlayerRun result = test::RunPlayer(run);
  EXPECT_EQ(result.exitCode, 0) << result.standardError << result.log;
  return result.log;
}

TEST(OceanRun, ACrateFloatsAtTheWaterLevelAndFallsAwayWithoutIt) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir dir;
  const float level = 1.5f;
  float first[3], second[3], dry[3];
  const std::string a = RunCrate(dir, true, level);
  ASSERT_TRUE(CratePosition(a, first)) << a;
  EXPECT_NEAR(first[2], level, 2.0f) << "the crate floats at the water level\n" << a;
  // the surface mesh follows the camera (x 3, z -12) in steps of its central cell, at the water level
  float surface[3];
  const size_t at = a.find("surface at ");
  ASSERT_NE(at, std::string::npos) << a;
  ASSERT_EQ(std::sscanf(a.c_str() + at, "surface at %f %f %f", &surface[0], &surface[1], &surface[2]), 3);
  EXPECT_NEAR(surface[0], 3.0f, 1.0f);
  EXPECT_NEAR(surface[1], 12.0f, 1.0f);
  EXPECT_EQ(surface[2], level);
  const std::string b = RunCrate(dir, true, level);
  ASSERT_TRUE(CratePosition(b, second)) << b;
  for (int k = 0; k < 3; ++k) EXPECT_EQ(first[k], second[k]) << "the same waves and the same float on every run";
  const std::string c = RunCrate(dir, false, level);
  ASSERT_TRUE(CratePosition(c, dry)) << c;
  std::printf("floating crate at (%.3f, %.3f, %.3f), without the ocean at z %.1f\n", first[0], first[1], first[2], dry[2]);
  EXPECT_LT(dry[2], level - 50.0f) << "without the ocean nothing holds it up\n" << c;
  EXPECT_NE(c.find("no surface"), std::string::npos) << "no surface mesh without an ocean\n" << c;
}

}  // namespace
}  // namespace qs
