// Level scripts held to their limits: a call that runs too long is stopped and fails its script,
// the run's end stops whatever still runs, a script past the memory cap fails and its memory comes
// back, and the limits a person sets through the environment.
#include "plugin_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Prints every frame, so the lines show which frames went on.
const char* const kBeat = "local n = 0 function on_update() n = n + 1 print('beat ' .. n) end";

class ScriptLimitsTest : public PluginScriptTest {
 protected:
  ScriptLimitsTest() { scripts.SetLimits({.seconds = 0.2, .bytes = 64u * 1024u * 1024u}); }

  // Ends the last case's level before the next one starts.
  void NextCase() {
    scripts.Stop();
    log.Clear();
    context.script_files.clear();
  }

  int Beats() const {
    int beats = 0;
    for (const std::string& line : Printed()) beats += line.rfind("beat ", 0) == 0;
    return beats;
  }
};

TEST_F(ScriptLimitsTest, ACallThatRunsTooLongIsStoppedAndTheGameGoesOn) {
  WriteText(dir / "level" / "scripts" / "spin.lua", "while true do end");
  const struct {
    const char* name;
    const char* lua;
    std::string error;  // how the stop is reported
  } cases[] = {
      {"top level", "while true do end", "Script loop.lua: main chunk ran for more than 0.2 s; stopped"},
      {"a module's top level", "require('spin')",  // require passes the module's error on
       "Script loop.lua: lua: error: main chunk ran for more than 0.2 s; stopped"},
      {"on_start", "function on_start() while true do end end",
       "Script loop.lua: on_start ran for more than 0.2 s; stopped"},
      {"on_update", "function on_update() while true do end end",
       "Script loop.lua: on_update ran for more than 0.2 s; stopped"},
      {"a timer", "after(0, function() while true do end end)",
       "Script after(): the timer ran for more than 0.2 s; stopped"},
      {"an event", "function on_shout() while true do end end",
       "Script loop.lua: on_shout ran for more than 0.2 s; stopped"},
      {"pcall around the loop", "function on_update() while true do pcall(function() while true do end end) end end",
       "Script loop.lua: on_update ran for more than 0.2 s; stopped"},
      {"a coroutine", "function on_update() while true do coroutine.resume(coroutine.create(function() while true do end end)) end end",
       "Script loop.lua: on_update ran for more than 0.2 s; stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase();
    AddFile("loop.lua", c.lua);
    AddFile("beat.lua", kBeat);
    scripts.Start(context);
    scripts.Broadcast("on_shout", nlohmann::json::array());
    Frames(3);

    const Lines errors = Errors();
    ASSERT_EQ(errors.size(), 1u) << "reported once, and silent after";
    EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
    EXPECT_EQ(Beats(), 3) << "the other script runs in every frame, the one of the stop included";
  }
}

TEST_F(ScriptLimitsTest, ZeroSwitchesTheTimeLimitOff) {
  // Half a second of the processor's time, so at least as much wall time on a busy machine.
  const char* busy = "local t = os.clock() while os.clock() - t < 0.5 do end print('done')";
  for (double seconds : {0.2, 0.0}) {
    SCOPED_TRACE(seconds);
    NextCase();
    scripts.SetLimits({.seconds = seconds, .bytes = 64u * 1024u * 1024u});
    AddFile("busy.lua", busy);
    scripts.Start(context);
    EXPECT_EQ(Printed(), seconds > 0.0 ? Lines{} : Lines{"done"});
    EXPECT_EQ(Errors().size(), seconds > 0.0 ? 1u : 0u);
  }
}

TEST_F(ScriptLimitsTest, TheRunsEndStopsAScriptStillRunningWithoutCallingItAnError) {
  scripts.SetLimits({.seconds = 0.0, .bytes = 64u * 1024u * 1024u});
  AddFile("beat.lua", kBeat);
  AddFile("hang.lua", "local n = 0 function on_update() n = n + 1 if n == 2 then while true do end end end");
  scripts.SetRunEnd(Clock::now() + std::chrono::milliseconds(300));
  scripts.Start(context);
  Frames(2);  // returns only because the end stops the loop

  EXPECT_EQ(Beats(), 2);
  EXPECT_TRUE(Errors().empty()) << ::testing::PrintToString(Errors());
  EXPECT_TRUE(log.Has("warn ", "Scripts stopped: the run's time ran out in hang.lua"));
}

TEST_F(ScriptLimitsTest, AScriptPastTheMemoryCapFailsAndItsMemoryComesBack) {
  // The beat prints the state's size in MiB, so the lines show it grow and fall back.
  const char* weigh = "function on_update() print(string.format('MiB %d', collectgarbage('count') // 1024)) end";
  const struct {
    const char* name;
    const char* lua;
    int grown;  // MiB the other script sees at least before the failure
  } cases[] = {
      {"growing in on_update", "local t = {} function on_update() for i = 1, 200000 do t[#t + 1] = {i} end end", 32},
      {"growing at the top level", "t = {} while true do t[#t + 1] = {} end", 0},
      {"growing a string", "local s = 'x' function on_update() s = s .. s end", 32},
  };
  scripts.SetLimits({.seconds = 60.0, .bytes = 64u * 1024u * 1024u});  // filling 64 MiB takes a while
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase();
    AddFile("grow.lua", c.lua);
    AddFile("weigh.lua", weigh);
    scripts.Start(context);
    Frames(40);

    EXPECT_EQ(Errors(), Lines{"Script grow.lua: not enough memory"});
    std::vector<int> sizes;
    for (const std::string& line : Printed()) sizes.push_back(std::atoi(line.c_str() + 4));
    ASSERT_EQ(sizes.size(), 40u) << "the other script runs in every frame";
    EXPECT_GE(*std::max_element(sizes.begin(), sizes.end()), c.grown) << ::testing::PrintToString(sizes);
    EXPECT_LE(sizes.back(), 2) << "the failed script's memory came back";
  }
}

TEST(ScriptLimitsFromEnvironment, ReadsSecondsAndMiBAndKeepsTheDefaultForAnythingElse) {
  const struct {
    const char* time;    // QS_SCRIPT_TIME_LIMIT, null: unset
    const char* memory;  // QS_SCRIPT_MEMORY_LIMIT, null: unset
    double seconds;
    size_t mib;
    int warnings;
  } cases[] = {
      {nullptr, nullptr, 5.0, 512, 0}, {"2.5", "64", 2.5, 64, 0}, {"0", "1024", 0.0, 1024, 0},
      {"soon", "lots", 5.0, 512, 2},   {"-1", "0", 5.0, 512, 2},  {"", "-8", 5.0, 512, 2},
      {"inf", "1e300", 5.0, 512, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.time ? c.time : "unset") + " / " + (c.memory ? c.memory : "unset"));
    LogCapture log;
    if (c.time) setenv("QS_SCRIPT_TIME_LIMIT", c.time, 1); else unsetenv("QS_SCRIPT_TIME_LIMIT");
    if (c.memory) setenv("QS_SCRIPT_MEMORY_LIMIT", c.memory, 1); else unsetenv("QS_SCRIPT_MEMORY_LIMIT");
    const ScriptLimits limits = ScriptLimitsFromEnvironment();
    unsetenv("QS_SCRIPT_TIME_LIMIT");
    unsetenv("QS_SCRIPT_MEMORY_LIMIT");
    EXPECT_EQ(limits.seconds, c.seconds);
    EXPECT_EQ(limits.bytes, c.mib * 1024u * 1024u);
    int warnings = 0;
    for (const LogCapture::Line& line : log.Lines()) warnings += line.level == "warn " && line.text.rfind("QS_SCRIPT_", 0) == 0;
    EXPECT_EQ(warnings, c.warnings);
  }
}

}  // namespace
}  // namespace qs::test
