// The system's stop on a running player: `kill -TERM` (a logout, a service manager) and Ctrl+C in
// the terminal (SIGINT to the whole group) end the game as its close box does, settings saved.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <thread>

namespace qs {
namespace {

namespace fs = std::filesystem;

// The first log.txt under the folder, or empty.
std::string LogUnder(const fs::path& folder) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() == "log.txt") return test::ReadText(it->path());
  return {};
}

TEST(StopSignalRun, TermAndCtrlCEndTheGameWithinTwoSecondsWithItsSettingsSaved) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir dir;
  test::LevelBuilder level;
  level.AddNode({.name = "Ground", .mesh = level.AddMesh({test::CubePrimitive(0.5f)})});
  level.SetSceneExtras(R"js({"qs_scene_script": "after(0.2, function() print('up and ' .. 'running') end)"})js");
  ASSERT_TRUE(level.Write(dir / "level.glb"));
  struct Case {
    const char* what;
    int signal;
    bool wholeGroup;
    const char* line;
  } cases[] = {
      {"kill -TERM", SIGTERM, false, "info  Closing: the system asked the game to end (SIGTERM)"},
      {"Ctrl+C", SIGINT, true, "info  Closing: the system asked the game to end (SIGINT)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::PlayerRunOptions options;
    options.args = {"--opengl", "--size", "160", "90", "--timeout", "60", (dir / "level.glb").string()};
    options.workingDir = dir.path();
    test::PlayerProcess player(options);  // with SDL's audio started on its dummy device, as in a game
    ASSERT_TRUE(player.Started());
    const fs::path user = player.UserDir();
    for (int i = 0; i < 600 && LogUnder(user).find("lua: up and running") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(LogUnder(user).find("lua: up and running"), std::string::npos) << LogUnder(user);
    // What the game saves on the way out, gone: only an orderly end writes it again.
    fs::path settings;
    for (const auto& entry : fs::recursive_directory_iterator(user))
      if (entry.path().filename() == "log.txt") settings = entry.path().parent_path() / "settings.json";
    std::error_code ec;
    fs::remove(settings, ec);

    const auto sent = std::chrono::steady_clock::now();
    player.Signal(c.signal, c.wholeGroup);
    const int status = player.Wait(10);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_EQ(status, 0) << "the game ends by itself, not by the signal";
    EXPECT_LT(seconds, 2.0);
    EXPECT_TRUE(fs::exists(settings)) << "settings saved on the way out";
    const std::string log = LogUnder(user);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(log.find("Timed out"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace qs
