// Vulkan runs of the real player on SwiftShader: the pipeline cache file across runs, and the
// headless surface on both CPU drivers.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/SwiftShader.h"

#include <gtest/gtest.h>

namespace qs {
namespace {
namespace fs = std::filesystem;

test::PlayerRunOptions VulkanRun(std::vector<std::string> args) {
  test::PlayerRunOptions run;
  run.args = {"--vulkan", "--size", "160", "120"};
  run.args.insert(run.args.end(), args.begin(), args.end());
  run.env["QS_AUDIO_NULL"] = "1";
  run.env["VK_ICD_FILENAMES"] = qs::test::kSwiftShaderIcd;
  return run;
}

bool Has(const test::PlayerRun& run, const std::string& text) { return run.log.find(text) != std::string::npos; }

TEST(VulkanRun, PipelineCacheIsSavedAfter300FramesAndADamagedOneStartsAgain) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir user;
  // The cache is what is checked, not the picture: a small frame without shadows or screen effects
  // keeps 310 cheap; the sun's map is the smallest the renderer takes, or its 2048-texel cascades
  // would be most of each frame on a CPU driver.
  test::WriteText(user / "Emberwell" / "settings.json",
                  R"({"graphics": {"shadows": false, "ssao": false, "ssr": false, "bloom": false, "volumetrics": false,
                      "gi": false, "aa": "off"}})");
  // One box on a floor: the built-in level's crowd of bodies and lamps would be drawn 310 times.
  test::LevelBuilder level;
  const int cube = level.AddMesh({test::CubePrimitive()});
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.5f, 0}, .scale = {20, 1, 20},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  level.AddNode({.name = "Box", .mesh = cube, .translation = {0, 0.5f, -3}});
  ASSERT_TRUE(level.Write(user / "box.glb"));
  test::PlayerRunOptions run =
      VulkanRun({"--screenshot", (user / "s.png").string(), "--frames", "310", (user / "box.glb").string()});
  run.args[2] = "64";
  run.args[3] = "48";
  run.env["QS_SHADOW_SIZE"] = "256";
  run.env["QS_CASCADES"] = "1";
  run.userDir = user.path();
  run.timeLimitSeconds = 300;  // 310 lit frames on a CPU driver
  test::PlayerRun first = test::RunPlayer(run);
  ASSERT_EQ(first.exitCode, 0) << first.standardError;
  const fs::path cache = user / "Emberwell" / "vulkan_pipelines.bin";
  ASSERT_TRUE(fs::exists(cache));
  EXPECT_EQ(test::ReadText(cache).substr(0, 8), "EWPCACH1");

  fs::resize_file(cache, 16);
  test::PlayerRunOptions again = VulkanRun({"--timeout", "1"});
  again.userDir = user.path();
  test::PlayerRun second = test::RunPlayer(again);
  EXPECT_EQ(second.exitCode, 0) << second.standardError;
  EXPECT_TRUE(Has(second, "Vulkan: the pipeline cache starts again")) << second.log;
  EXPECT_EQ(test::ReadText(cache).substr(0, 8), "EWPCACH1") << "shut-down writes a whole file again";
}

TEST(VulkanRun, HeadlessRunsOnSwiftShaderAndLavapipeFallsBack) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::PlayerRunOptions run = VulkanRun({"--timeout", "1"});
  run.env["QS_VK_HEADLESS"] = "1";
  test::PlayerRun swift = test::RunPlayer(run);
  EXPECT_EQ(swift.exitCode, 0) << swift.standardError;
  EXPECT_TRUE(Has(swift, "Vulkan: QS_VK_HEADLESS=1, drawing to a headless surface")) << swift.log;

  test::PlayerRunOptions lava = run;
  lava.args = {"--size", "160", "120", "--timeout", "1"};
  lava.env.erase("VK_ICD_FILENAMES");
  lava.unsetEnv = {"VK_ICD_FILENAMES"};
  test::PlayerRun result = test::RunPlayer(lava);
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
  EXPECT_TRUE(Has(result, "Vulkan: creating the headless surface failed")) << result.log;
  EXPECT_TRUE(Has(result, "Vulkan didn't start on this PC; drawing with OpenGL instead")) << result.log;
}

}  // namespace
}  // namespace qs
