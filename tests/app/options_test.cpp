// The command line: the option table, the mode options, the tool pass and the cook inputs.
#include "app/CommandLine.h"
#include "support/LogCapture.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>

#include <functional>

namespace qs {
namespace {

// Owns the argument strings and the argv array that points into them. The pointers aim at this
// object's own strings, so those strings must not be changed or moved once it is built.
struct Args {
  // The program name goes in front, as in a real argv, so the given arguments start at index 1.
  // The pointers are taken only after that insert, because inserting moves the strings and would
  // leave earlier pointers dangling.
  explicit Args(std::vector<std::string> list) : strings(std::move(list)) {
    strings.insert(strings.begin(), "emberwell_player");
    for (auto& s : strings) pointers.push_back(s.data());
    // The closing null makes argv[argc] null, as main guarantees. argc() counts the strings and so
    // leaves it out.
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(strings.size()); }
  char** argv() { return pointers.data(); }
  std::vector<std::string> strings;
  std::vector<char*> pointers;
};

// One row of the table test: the arguments to parse and a check on the options that result.
struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  std::function<void(const AppOptions&)> check;
};

// This must match the parser's warning word for word, since the tests compare the finished text.
const char* kUnknown = "Unknown argument %s: ignored (the renderer's flags are --vulkan and --opengl)";

// snprintf cuts off whatever does not fit in the buffer, which leaves ample room for the short
// arguments used here.
std::string UnknownText(const std::string& arg) {
  char text[256];
  std::snprintf(text, sizeof text, kUnknown, arg.c_str());
  return text;
}

TEST(OptionPass, EveryRowOfTheTable) {
  // Some rows pin a conversion and not just a stored value. "--ssr 5" is held as 1,
  // "--bench-frames 10" is raised to 30 while 500 passes unchanged, and "abc" reads as 0 frames.
  // The size row checks both numbers at once: 320 * 1000 + 240 = 320240.
  const std::vector<OptionCase> cases = {
      {"screenshot", {"--screenshot", "s.png"}, [](const AppOptions& o) { EXPECT_EQ(o.screenshot_path, "s.png"); }},
      {"frames", {"--frames", "7"}, [](const AppOptions& o) { EXPECT_EQ(o.frames, 7); }},
      {"camera",
       {"--camera", "1", "2.5", "-3", "45", "-10"},
       [](const AppOptions& o) {
         EXPECT_TRUE(o.camera_position_given);
         EXPECT_FLOAT_EQ(o.camera_position[1], 2.5f);
         EXPECT_FLOAT_EQ(o.camera_position[2], -3.0f);
         EXPECT_FLOAT_EQ(o.camera_yaw, 45.0f);
         EXPECT_FLOAT_EQ(o.camera_pitch, -10.0f);
       }},
      {"size", {"--size", "320", "240"}, [](const AppOptions& o) { EXPECT_EQ(o.width * 1000 + o.height, 320240); }},
      {"fullscreen", {"--fullscreen"}, [](const AppOptions& o) { EXPECT_TRUE(o.fullscreen); }},
      {"timeout", {"--timeout", "2.5"}, [](const AppOptions& o) { EXPECT_FLOAT_EQ(o.timeout, 2.5f); }},
      {"plugins append",
       {"--plugin", "a", "--plugin", "b"},
       [](const AppOptions& o) { EXPECT_EQ(o.plugin_dirs, (std::vector<std::string>{"a", "b"})); }},
      {"scripts append",
       {"--script", "t.lua", "--script", "u.lua"},
       [](const AppOptions& o) { EXPECT_EQ(o.scripts, (std::vector<std::string>{"t.lua", "u.lua"})); }},
      {"record", {"--record", "r.bin"}, [](const AppOptions& o) { EXPECT_EQ(o.record_path, "r.bin"); }},
      {"replay", {"--replay", "r.bin"}, [](const AppOptions& o) { EXPECT_EQ(o.replay_path, "r.bin"); }},
      {"host with port", {"--host", "27000"}, [](const AppOptions& o) { EXPECT_EQ(o.host_port, 27000); }},
      {"host then a level",
       {"--host", "level.glb"},
       [](const AppOptions& o) {
         // The port after "--host" is optional. "level.glb" is not a port, so the default 27960
         // stays and the argument is left to be read as the level.
         EXPECT_EQ(o.host_port, 27960);
         EXPECT_EQ(o.level_path, "level.glb");
       }},
      {"join with port",
       {"--join", "10.0.0.5:28000"},
       [](const AppOptions& o) {
         EXPECT_EQ(o.join_address, "10.0.0.5");
         EXPECT_EQ(o.join_port, 28000);
       }},
      {"join without port",
       {"--join", "myhost"},
       [](const AppOptions& o) {
         EXPECT_EQ(o.join_address, "myhost");
         EXPECT_EQ(o.join_port, 27960);
       }},
      {"join splits at the last colon",
       {"--join", "a:b:29000"},
       [](const AppOptions& o) {
         // Only the text after the last colon is the port, so "a:b:29000" gives the address "a:b"
         // and the port 29000.
         EXPECT_EQ(o.join_address, "a:b");
         EXPECT_EQ(o.join_port, 29000);
       }},
      {"an online game id is taken whole",
       {"--join", "online:G1"},
       [](const AppOptions& o) {
         // The "online:" prefix turns the splitting off; otherwise the id "G1" would be read as a
         // port and lost from the address.
         EXPECT_EQ(o.join_address, "online:G1");
         EXPECT_EQ(o.join_port, 27960);
       }},
      {"lobby", {"--lobby", "lobby.example:27970"}, [](const AppOptions& o) { EXPECT_EQ(o.lobby, "lobby.example:27970"); }},
      {"vulkan forbids the fall-back",
       {"--vulkan"},
       [](const AppOptions& o) {
         EXPECT_TRUE(o.use_vulkan);
         EXPECT_FALSE(o.allow_opengl_fallback);
       }},
      {"opengl", {"--opengl"}, [](const AppOptions& o) { EXPECT_FALSE(o.use_vulkan); }},
      {"gl", {"--gl"}, [](const AppOptions& o) { EXPECT_FALSE(o.use_vulkan); }},
      {"vr", {"--vr"}, [](const AppOptions& o) { EXPECT_TRUE(o.vr); }},
      {"vr graphics", {"--vr-graphics", "full"}, [](const AppOptions& o) { EXPECT_EQ(o.vr_graphics, "full"); }},
      {"vr turn", {"--vr-turn", "smooth"}, [](const AppOptions& o) { EXPECT_EQ(o.vr_turn, "smooth"); }},
      {"vr scale", {"--vr-scale", "0.75"}, [](const AppOptions& o) { EXPECT_FLOAT_EQ(o.vr_scale, 0.75f); }},
      {"benchmark", {"--benchmark"}, [](const AppOptions& o) { EXPECT_TRUE(o.benchmark); }},
      {"rtx benchmark then opengl: the later option wins",
       {"--rtx-benchmark", "--opengl"},
       [](const AppOptions& o) {
         // The later "--opengl" decides the renderer, but it does not undo the benchmark flags
         // that the earlier option set.
         EXPECT_FALSE(o.use_vulkan);
         EXPECT_FALSE(o.allow_opengl_fallback);
         EXPECT_TRUE(o.benchmark);
         EXPECT_TRUE(o.rtx_benchmark);
       }},
      {"out", {"--out", "results"}, [](const AppOptions& o) { EXPECT_EQ(o.bench_out, "results"); }},
      {"stage", {"--stage", "lights"}, [](const AppOptions& o) { EXPECT_EQ(o.bench_stage, "lights"); }},
      {"ssr on", {"--ssr", "5"}, [](const AppOptions& o) { EXPECT_EQ(o.ssr, 1); }},
      {"ssr off", {"--ssr", "0"}, [](const AppOptions& o) { EXPECT_EQ(o.ssr, 0); }},
      {"aa", {"--aa", "off"}, [](const AppOptions& o) { EXPECT_EQ(o.aa, "off"); }},
      {"bench frames at least 30", {"--bench-frames", "10"}, [](const AppOptions& o) { EXPECT_EQ(o.bench_frames, 30); }},
      {"bench frames above 30", {"--bench-frames", "500"}, [](const AppOptions& o) { EXPECT_EQ(o.bench_frames, 500); }},
      {"malformed numbers read as 0", {"--frames", "abc"}, [](const AppOptions& o) { EXPECT_EQ(o.frames, 0); }},
      {"a value may start with a dash", {"--screenshot", "-x.png"}, [](const AppOptions& o) { EXPECT_EQ(o.screenshot_path, "-x.png"); }},
      {"the last positional wins",
       {"a.glb", "b.glb"},
       [](const AppOptions& o) { EXPECT_EQ(o.level_path, "b.glb"); }},
      {"finish-update is ignored", {"--finish-update"}, [](const AppOptions& o) { EXPECT_TRUE(o.level_path.empty()); }},
  };
  // Each row gets its own options and log capture, so neither a value nor a warning can carry over
  // from the row before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    AppOptions options;
    Args args(c.args);
    ParseOptions(args.argc(), args.argv(), options);
    c.check(options);
    // This also catches an option that takes too few values, if the leftover one is reported as an
    // unknown argument.
    EXPECT_FALSE(log.Contains("Unknown argument")) << c.name;
  }
}

// An option without all its values is reported by its own name and takes none of the arguments
// behind it. Those are then read as if the option had not been there, which is why a stray value
// can end up as the level path.
TEST(OptionPass, MissingValuesAreUnknownArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string unknown;
    std::string level;
  };
  // "--camera" needs five numbers and gets four, so 1, 2, 3 and 4 are each read as a level and the
  // last one, "4", stays. "--size 5" leaves "5" in the same way. With nothing after the option the
  // level stays empty.
  const std::vector<Case> cases = {
      {{"--size", "5"}, "--size", "5"},
      {{"--screenshot"}, "--screenshot", ""},
      {{"--camera", "1", "2", "3", "4"}, "--camera", "4"},
      {{"--emit-spirv", "out"}, "--emit-spirv", "out"},
      {{"--bogus"}, "--bogus", ""},
      {{"--join"}, "--join", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unknown);
    test::LogCapture log;
    AppOptions options;
    Args args(c.args);
    ParseOptions(args.argc(), args.argv(), options);
    EXPECT_TRUE(log.Has("warn ", UnknownText(c.unknown)));
    EXPECT_EQ(options.level_path, c.level);
  }
  AppOptions options;
  Args args({"--screenshot"});
  ParseOptions(args.argc(), args.argv(), options);
  EXPECT_TRUE(options.screenshot_path.empty()) << "a screenshot option without its path is no screenshot run";
}

// ParseOptions answers whether a mode option was among the arguments. An option's name that is
// used up as the value of another option must not count.
TEST(OptionPass, ModeOptionsOnlyCountAsArgumentsOfTheirOwn) {
  struct Case {
    std::vector<std::string> args;
    bool modeChosen;
  };
  // The size and fullscreen options do not choose a mode, while "--timeout" does. "--script"
  // counts even though its value is missing. In the last row "--benchmark" is the output folder's
  // name, so no mode is chosen.
  const std::vector<Case> cases = {
      {{"level.glb"}, false},
      {{"--size", "320", "240", "--fullscreen"}, false},
      {{"--opengl"}, true},
      {{"--timeout", "3"}, true},
      {{"--join", "host"}, true},
      {{"--script"}, true},
      {{"--record", "--vulkan"}, false},  // "--vulkan" is the value of "--record" here
      {{"--out", "--benchmark"}, false},
  };
  for (const auto& c : cases) {
    AppOptions options;
    Args args(c.args);
    // strings[0] is the program name, so strings[1] is the first argument of the case and labels a
    // failure.
    EXPECT_EQ(ParseOptions(args.argc(), args.argv(), options), c.modeChosen) << args.strings[1];
  }
}

TEST(OptionPass, MonitorSetsTheEnvironment) {
  // Cleared first, so that a value inherited from the shell cannot make the test pass.
  unsetenv("QS_MONITOR");
  AppOptions options;
  Args args({"--monitor", "2"});
  ParseOptions(args.argc(), args.argv(), options);
  ASSERT_NE(getenv("QS_MONITOR"), nullptr);
  EXPECT_STREQ(getenv("QS_MONITOR"), "2");
}

// A level brings in the cell files from the folder next to it that has the level's name and the
// ending ".cells". The result lists the level, then its cells, then the next level given.
TEST(CookInputs, LevelsAndTheirCells) {
  test::TempDir dir;
  test::WriteText(dir / "a.glb", "x");
  // Only the first two names are cells to cook. The others show what is passed over: a ".tmp.glb"
  // file, another file type, and an ending in capitals.
  for (const char* name : {"cell_0_0.glb", "cell_0_1.glb", "x.tmp.glb", "notes.txt", "upper.GLB"})
    test::WriteText(dir / "a.cells" / name, "x");
  std::string level = (dir / "a.glb").string();
  // This file is never created, and its path is still expected in the list: collecting does not
  // drop a level that is absent.
  std::string lone = (dir / "b.glb").string();
  Args args({"--cook", level, lone});
  // The 2 is the index of the first input, after the program name and "--cook".
  std::vector<std::string> inputs = CollectCookInputs(args.argc(), args.argv(), 2);
  // One level, two cells and the lone level make 4. The test stops here on any other count,
  // because the iterators and indexes below rely on it.
  ASSERT_EQ(inputs.size(), 4u);
  EXPECT_EQ(inputs[0], level);
  // The cells are sorted before they are compared, so the test demands their place between the two
  // levels but no order among themselves.
  std::vector<std::string> cells(inputs.begin() + 1, inputs.begin() + 3);
  std::sort(cells.begin(), cells.end());
  EXPECT_EQ(cells[0], (dir / "a.cells" / "cell_0_0.glb").string());
  EXPECT_EQ(cells[1], (dir / "a.cells" / "cell_0_1.glb").string());
  EXPECT_EQ(inputs[3], lone) << "a level without a cells folder is cooked alone";
}

// -1 tells the caller to go on and start the game, which keeps it apart from the results 0 and 1
// of a tool that ran. "--emit-spirv" with a single value is not a complete tool command and so
// does not count as one.
TEST(ToolPass, NoToolCommandMeansAGameRun) {
  Args args({"--opengl", "--emit-spirv", "only-one"});
  EXPECT_EQ(RunToolPass(args.argc(), args.argv()), -1);
  Args none({"level.glb"});
  EXPECT_EQ(RunToolPass(none.argc(), none.argv()), -1);
}

// An empty list of inputs is a finished tool run with result 0, not -1, so no game starts after
// it.
TEST(ToolPass, CookWithNothingToCookSucceeds) {
  Args args({"--opengl", "--cook"});
  EXPECT_EQ(RunToolPass(args.argc(), args.argv()), 0);
}

// After "--cook" even "--vr" is taken as a path. The first failure must not end the run, and the
// result is 1 however many inputs fail.
TEST(ToolPass, EveryArgumentAfterCookIsALevelAndEachFailureIsLogged) {
  test::LogCapture log;
  Args args({"--cook", "missing.glb", "--vr"});
  EXPECT_EQ(RunToolPass(args.argc(), args.argv()), 1);
  int failures = 0;
  for (const auto& line : log.Lines())
    if (line.level == "error" && line.text.rfind("Cooking failed: ", 0) == 0) ++failures;
  EXPECT_EQ(failures, 2) << "both paths are tried, and both fail";
}

}  // namespace
}  // namespace qs
