// A screenshot that can't be written is said in the log and the run still ends normally, with
// either renderer.
#include "support/PlayerRunner.h"
#include "support/SwiftShader.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace qs {
namespace {

// Asks the player for a picture it has no way to store, then reads the exit code and the log. One
// test names a folder that doesn't exist, once for each renderer; the other mounts a tiny file
// system over its folder and also looks at what the failed write left there. That one needs root
// and is skipped where mounting fails.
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

TEST(ScreenshotRun, AFullDiskIsLoggedAsAFailureAndLeavesNoTornPicture) {
  QS_SKIP_WITHOUT_DISPLAY();
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  test::TempDir dir;
  // The mount covers the temporary folder, so the picture lands on it. The test relies on a 320 by
  // 240 picture taking more than 8 KiB.
  if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=8k") != 0)
    GTEST_SKIP() << "can't mount a tmpfs here: " << std::strerror(errno);
  const std::string png = (dir / "s.png").string();
  test::PlayerRunOptions run;
  run.args = {"--opengl", "--size", "320", "240", "--screenshot", png, "--frames", "3"};
  run.env["QS_AUDIO_NULL"] = "1";
  test::PlayerRun result = test::RunPlayer(run);
  // Looked up before the unmount, which uncovers the empty folder below and would make both files
  // seem absent.
  const bool torn = std::filesystem::exists(png), leftover = std::filesystem::exists(png + ".tmp");
  // Detaches even while something still holds the mount. No ASSERT stands between mount and here,
  // so a failed check can't leave it behind.
  umount2(dir.path().c_str(), MNT_DETACH);
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
  EXPECT_NE(result.log.find("warn  Could not write " + png + ": No space left on device"), std::string::npos)
      << result.log;
  EXPECT_NE(result.log.find("error Could not write " + png), std::string::npos) << result.log;
  EXPECT_EQ(result.log.find("Saved screenshot"), std::string::npos) << "a torn file is no saved screenshot";
  EXPECT_FALSE(torn);
  EXPECT_FALSE(leftover);
}

}  // namespace
}  // namespace qs
