// Paths that name no regular file, given where a player names its files: the level, a streamed
// cell, a script and a replay's level. Each is refused at once with its reason, without reading a
// device without end or waiting on a FIFO for ever, and the game goes on as for a missing level.
#include "bench/Replay.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace qs {
namespace {

namespace fs = std::filesystem;

long PeakResidentKb(const test::PlayerRun& run) {
  long peak = 0;
  for (const test::MemorySample& sample : run.memory) peak = std::max(peak, sample.residentKb);
  return peak;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class HostilePathsRun : public ::testing::Test {
 protected:
  test::TempDir dir;

  void SetUp() override {
    ASSERT_EQ(mkfifo((dir / "pipe.glb").c_str(), 0644), 0);
    test::WriteText(dir / "quit.lua", "after(0.5, function() print('played ' .. 'on') quit() end)\n");
  }

  test::PlayerRun Run(std::vector<std::string> args) {
    test::PlayerRunOptions options;
    args.insert(args.begin(), {"--opengl", "--size", "160", "90", "--timeout", "20"});
    options.args = std::move(args);
    options.env = {{"QS_AUDIO_NULL", "1"}};
    options.workingDir = dir.path();
    options.timeLimitSeconds = 60;
    options.sampleMemory = true;
    return test::RunPlayer(options);
  }

  // A level that streams one cell, at the start, from the path a link in its folder names.
  fs::path StreamingLevel(const std::string& name, const fs::path& cellTarget) {
    fs::create_directories(dir / (name + ".cells"));
    fs::create_symlink(cellTarget, dir / (name + ".cells") / "cell_0_0.glb");
    test::LevelBuilder level;
    level.AddNode({.name = "Ground", .mesh = level.AddMesh({test::CubePrimitive(0.5f)}), .scale = {50, 0.1f, 50}});
    level.SetSceneExtras(R"js({"qs_stream": {"distance": 150, "cell": 64, "cells": [
        {"file": ")js" + name + R"js(.cells/cell_0_0.glb", "min": [0, 0, 0], "max": [64, 64, 10]}]}})js");
    level.AddNode({.name = "Start", .translation = {32, 1, -32}, .extras = R"({"qs_player_start": true})"});
    EXPECT_TRUE(level.Write(dir / (name + ".glb")));
    return dir / (name + ".glb");
  }

  // A replay recorded on the given level path, with no frames.
  fs::path ReplayOf(const std::string& levelPath) {
    const fs::path path = dir / "hostile.qsreplay";
    Replay replay;
    EXPECT_TRUE(replay.Record(path.string()));
    float clock = 0.0f;
    replay.LevelStarted(levelPath, "", clock);
    replay.Stop();
    EXPECT_TRUE(fs::exists(path));
    return path;
  }
};

TEST_F(HostilePathsRun, DevicesFifosAndFoldersAreRefusedAtOnceNamingWhatTheyAre) {
  QS_SKIP_WITHOUT_DISPLAY();
  const std::string quit = (dir / "quit.lua").string();
  const test::PlayerRun missing = Run({"--script", quit, (dir / "absent.glb").string()});
  ASSERT_TRUE(Has(missing.log, "error Could not load level " + (dir / "absent.glb").string())) << missing.log;
  ASSERT_TRUE(Has(missing.log, "lua: played on")) << missing.log;

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string line;  // the refusal, in log.txt
  } cases[] = {
      {"/dev/zero as the level", {"--script", quit, "/dev/zero"}, "error Could not load level /dev/zero: it is a device"},
      {"a FIFO as the level", {"--script", quit, (dir / "pipe.glb").string()},
       "error Could not load level " + (dir / "pipe.glb").string() + ": it is a FIFO"},
      {"a folder as the level", {"--script", quit, dir.path().string()},
       "error Could not load level " + dir.path().string() + ": it is a folder"},
      {"/dev/zero as a script", {"--script", "/dev/zero", "--script", quit, (dir / "absent.glb").string()},
       "warn  Could not read script /dev/zero: it is a device"},
      {"a FIFO as a script", {"--script", (dir / "pipe.glb").string(), "--script", quit, (dir / "absent.glb").string()},
       "warn  Could not read script " + (dir / "pipe.glb").string() + ": it is a FIFO"},
      {"/dev/zero as a streamed cell", {"--script", quit, StreamingLevel("zero", "/dev/zero").string()},
       "warn  World streaming: could not load " + (dir / "zero.cells" / "cell_0_0.glb").string() + ": it is a device"},
      {"a FIFO as a streamed cell", {"--script", quit, StreamingLevel("fifo", dir / "pipe.glb").string()},
       "warn  World streaming: could not load " + (dir / "fifo.cells" / "cell_0_0.glb").string() + ": it is a FIFO"},
      {"/dev/zero as a replay's level", {"--replay", ReplayOf("/dev/zero").string(), "--script", quit},
       "error Could not load level /dev/zero: it is a device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::PlayerRun run = Run(c.args);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, missing.exitCode) << run.standardError;
    EXPECT_TRUE(Has(run.log, c.line)) << run.log;
    EXPECT_TRUE(Has(run.log, "lua: played on")) << "the game goes on\n" << run.log;
    EXPECT_LT(PeakResidentKb(run), 500 * 1024) << "nothing read without end";
    // The refusal comes with the start, not after seconds of reading: no later than the missing
    // level's own line plus 2 s.
    const double refused = test::TimeOfLine(run, c.line);
    EXPECT_GE(refused, 0.0) << run.standardError;
    EXPECT_LT(refused, test::TimeOfLine(missing, "Could not load level") + 2.0) << run.standardError;
  }
}

}  // namespace
}  // namespace qs
