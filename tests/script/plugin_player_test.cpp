// A native plug-in inside the real player: loaded from "--plugin", its function called by a
// script, its frame callback running Lua in the level, its level callback at every level start.
#include "plugin_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace qs::test {
namespace {

int Occurrences(const std::string& text, const std::string& fragment) {
  int count = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
  return count;
}

TEST(PluginPlayer, ANativePluginServesScriptsFramesAndLevels) {
  TempDir dir;
  MakePlugin(dir / "plugins", "tools", R"({"version":"1.0","native":"libtools.so"})", "tools");
  MakePlugin(dir / "plugins", "refuser", R"({"version":"1.0","native":"librefuser.so"})", "refuser");
  // game_time runs on across levels: the first level restarts, the second quits.
  WriteText(dir / "t.lua",
            "print('sum', tools.add(2, 3))\n"
            "local decided = false\n"
            "function on_update()\n"
            "  if decided then return end\n"
            "  decided = true\n"
            "  if time.now < 1 then after(1.5, restart) else after(0.3, quit) end\n"
            "end\n");

  PlayerRunOptions options;
  options.args = {"--opengl", "--size", "320", "240", "--plugin", (dir / "plugins" / "tools").string() + "/",
                  "--plugin", (dir / "plugins" / "refuser").string(), "--script", (dir / "t.lua").string(),
                  "--timeout", "30"};
  options.env["QS_AUDIO_NULL"] = "1";
  const PlayerRun run = RunPlayer(options);

  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(Occurrences(run.log, "info  Plugin tools 1.0: 0 scripts, 1 native functions\n"), 1) << run.log;
  EXPECT_EQ(Occurrences(run.log, "warn  Plugin refuser: qs_plugin_load returned 1; not used\n"), 1);
  EXPECT_EQ(Occurrences(run.log, "info  Plugin refuser 1.0: 0 scripts, 0 native functions\n"), 1);
  EXPECT_EQ(Occurrences(run.log, "info  lua: sum  5\n"), 2) << "once per level";
  EXPECT_EQ(Occurrences(run.log, "info  plugin tools: {\"a\":1}\n"), 1) << "the second frame of the run";
  EXPECT_EQ(Occurrences(run.log, "info  plugin tools: level Built-in test level\n"), 2) << run.log;
  EXPECT_EQ(Occurrences(run.log, "info  plugin ?: unloaded\n"), 1) << "unloaded at the end";
}

}  // namespace
}  // namespace qs::test
