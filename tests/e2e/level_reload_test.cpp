// Runs of the real player that watch their level file: a change on disk reloads the level at the
// next half-second look, and a reload that fails is not tried again until the file changes again.
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qs {
namespace {
namespace fs = std::filesystem;

int Count(const std::string& log, const std::string& line) {
  int n = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
  return n;
}

// Runs the player on the level for `seconds`. With `touchAfter`, once that line is in the log the
// file's time is moved on, as an editor's save would.
test::PlayerRun RunWatching(const fs::path& level, int seconds, const std::string& touchAfter = "") {
  test::TempDir user;
  test::PlayerRunOptions run;
  run.args = {"--opengl", "--size", "320", "240", "--timeout", std::to_string(seconds), level.string()};
  run.env["QS_AUDIO_NULL"] = "1";
  run.userDir = user.path();
  run.timeLimitSeconds = 60;
  std::thread editor([&] {
    if (touchAfter.empty()) return;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (test::ReadText(user / "Emberwell" / "log.txt").find(touchAfter) == std::string::npos) {
      if (std::chrono::steady_clock::now() > giveUp) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::error_code ec;
    fs::last_write_time(level, fs::last_write_time(level, ec) + std::chrono::seconds(10), ec);
  });
  test::PlayerRun result = test::RunPlayer(run);
  editor.join();
  return result;
}

TEST(LevelReload, AFailedReloadWaitsForTheFileToChangeAgain) {
  const std::string failed = "info  Reload failed - see console";
  test::TempDir dir;
  const fs::path level = dir / "broken.gltf";
  test::WriteText(level, "this is no glTF file");

  test::PlayerRun untouched = RunWatching(level, 2);
  EXPECT_EQ(untouched.exitCode, 0) << untouched.standardError;
  EXPECT_EQ(Count(untouched.log, failed), 1) << "tried once at the first look, then left alone\n" << untouched.log;
  EXPECT_TRUE(untouched.log.find("Playing the built-in test level") != std::string::npos);

  test::PlayerRun touched = RunWatching(level, 2, failed);
  EXPECT_EQ(touched.exitCode, 0) << touched.standardError;
  EXPECT_EQ(Count(touched.log, failed), 2) << "the save brought one more try\n" << touched.log;
}

}  // namespace
}  // namespace qs
