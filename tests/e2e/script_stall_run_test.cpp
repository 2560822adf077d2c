// Runs of the real player with scripts that would crash, hang or stall it: loops the time limit
// has to reach inside finalizers, error handlers and single library calls, host writes that run a
// script's metamethod every frame, finalizers at the level's end, references taken at the memory
// cap, and save data that shares or holds itself. Each run ends by itself and the frames go on.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/ScriptLog.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

namespace qs {
namespace {

namespace fs = std::filesystem;

// Limits small enough that every loop and fill ends within a few frames.
test::PlayerRunOptions SmallRun(const std::vector<std::string>& args) {
  test::PlayerRunOptions run = test::SmallScriptRun(args);
  run.env["QS_SCRIPT_TIME_LIMIT"] = "1";
  run.env["QS_SCRIPT_MEMORY_LIMIT"] = "64";
  run.timeLimitSeconds = 60;
  return run;
}

// The frames per second the "beat" lines show between two moments of the run: from the median gap
// between beats, so another process starting on a shared machine does not stand for the game.
double FrameRate(const test::PlayerRun& run, double from, double to) {
  double previous = -1.0;
  int previousFrame = 0;
  std::vector<double> rates;
  for (const test::TimedLine& line : run.errorLines) {
    const size_t at = line.text.find("lua: beat ");
    if (at == std::string::npos || line.seconds < from || line.seconds > to) continue;
    const int frame = std::atoi(line.text.c_str() + at + 10);
    if (previous >= 0.0 && line.seconds > previous) rates.push_back((frame - previousFrame) / (line.seconds - previous));
    previous = line.seconds;
    previousFrame = frame;
  }
  if (rates.empty()) return 0.0;
  std::nth_element(rates.begin(), rates.begin() + rates.size() / 2, rates.end());
  return rates[rates.size() / 2];
}

// Beats every third frame; marks frame 24, where the other script makes its trouble, and ends the
// run five seconds later.
constexpr const char* kBeat =
    "local n, start = 0, nil\n"
    "function on_update()\n"
    "  n = n + 1\n"
    "  if n % 3 == 0 then print('beat ' .. n) end\n"
    "  if n == 24 then start = os.time() end\n"
    "  if start and os.time() >= start + 5 then quit() end\n"
    "end\n";

TEST(ScriptStallRun, EveryLoopIsStoppedOnceAndTheFramesComeBack) {
  const struct {
    const char* name;
    const char* trouble;  // run once, at frame 24
    const char* error;    // the one script error it leaves (its start), or null for none
    const char* printed;  // the start of a line it prints after, or null
  } rows[] = {
      {"a finalizer looping in the collector",
       "setmetatable({}, {__gc = function() while true do end end}) collectgarbage()",
       "Script trouble.lua: on_update ran for more than 1 s; stopped", nullptr},
      {"an error handler looping", "xpcall(error, function() while true do end end)",
       "Script trouble.lua: on_update ran for more than 1 s; stopped", nullptr},
      {"string.find backtracking", "string.find(('a'):rep(40), ('a*'):rep(20) .. 'b')",
       "Script trouble.lua: trouble.lua:3: on_update ran for more than 1 s; stopped", nullptr},
      {"gsub backtracking", "(('a'):rep(20000)):gsub('.-.-.-b', '')",
       "Script trouble.lua: trouble.lua:3: on_update ran for more than 1 s; stopped", nullptr},
      {"string.rep of nothing", "print('rep', #string.rep('', math.maxinteger))", nullptr, "rep  0"},
      {"the shared time table's writes looping",
       "_G.time = setmetatable({}, {__newindex = function() while true do end end})",
       "Script time: time ran for more than 1 s; stopped", nullptr},
      {"after at the memory cap",
       "local t, ok, err = {}, nil, nil\n"
       "pcall(function() while true do t[#t + 1] = {} end end)\n"
       "ok, err = pcall(after, 1, print)\n"
       "t = nil collectgarbage() print('after at the cap', ok == true or err)",
       nullptr, "after at the cap  "},
      // The memory or the time limit, whichever a busy machine reaches first, never an abort.
      {"after until the memory runs out", "for i = 1, 1e9 do after(1e6, print) end", "Script trouble.lua: ", nullptr},
  };
  test::TempDir dir;
  test::WriteText(dir / "beat.lua", kBeat);
  std::vector<std::future<test::PlayerRun>> runs;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const fs::path folder = dir / std::to_string(i);
    test::WriteText(folder / "trouble.lua", std::string("local n = 0\nfunction on_update() n = n + 1\n"
                                                        "  if n == 24 then print('trouble'); ") +
                                                rows[i].trouble + " end\nend\n");
    const test::PlayerRunOptions options = SmallRun(
        {"--script", (folder / "trouble.lua").string(), "--script", (dir / "beat.lua").string(), "--timeout", "15"});
    // One at a time: the frame rates compared are the player's own, not its neighbours'.
    runs.push_back(std::async(std::launch::deferred, [options] { return test::RunPlayer(options); }));
  }
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.name);
    const test::PlayerRun run = runs[i].get();
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_EQ(run.log.find("Timed out after"), std::string::npos) << "the run ended by itself\n" << run.log;
    const std::vector<std::string> lines = test::ScriptLines(run.log);
    EXPECT_EQ(test::CountStarting(lines, "Script "), row.error ? 1 : 0) << run.log;
    if (row.error) EXPECT_EQ(test::CountStarting(lines, row.error), 1) << run.log;
    if (row.printed) {
      const std::vector<std::string> printed = test::PrintedLines(run.log);
      EXPECT_TRUE(std::any_of(printed.begin(), printed.end(),
                              [&](const std::string& p) { return p.rfind(row.printed, 0) == 0; }))
          << run.log;
    }

    const double trouble = test::TimeOfLine(run, "lua: trouble");
    ASSERT_GT(trouble, 0.0) << run.log;
    const double stopped = row.error ? test::TimeOfLine(run, std::string("error Script ")) : trouble;
    ASSERT_GE(stopped, trouble) << run.log;
    const double before = FrameRate(run, test::TimeOfLine(run, "lua: beat 6"), trouble);
    const double after = FrameRate(run, stopped + 0.5, run.seconds);
    EXPECT_GT(before, 0.0) << run.log;
    // A stall that came back each frame would cost the whole time limit a frame (under 1 fps); half
    // the rate before leaves room for a machine busy with other runs.
    EXPECT_GE(after, 0.5 * before) << "frames per second before " << before << ", after " << after;
  }
}

TEST(ScriptStallRun, FinalizersRunAtEveryLevelEndWithoutCrashOrHang) {
  test::TempDir dir;
  test::LevelBuilder level;
  const int cube = level.AddMesh({test::CubePrimitive()});
  level.AddNode({.name = "Floor", .mesh = cube});
  ASSERT_TRUE(level.Write(dir / "a.glb"));
  ASSERT_TRUE(level.Write(dir / "b.glb"));
  const std::string other = (dir / "b.glb").string();
  const struct {
    const char* name;
    std::string end;       // how the first level ends
    const char* finalizer;
    int levels;            // level starts the run shows
    const char* logged;    // the one error line, or null
  } rows[] = {
      {"quit", "quit()", "print('finalized')", 1, nullptr},
      {"restart", "restart()", "print('finalized')", 2, nullptr},
      {"load_level", "load_level('" + other + "')", "print('finalized')", 2, nullptr},
      {"quit with a looping finalizer", "quit()", "print('finalized') while true do end", 1,
       "Script __gc: __gc ran for more than 1 s; stopped"},
  };
  std::vector<std::future<test::PlayerRun>> runs;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const fs::path folder = dir / std::to_string(i);
    // The save file counts the levels, so the second one quits.
    test::WriteText(folder / "end.lua", std::string("KEEP = setmetatable({}, {__gc = function() ") +
                                            rows[i].finalizer + " end})\n"
                                            "local n = load('n', 0)\n"
                                            "function on_update() save('n', n + 1) if n == 0 then " +
                                            rows[i].end + " else quit() end end\n");
    test::PlayerRunOptions options =
        SmallRun({"--script", (folder / "end.lua").string(), "--timeout", "15", (dir / "a.glb").string()});
    runs.push_back(std::async(std::launch::async, [options] { return test::RunPlayer(options); }));
  }
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.name);
    const test::PlayerRun run = runs[i].get();
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_EQ(run.log.find("Timed out after"), std::string::npos) << run.log;
    const std::vector<std::string> printed = test::PrintedLines(run.log);
    EXPECT_EQ(std::count(printed.begin(), printed.end(), "finalized"), row.levels)
        << "each level's end runs the finalizer once\n" << run.log;
    const std::vector<std::string> lines = test::ScriptLines(run.log);
    EXPECT_EQ(test::CountStarting(lines, "Script "), row.logged ? 1 : 0) << run.log;
    if (row.logged) EXPECT_EQ(test::CountStarting(lines, row.logged), 1) << run.log;
  }
}

TEST(ScriptStallRun, SharedAndSelfHoldingSavesAreRefusedAtOnceAndTheFileKept) {
  test::TempDir dir;
  test::TempDir user;
  // A tree whose levels hold the one below twice, and doubly linked lists of three and eight.
  test::WriteText(dir / "t.lua",
                  "save('keep', 5)\n"
                  "local tree = {('x'):rep(100 * 1024)}\n"
                  "for i = 1, 20 do tree = {tree, tree} end\n"
                  "local function list(count)\n"
                  "  local nodes = {}\n"
                  "  for i = 1, count do nodes[i] = {i = i} end\n"
                  "  for i = 1, count do nodes[i].next = nodes[i + 1] nodes[i].prev = nodes[i - 1] end\n"
                  "  return nodes[1]\n"
                  "end\n"
                  "local values = {tree = tree, three = list(3), eight = list(8)}\n"
                  "local n = 0\n"
                  "function on_update() n = n + 1\n"
                  "  if n == 20 then print('saving') end\n"
                  "  if n == 21 then for _, name in ipairs({'tree', 'three', 'eight'}) do\n"
                  "    print(name, select(2, pcall(save, name, values[name])))\n"
                  "  end print('saved') end\n"
                  "  if n == 40 then print('load', load('keep'), load('tree', 'none')) end\n"
                  "  if n == 60 then print('done') quit() end\n"
                  "end\n");
  test::PlayerRunOptions options = SmallRun({"--script", (dir / "t.lua").string(), "--timeout", "30"});
  options.userDir = user.path();
  options.sampleMemory = true;
  const test::PlayerRun run = test::RunPlayer(options);

  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  const std::vector<std::string> printed = test::PrintedLines(run.log);
  const std::string tooLarge = "value too large to save (more than 4 MiB as JSON)";
  const std::string cycle = "value can't be saved: a table holds itself";
  for (const std::string& line : {"tree  " + tooLarge, "three  " + cycle, "eight  " + cycle, std::string("load  5  none")}) {
    EXPECT_NE(std::find(printed.begin(), printed.end(), line), printed.end()) << line << "\n" << run.log;
  }
  const double saving = test::TimeOfLine(run, "lua: saving");
  const double saved = test::TimeOfLine(run, "lua: saved");
  ASSERT_GT(saving, 0.0) << run.log;
  ASSERT_GT(saved, saving) << run.log;
  EXPECT_LT(saved - saving, 1.0 + 0.5) << "three refusals, within a frame or two of each other";
  EXPECT_EQ(nlohmann::json::parse(test::ReadText(user / "Emberwell Tests" / "save.json"), nullptr, false),
            nlohmann::json({{"keep", 5}}))
      << "nothing refused was written";

  long before = 0, after = 0;
  const double done = test::TimeOfLine(run, "lua: done");
  for (const test::MemorySample& sample : run.memory) {
    if (sample.seconds <= saving) before = sample.residentKb;
    if (sample.seconds <= done) after = sample.residentKb;
  }
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 50 * 1024) << "resident before the saves " << before << " KiB, after " << after;
}

}  // namespace
}  // namespace qs
