// Runs of the real player: the renderer chain with its fall-backs, time-outs, screenshots and the
// start-up failure without a display.
#include "support/PlayerRunner.h"
#include "support/Png.h"
#include "support/SwiftShader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

namespace qs {
namespace {
namespace fs = std::filesystem;

const std::string kFallBack = "warn  Vulkan didn't start on this PC; drawing with OpenGL instead";

// The caller's arguments follow the window size. The 120 s here limit the whole process from
// outside; the player's own --timeout is a separate argument that each test passes if it wants
// one.
test::PlayerRunOptions SmallRun(std::vector<std::string> args) {
  test::PlayerRunOptions run;
  run.args = {"--size", "320", "240"};
  run.args.insert(run.args.end(), args.begin(), args.end());
  run.env["QS_AUDIO_NULL"] = "1";
  run.timeLimitSeconds = 120;
  return run;
}

// Finds the text anywhere in the log, so a caller's text must be specific enough not to match
// another line.
bool Has(const test::PlayerRun& run, const std::string& text) { return run.log.find(text) != std::string::npos; }

TEST(PlayerRun, OpenGlRunTimesOutAndEndsCleanly) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::PlayerRun result = test::RunPlayer(SmallRun({"--opengl", "--timeout", "2"}));
  // Reaching --timeout counts as a normal end, with exit code 0 and a warning in the log.
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
  EXPECT_TRUE(Has(result, "warn  Timed out after 2 s")) << result.log;
  EXPECT_TRUE(Has(result, "info  OpenGL 4.5")) << result.log;
}

TEST(PlayerRun, ScriptedRunIsATestRunThatSavesNoSettings) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir dir;
  test::WriteText(dir / "t.lua", "-- a test\n");
  test::PlayerRun result = test::RunPlayer(SmallRun({"--opengl", "--script", (dir / "t.lua").string(), "--timeout", "1"}));
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
  // The log proves this is the folder the run used; without it, the missing settings file below
  // would prove nothing.
  EXPECT_TRUE(fs::exists(result.userDir / "Emberwell Tests" / "log.txt"));
  EXPECT_FALSE(fs::exists(result.userDir / "Emberwell Tests" / "settings.json"));
}

TEST(PlayerRun, WithoutVulkanTheRunFallsBackToOpenGlUnlessVulkanWasDemanded) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::PlayerRunOptions fallBack = SmallRun({"--timeout", "1"});
  // The variable replaces the Vulkan loader's own search for drivers, so a path that doesn't exist
  // leaves it with none.
  fallBack.env["VK_ICD_FILENAMES"] = "/nonexistent/icd.json";
  test::PlayerRun result = test::RunPlayer(fallBack);
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
  EXPECT_TRUE(Has(result, kFallBack)) << result.log;
  EXPECT_TRUE(Has(result, "info  OpenGL 4.5")) << "the run goes on with OpenGL";

  test::PlayerRunOptions demanded = SmallRun({"--vulkan", "--timeout", "1"});
  demanded.env["VK_ICD_FILENAMES"] = "/nonexistent/icd.json";
  result = test::RunPlayer(demanded);
  // With --vulkan the same missing driver ends the run with code 1 and a message, where the run
  // above went on with OpenGL.
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_FALSE(Has(result, kFallBack));
  EXPECT_TRUE(Has(result, "The game couldn't start Vulkan on this PC's graphics card or driver")) << result.log;
  EXPECT_FALSE(Has(result, "OpenGL 4.5 (")) << "no OpenGL window is made";
}

TEST(PlayerRun, LavapipeIsPassedOverForOpenGl) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::PlayerRunOptions run = SmallRun({"--timeout", "1"});
  // Without the variable the loader searches the installed drivers. The log must then show a
  // device that was found and turned down for what it lacks, not just an absent driver as in the
  // test before, so this needs such a driver on the machine.
  run.unsetEnv = {"VK_ICD_FILENAMES"};
  test::PlayerRun result = test::RunPlayer(run);
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
  EXPECT_TRUE(Has(result, "can't run the renderer: it lacks")) << result.log;
  EXPECT_TRUE(Has(result, kFallBack)) << result.log;
}

// No display check here: the run has both display variables removed, so it behaves alike on
// machines with and without one.
TEST(PlayerRun, WithoutADisplayTheStartFails) {
  test::PlayerRunOptions run = SmallRun({"--opengl", "--timeout", "5"});
  run.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
  run.timeLimitSeconds = 30;
  test::PlayerRun result = test::RunPlayer(run);
  // The player has to give up by itself. Being stopped at the 30 s limit would not count as a
  // reported failure.
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(Has(result, "error GLFW ")) << result.log;
  EXPECT_TRUE(Has(result, "The game couldn't open its window")) << result.log;
}

TEST(PlayerRun, VulkanOnSwiftShaderPresentsWithoutValidationMessages) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::PlayerRunOptions run = SmallRun({"--vulkan", "--timeout", "2"});
  run.env["VK_ICD_FILENAMES"] = qs::test::kSwiftShaderIcd;
  run.env["QS_VK_VALIDATION"] = "1";
  test::PlayerRun result = test::RunPlayer(run);
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
  // Shows that the run really used the software driver, so the absence of validation messages
  // below is about that driver.
  EXPECT_TRUE(Has(result, "info  Vulkan 1.3 on SwiftShader Device")) << result.log;
  EXPECT_TRUE(Has(result, "Timed out after 2 s"));
  EXPECT_FALSE(Has(result, "Vulkan validation: ")) << result.log;
}

struct ScreenshotCase {
  const char* name;
  std::vector<std::string> args;
};

TEST(PlayerRun, ScreenshotRunsWriteAPngOfTheWindowsSize) {
  QS_SKIP_WITHOUT_DISPLAY();
  const std::vector<ScreenshotCase> cases = {{"vulkan", {"--vulkan"}}, {"opengl", {"--opengl"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::string png = (dir / "s.png").string();
    test::PlayerRunOptions run = SmallRun(c.args);
    // No --timeout is passed, so the run must end by itself once the picture is saved, within
    // SmallRun's 120 s.
    run.args.insert(run.args.end(), {"--screenshot", png, "--frames", "5"});
    // Set for both cases, though it matters just to the Vulkan one.
    run.env["VK_ICD_FILENAMES"] = qs::test::kSwiftShaderIcd;
    test::PlayerRun result = test::RunPlayer(run);
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_TRUE(Has(result, "info  Saved screenshot " + png)) << result.log;
    test::Picture shot;
    ASSERT_TRUE(test::ReadPicture(png, shot));
    EXPECT_EQ(shot.width, 320);
    EXPECT_EQ(shot.height, 240);
    // Both renderers draw the built-in level under the gradient sky: blue above, its grey floor
    // below.
    const std::array<int, 3> top = shot.At(shot.width / 2, 4), bottom = shot.At(shot.width / 2, shot.height - 4);
    // Blue must exceed red by more than 20: a sky of red 100 and blue 180 passes, a grey of 128
    // and 128 fails.
    EXPECT_GT(top[2], top[0] + 20) << c.name;
    // Grey means channels close together: 120, 125, 130 passes here and below, while a sky pixel
    // with blue 80 above red fails.
    EXPECT_LT(std::abs(bottom[0] - bottom[2]), 30) << c.name;
    EXPECT_LT(std::abs(bottom[1] - bottom[2]), 30) << c.name;
  }
}

}  // namespace
}  // namespace qs
