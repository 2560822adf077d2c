// The script host inside the real player: "--script" files run in the built-in test level, print
// into the log, see time each frame, fail alone, and end the run with quit().
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>

#include <string>

namespace qs::test {
namespace {

// Moves on by one character after each hit, so overlapping matches count: "aa" occurs twice in
// "aaa". An empty fragment would match at every position, giving the text's length plus one.
int Occurrences(const std::string& text, const std::string& fragment) {
  int count = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
  return count;
}

TEST(ScriptSystemPlayer, CommandLineScriptsRunInTheTestLevelAndQuitEndsTheRun) {
  TempDir dir;
  // The frame line depends on `time` agreeing with the dt passed to the hook, so "frame  5" proves
  // both the clock and five updates. It is printed before quit() in the same call.
  WriteText(dir / "t.lua",
            "print('hello', 1, nil, true)\n"
            "print(type(package), type(io), type(debug))\n"
            "secret = 't'\n"
            "local frames = 0\n"
            "function on_update(dt)\n"
            "  frames = frames + 1\n"
            "  if time.delta == dt and time.now > 0 then print('frame', frames) end\n"
            "  if frames == 5 then quit() end\n"
            "end\n");
  WriteText(dir / "u.lua",
            "print('u sees', tostring(secret))\n"
            "function on_update() error('broken') end\n");

  PlayerRunOptions options;
  // The time-out is a backstop for a quit() that does nothing; the log is checked below to tell
  // the two endings apart.
  options.args = {"--opengl", "--size", "320", "240", "--script", (dir / "t.lua").string(), "--script",
                  (dir / "u.lua").string(), "--timeout", "120"};
  options.env["QS_AUDIO_NULL"] = "1";
  const PlayerRun run = RunPlayer(options);

  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(Occurrences(run.log, "Timed out after"), 0) << "quit() ends the run before the time-out\n" << run.log;
  // The closing newline in these fragments pins the end of the line, so extra arguments or a
  // longer number would not match.
  EXPECT_EQ(Occurrences(run.log, "info  lua: hello  1  nil  true\n"), 1) << run.log;
  EXPECT_EQ(Occurrences(run.log, "info  lua: nil  nil  nil\n"), 1) << "no package, io or debug";
  EXPECT_EQ(Occurrences(run.log, "info  lua: u sees  nil\n"), 1) << "scripts don't see each other's globals";
  EXPECT_EQ(Occurrences(run.log, "info  Scripts: 2 running\n"), 1);
  // u.lua fails in its first update, while t.lua needs five, so a repeated report would have
  // frames left to show up in.
  EXPECT_EQ(Occurrences(run.log, "error Script u.lua: u.lua:2: broken\nstack traceback:"), 1)
      << "reported once, though on_update would fail every frame";
  EXPECT_EQ(Occurrences(run.log, "info  lua: frame  5\n"), 1) << "t.lua went on after u.lua failed\n" << run.log;
}

}  // namespace
}  // namespace qs::test
