// Runs of the real player that watch their level file: a save on disk reloads the level at the next
// half-second look, a broken file keeps the running level, and a reload that fails is not tried
// again until the file changes again.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace qs {
namespace {
namespace fs = std::filesystem;

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// What an editor does to the level file once the log has shown `after` `times` times.
struct Edit {
  std::string after;
  int times = 1;
  std::function<void()> change;
};

// Moves the file's time on, as an editor's save does (the content may stay the same).
void Touch(const fs::path& file, int seconds) {
  std::error_code ec;
  fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::seconds(seconds), ec);
}

// Runs the player on the level for `seconds` while the edits are made in turn.
test::PlayerRun RunWatching(const fs::path& level, int seconds, const std::vector<Edit>& edits = {}) {
  test::TempDir user;
  test::PlayerRunOptions run;
  run.args = {"--opengl", "--size", "320", "240", "--timeout", std::to_string(seconds), level.string()};
  run.env["QS_AUDIO_NULL"] = "1";
  run.env["QS_FPS_LIMIT"] = "10";  // the looks at the file come by game time, which 10 frames a second still keep up with
  run.userDir = user.path();
  run.timeLimitSeconds = 60;
  std::thread editor([&] {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (const Edit& edit : edits) {
      while (Count(test::ReadText(user / "Emberwell" / "log.txt"), edit.after) < edit.times) {
        if (std::chrono::steady_clock::now() > giveUp) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      edit.change();
    }
  });
  test::PlayerRun result = test::RunPlayer(run);
  editor.join();
  return result;
}

TEST(LevelReload, ASavedLevelReloadsAndABrokenOneKeepsTheRunningLevel) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir dir;
  const fs::path level = dir / "yard.glb";
  test::LevelBuilder builder;
  builder.AddNode({.name = "Box", .mesh = builder.AddMesh({test::CubePrimitive()})});
  ASSERT_TRUE(builder.Write(level));

  // Long enough for both edits on a busy machine, where the start-up eats into the wall-clock
  // timeout and game time gains at most 0.1 s a frame; each edit takes effect at the next
  // half-second look.
  test::PlayerRun result = RunWatching(level, 16,
                                       {{"info  Loaded ", 1, [&] { Touch(level, 10); }},
                                        {"info  Reloaded yard", 1, [&] {
                                           test::WriteText(level, "no longer a level");
                                           Touch(level, 20);
                                         }}});
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
  EXPECT_EQ(Count(result.log, "info  Reloaded yard"), 1) << result.log;
  EXPECT_EQ(Count(result.log, "info  Reload failed - see console"), 1) << result.log;
  EXPECT_NE(result.log.find("error Could not parse " + level.string()), std::string::npos) << "the reason is logged";
  EXPECT_EQ(Count(result.log, "Physics: "), 2) << "the start and the reload; the failure starts nothing";
  EXPECT_EQ(result.log.find("Playing the built-in test level"), std::string::npos) << "the old level keeps running";
}

TEST(LevelReload, AFailedReloadWaitsForTheFileToChangeAgain) {
  QS_SKIP_WITHOUT_DISPLAY();
  const std::string failed = "info  Reload failed - see console";
  test::TempDir dir;
  const fs::path level = dir / "broken.gltf";
  test::WriteText(level, "this is no glTF file");

  // The start falls back to the built-in level and says why once; the file is left alone until saved.
  test::PlayerRun untouched = RunWatching(level, 6);
  EXPECT_EQ(untouched.exitCode, 0) << untouched.standardError;
  EXPECT_EQ(Count(untouched.log, failed), 0) << "the start's failure is no failed reload\n" << untouched.log;
  EXPECT_EQ(Count(untouched.log, "error Could not load level " + level.string()), 1) << untouched.log;
  EXPECT_NE(untouched.log.find("Playing the built-in test level"), std::string::npos);

  test::PlayerRun touched =
      RunWatching(level, 12, {{"Playing the built-in test level", 1, [&] { Touch(level, 10); }}});
  EXPECT_EQ(touched.exitCode, 0) << touched.standardError;
  EXPECT_EQ(Count(touched.log, failed), 1) << "the save brought one more try\n" << touched.log;
}

}  // namespace
}  // namespace qs
