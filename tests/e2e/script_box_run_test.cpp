// Runs of the real player with level scripts that try to leave their box: reach files, hang the
// frame, eat the memory, or leave a save file nested too deep; the player stays up each time.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/ScriptLog.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace qs {
namespace {

namespace fs = std::filesystem;

test::PlayerRunOptions SmallRun(const std::vector<std::string>& args) { return test::SmallScriptRun(args); }

TEST(ScriptBoxRun, LevelScriptsReachNoFileOutsideTheirFolders) {
  test::TempDir dir;
  test::WriteText(dir / "level" / "scripts" / "own.lua", "return 'own module'");
  test::WriteText(dir / "x.lua", "print('ran x.lua') return 1");
  const std::string outside = (dir / "x").string();
  const struct {
    const char* script;
    std::string lua;
    std::string error;
  } cases[] = {
      {"a", "loadfile('/etc/hostname')", "a:1: attempt to call a nil value (global 'loadfile')"},
      {"b", "dofile('" + outside + ".lua')", "b:1: attempt to call a nil value (global 'dofile')"},
      {"c", "require('../../x')", "lua: error: module '../../x' not found (in plugins or the level's scripts folder)"},
      {"d", "require('" + outside + "')",
       "lua: error: module '" + outside + "' not found (in plugins or the level's scripts folder)"},
  };
  // Each script on an entity of the level, as a level file carries them.
  test::LevelBuilder level;
  const int cube = level.AddMesh({test::CubePrimitive()});
  for (const auto& c : cases) {
    const nlohmann::json extras = {{"qs_script", c.lua}, {"qs_script_name", c.script}};
    level.AddNode({.name = std::string("Reader ") + c.script, .mesh = cube, .extras = extras.dump()});
  }
  const nlohmann::json own = {{"qs_script", "print(require('own')) function on_update() quit() end"},
                              {"qs_script_name", "own"}};
  level.AddNode({.name = "Own", .mesh = cube, .extras = own.dump()});
  ASSERT_TRUE(level.Write(dir / "level" / "box.glb"));

  const test::PlayerRun run = test::RunPlayer(SmallRun({"--timeout", "30", (dir / "level" / "box.glb").string()}));

  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  const std::vector<std::string> lines = test::ScriptLines(run.log);
  for (const auto& c : cases) {
    const std::string expected = std::string("Script ") + c.script + ": " + c.error;
    EXPECT_EQ(test::CountStarting(lines, expected), 1) << expected << "\n" << run.log;
  }
  EXPECT_EQ(test::PrintedLines(run.log), std::vector<std::string>{"own module"})
      << "the level's own module loads, and nothing outside ran";
}

TEST(ScriptBoxRun, AHungScriptIsStoppedAndTheRunEndsOnTime) {
  test::TempDir dir;
  test::WriteText(dir / "hang.lua", "function on_update() print('hanging') while true do end end");
  test::WriteText(dir / "beat.lua", "local n = 0 function on_update() n = n + 1 print('beat ' .. n) end");
  // The time-outs leave room for a slow start on a busy machine: the default limit's stop must come
  // before the time-out, and the time-out after the first frame.
  const struct {
    const char* name;
    const char* limit;  // QS_SCRIPT_TIME_LIMIT, null: the default
    const char* timeout;
    const char* stopped;  // the line that says the script was stopped
    double after;         // seconds after "hanging" by which it comes, at most
  } cases[] = {
      {"the default limit", nullptr, "14", "Script hang.lua: on_update ran for more than 5 s; stopped", 6.0},
      {"no limit: the time-out's end", "0", "8", "Scripts stopped: the run's time ran out in hang.lua", 8.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PlayerRunOptions options = SmallRun({"--script", (dir / "hang.lua").string(), "--script",
                                               (dir / "beat.lua").string(), "--timeout", c.timeout});
    if (c.limit) options.env["QS_SCRIPT_TIME_LIMIT"] = c.limit;
    const test::PlayerRun run = test::RunPlayer(options);

    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    const double hanging = test::TimeOfLine(run, "lua: hanging");
    const double stopped = test::TimeOfLine(run, c.stopped);
    ASSERT_GT(hanging, 0.0) << run.log;
    ASSERT_GT(stopped, 0.0) << run.log;
    EXPECT_LT(stopped - hanging, c.after);
    const double timedOut = test::TimeOfLine(run, std::string("Timed out after ") + c.timeout + " s");
    ASSERT_GT(timedOut, 0.0) << run.log;
    EXPECT_GE(timedOut, stopped) << "the run goes on after the stop until its time-out";
    EXPECT_LT(run.seconds, std::atof(c.timeout) + 15.0) << "start-up and shut-down on top of the time-out";
    int beatsAfter = 0;
    for (const test::TimedLine& line : run.errorLines) beatsAfter += line.seconds > stopped && line.text.find("lua: beat ") != std::string::npos;
    if (c.limit == nullptr) EXPECT_GT(beatsAfter, 3) << "the other script and the frames go on after the stop";
  }
}

TEST(ScriptBoxRun, AScriptEatingMemoryFailsAloneAndTheMemoryComesBack) {
#if defined(__SANITIZE_ADDRESS__)
  // Its shadow memory alone is terabytes of address space, so a sanitized player cannot start
  // under the address-space limit this run puts on it.
  GTEST_SKIP() << "AddressSanitizer cannot run under ulimit -v";
#endif
  test::TempDir dir;
  // grow.lua grows from frame 40 on; beat.lua marks the started level at frame 30 and ends the run.
  test::WriteText(dir / "grow.lua",
                  "local n, t = 0, {}\n"
                  "function on_update() n = n + 1 if n >= 40 then for i = 1, 200000 do t[#t + 1] = {i} end end end");
  test::WriteText(dir / "beat.lua",
                  "local n = 0\n"
                  "function on_update() n = n + 1\n"
                  "  if n == 30 then print('ready') end\n"
                  "  if n % 10 == 0 then print('beat ' .. n) end\n"
                  "  if n == 300 then quit() end\n"
                  "end");
  test::PlayerRunOptions options = SmallRun({"--script", (dir / "grow.lua").string(), "--script",
                                             (dir / "beat.lua").string(), "--timeout", "120"});
  // The address space a person's ulimit -v 4000000 leaves; the player maps about 3 GB by itself.
  options.args.insert(options.args.begin(),
                      {"-c", "ulimit -v 4000000 && exec \"$0\" \"$@\"", test::PlayerPath().string()});
  options.executable = "/bin/sh";
  options.sampleMemory = true;
  const test::PlayerRun run = test::RunPlayer(options);

  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  const std::vector<std::string> lines = test::ScriptLines(run.log);
  EXPECT_EQ(test::CountStarting(lines, "Script "), 1) << run.log;
  EXPECT_EQ(test::CountStarting(lines, "Script grow.lua: not enough memory"), 1) << run.log;
  const double ready = test::TimeOfLine(run, "lua: ready");
  const double failed = test::TimeOfLine(run, "Script grow.lua: not enough memory");
  const double last = test::TimeOfLine(run, "lua: beat 300");
  ASSERT_GT(ready, 0.0) << run.log;
  ASSERT_GT(failed, ready);
  ASSERT_GT(last, failed) << "the frames go on to the end";

  long atStart = 0, peak = 0, atEnd = 0;
  for (const test::MemorySample& sample : run.memory) {
    if (sample.seconds <= ready) atStart = sample.residentKb;
    if (sample.seconds <= last) atEnd = sample.residentKb;
    peak = std::max(peak, sample.residentKb);
  }
  ASSERT_GT(atStart, 0);
  EXPECT_GT(peak - atStart, 400 * 1024) << "the script really grew";
  EXPECT_LT(atEnd - atStart, 100 * 1024) << "resident at level start " << atStart << " KiB, at the end " << atEnd;
}

TEST(ScriptBoxRun, ASaveFileNestedTooDeepIsSetAsideAndSavingWorks) {
  test::TempDir dir;
  test::TempDir user;
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "{\"a\":";
  deep += "1" + std::string(100000, '}');
  const fs::path save = user / "Emberwell Tests" / "save.json";
  test::WriteText(save, deep);
  test::WriteText(dir / "t.lua", "save('k', 2) quit()");
  test::PlayerRunOptions options = SmallRun({"--script", (dir / "t.lua").string(), "--timeout", "30"});
  options.userDir = user.path();
  const test::PlayerRun run = test::RunPlayer(options);

  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_NE(run.log.find("warn  " + save.string() + ": JSON nested deeper than 512 levels; ignored"), std::string::npos)
      << run.log;
  EXPECT_EQ(nlohmann::json::parse(test::ReadText(save), nullptr, false), nlohmann::json({{"k", 2}}));
}

}  // namespace
}  // namespace qs
