// A screenshot that can't be written is said in the log and the run still ends normally, with
// either renderer.
#include "support/PlayerRunner.h"
#include "support/SwiftShader.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

TEST(ScreenshotRun, AnUnwritablePathIsLoggedAndTheRunGoesOn) {
  QS_SKIP_WITHOUT_DISPLAY();
  for (const char* renderer : {"--vulkan", "--opengl"}) {
    SCOPED_TRACE(renderer);
    test::TempDir dir;
    const std::string png = (dir / "no such folder" / "s.png").string();
    test::PlayerRunOptions run;
    run.args = {renderer, "--size", "320", "240", "--screenshot", png, "--frames", "3"};
    run.env["QS_AUDIO_NULL"] = "1";
    run.env["VK_ICD_FILENAMES"] = qs::test::kSwiftShaderIcd;
    run.timeLimitSeconds = 180;  // a shadowed Vulkan frame on a CPU driver under a busy machine
    test::PlayerRun result = test::RunPlayer(run);
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_NE(result.log.find("error Could not write " + png), std::string::npos) << result.log;
    EXPECT_EQ(result.log.find("Saved screenshot"), std::string::npos);
  }
}

}  // namespace
}  // namespace qs
