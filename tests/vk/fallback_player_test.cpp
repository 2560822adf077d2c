// The real player on SwiftShader with validation, once on the Vulkan 1.3 path and once with
// QS_VK_LEGACY forcing every older path: both present their frames without a validation message
// and save the same screenshot.
#include <gtest/gtest.h>

#include <string>

#include "support/PlayerRunner.h"
#include "support/Png.h"
#include "support/SwiftShader.h"

namespace qs::vk::test {
namespace {

// Pairs what a player process reported with the picture it saved, so the test can compare the two
// runs after both have ended.
struct ScreenshotRun {
  qs::test::PlayerRun run;
  qs::test::Picture shot;
};

// Runs the player once and gathers its log, exit state and picture. Both runs share one directory,
// so the file name depends on the path: otherwise the second run would overwrite the first one's
// screenshot.
ScreenshotRun RunWithScreenshot(const qs::test::TempDir& dir, bool olderPath) {
  std::string png = (dir / (olderPath ? "older.png" : "vulkan13.png")).string();
  qs::test::PlayerRunOptions options;
  options.args = {"--vulkan", "--size", "320", "240", "--screenshot", png, "--frames", "5"};
  options.env["VK_ICD_FILENAMES"] = qs::test::kSwiftShaderIcd;
  options.env["QS_VK_VALIDATION"] = "1";
  options.env["QS_AUDIO_NULL"] = "1";
  // The variable may already be set where the tests are started, so the 1.3 run removes it rather
  // than merely not adding it.
  if (olderPath) options.env["QS_VK_LEGACY"] = "1";
  else options.unsetEnv = {"QS_VK_LEGACY"};
  options.timeLimitSeconds = 120;
  ScreenshotRun result;
  result.run = qs::test::RunPlayer(options);
  qs::test::ReadPicture(png, result.shot);
  EXPECT_TRUE(result.run.log.find("info  Saved screenshot " + png) != std::string::npos) << result.run.log;
  return result;
}

TEST(FallbackPlayer, TheOlderPathPresentsTheSameScreenshotWithoutValidationMessages) {
  qs::test::TempDir dir;
  ScreenshotRun modern = RunWithScreenshot(dir, false);
  ScreenshotRun older = RunWithScreenshot(dir, true);
  for (const ScreenshotRun* r : {&modern, &older}) {
    SCOPED_TRACE(r == &modern ? "1.3 path" : "older path");
    EXPECT_EQ(r->run.exitCode, 0) << r->run.standardError;
    EXPECT_FALSE(r->run.timedOut);
    EXPECT_EQ(r->run.log.find("Vulkan validation: "), std::string::npos) << r->run.log;
    // Having no validation messages proves something only if the layer was running, hence the
    // check for the line that announces it.
    EXPECT_NE(r->run.log.find("info  Vulkan validation on (with synchronization checks)"), std::string::npos)
        << "the run is checked by the validation layer";
    // A failed ASSERT leaves the whole test, so the picture comparison at the end is only reached
    // with two pictures of 320 by 240.
    ASSERT_EQ(r->shot.width, 320);
    ASSERT_EQ(r->shot.height, 240);
  }
  EXPECT_NE(older.run.log.find("info  Vulkan: SwiftShader Device (Subzero) goes without descriptor indexing, dynamic "
                               "rendering, synchronization2, dynamic cull mode (the older path)"),
            std::string::npos)
      << older.run.log;
  EXPECT_NE(older.run.log.find("info  Vulkan 1.1 on SwiftShader Device (Subzero)"), std::string::npos);
  EXPECT_EQ(modern.run.log.find("(the older path)"), std::string::npos);
  EXPECT_NE(modern.run.log.find("info  Vulkan 1.3 on SwiftShader Device (Subzero)"), std::string::npos);
  // The pixels are compared exactly, without a tolerance.
  EXPECT_TRUE(older.shot.rgb == modern.shot.rgb) << "the two paths saved different screenshots";
}

}  // namespace
}  // namespace qs::vk::test
