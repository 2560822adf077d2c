// A level of 400 instanced boxes of two materials on a floor, with hidden boxes and a template,
// drawn by the OpenGL renderer for 250 frames with the occlusion profile on and the driver's debug
// output watching: the profile line names the 401 drawn items and the driver reports no error.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>

#include <regex>

namespace qs {
namespace {

TEST(GlCullingRun, FourHundredInstancedBoxesAreGatheredCulledAndDrawn) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir dir;
  test::LevelBuilder level;
  const int red = level.AddMaterial({.name = "Red", .base_color = {0.8f, 0.2f, 0.2f, 1.0f}});
  const int blue = level.AddMaterial({.name = "Blue", .base_color = {0.2f, 0.2f, 0.8f, 1.0f}});
  const int redCube = level.AddMesh({test::CubePrimitive(0.5f, red)});
  const int blueCube = level.AddMesh({test::CubePrimitive(0.5f, blue)});
  for (int half = 0; half < 2; ++half) {
    std::vector<float> translations;
    for (int z = 0; z < 20; ++z)
      for (int x = half * 10; x < half * 10 + 10; ++x)
        translations.insert(translations.end(), {x * 2.0f - 19.0f, 0.5f, z * -2.0f - 3.0f});
    const int accessor = level.AddFloatAccessor(translations, 3);
    level.AddNode({.name = half ? "BlueBoxes" : "RedBoxes", .mesh = half ? blueCube : redCube,
                   .extensions = R"({"EXT_mesh_gpu_instancing": {"attributes": {"TRANSLATION": )" +
                                 std::to_string(accessor) + "}}}"});
  }
  level.AddNode({.name = "Floor", .mesh = redCube, .translation = {0, -0.5f, -20}, .scale = {60, 1, 60}});
  for (int i = 0; i < 10; ++i)
    level.AddNode({.name = "Hidden" + std::to_string(i), .mesh = blueCube, .translation = {i * 1.0f, 3, -10},
                   .extras = R"({"qs_visible": false})"});
  level.AddNode({.name = "Prototype", .mesh = redCube, .translation = {0, 5, -10}, .extras = R"({"qs_template": true})"});
  level.AddNode({.name = "Start", .translation = {0, 0, 4}, .extras = R"({"qs_player_start": true})"});
  ASSERT_TRUE(level.Write(dir / "boxes.glb"));

  test::PlayerRunOptions run;
  // A screenshot run ends after its frame count.
  const std::string png = (dir / "boxes.png").string();
  run.args = {"--opengl", "--size", "320", "240", "--frames", "250", "--screenshot", png, "--timeout", "600",
              (dir / "boxes.glb").string()};
  run.env["QS_AUDIO_NULL"] = "1";
  run.env["QS_GL_DEBUG"] = "1";
  run.env["QS_PROFILE_OCCLUSION"] = "1";
  run.timeLimitSeconds = 600;
  const test::PlayerRun result = test::RunPlayer(run);
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
  EXPECT_NE(result.log.find("info  OpenGL debug output on"), std::string::npos) << result.log;
  const std::regex profile(
      R"(info  occlusion: [0-9.]+ ms \(pick [0-9.]+, raster [0-9.]+, levels [0-9.]+, test [0-9.]+\), (\d+) items)");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(result.log, match, profile)) << result.log;
  EXPECT_EQ(match[1].str(), "401") << "400 boxes and the floor; hidden boxes and the template are not drawn";
  EXPECT_EQ(result.log.find("OpenGL error"), std::string::npos) << result.log;
}

}  // namespace
}  // namespace qs
