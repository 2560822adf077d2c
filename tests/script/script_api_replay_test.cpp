// The `replay` table over a real replay: recordings only inside the user folder with the level
// reload they ask for, notes through tostring, playback seeds, and the status with its history.
#include <filesystem>

#include "bench/Replay.h"
#include "script_tables_fixture.h"
#include "support/PlayerRunner.h"

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// Points the user folder at a temporary directory, so recordings land below it in a folder named
// after the title. The test and the script table share one Replay, which lets a test drive level
// starts from C++ and check what the script did to it. Run clears the log first, so Printed()
// holds the latest script's lines only.
class ScriptReplayTest : public ScriptTablesTest {
 protected:
  ScriptReplayTest() {
    setenv("QS_USER_DIR", user.path().c_str(), 1);
    context.title = "Replay Tests";
    context.replay = &replay;
  }
  void Run(const std::string& text) {
    context.script_files.clear();
    log.Clear();
    AddFile("t.lua", text);
    scripts.Start(context);
  }
  // A level start and one frame the way the application runs them.
  void StartLevelAndFrame(const std::string& level) {
    float clock = 0.0f;
    // The replay is told of the level before it gets a frame, and the seed it returns becomes the
    // level's seed.
    context.level.level_seed = replay.LevelStarted(level, "{}", clock);
    float dt = 1.0f / 60.0f;
    replay.FrameInput(window, input, dt);
  }
  fs::path Folder() const { return user.path() / "Replay Tests"; }
  TempDir user;
  Replay replay;
};

TEST_F(ScriptReplayTest, RecordWritesOnlyInsideTheUserFolder) {
  // A path is refused when it is empty, absolute, starts with a drive or a backslash, or has '..'
  // as a whole component between either kind of slash. Dots inside a longer name are fine, which
  // is why '..rec/a..b.rec' is taken.
  struct Case {
    std::string path;
    bool taken;
  } cases[] = {
      {"run.rec", true},
      {"runs/first.rec", true},
      {"..rec/a..b.rec", true},
      {(user.path() / "abs.rec").string(), false},
      {"C:\\games\\x.rec", false},
      {"\\share\\x.rec", false},
      {"../up.rec", false},
      {"runs/../../up.rec", false},
      {"runs\\..\\up.rec", false},
      {"..", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // A taken row leaves this flag set, so without the reset the refused rows after it would fail.
    context.level.restart_requested = false;
    // Lua's long brackets take backslashes literally, so the Windows-style paths reach
    // replay.record unchanged.
    Run("print(replay.record([[" + c.path + "]]))");
    EXPECT_EQ(Printed(), (Lines{c.taken ? "true" : "false"})) << c.path;
    EXPECT_EQ(context.level.restart_requested, c.taken) << c.path << ": only a recording reloads the level";
    EXPECT_EQ(log.Contains("replay.record writes only inside the user folder"), !c.taken) << c.path;
    if (c.taken) EXPECT_EQ(replay.Path(), (Folder() / c.path).string());
    replay.Stop();
  }
  EXPECT_FALSE(fs::exists(user.path() / "abs.rec"));
  EXPECT_FALSE(fs::exists(user.path() / "up.rec"));
  EXPECT_TRUE(Errors().empty());
}

TEST_F(ScriptReplayTest, ARecordingReloadsTheLevelFileAndItsNotesPlayBack) {
  // Gives the replay a level file to go back to. With one known, record asks for it through
  // next_level; the test above starts no level and gets restart_requested instead.
  StartLevelAndFrame("/levels/yard.glb");
  Run("print(replay.record('take.rec'), replay.recording(), replay.status().mode)");
  EXPECT_EQ(Printed(), (Lines{"true  false  recording"})) << "recording waits for the level start";
  EXPECT_EQ(context.level.next_level, "/levels/yard.glb");
  EXPECT_FALSE(context.level.restart_requested);

  // This second level start is what begins the recording, so the notes below fall into its first
  // and only frame.
  StartLevelAndFrame("/levels/yard.glb");
  Run(R"(
replay.note("n", 42)
replay.note("t", setmetatable({}, {__tostring = function() return "meta" end}))
replay.note("bad", setmetatable({}, {__tostring = function() error("no") end}))
print(replay.recording(), replay.playing())
replay.stop()
print(replay.status().mode)
)");
  EXPECT_EQ(Printed(), (Lines{"true  false", "off"}));
  ASSERT_TRUE(fs::exists(Folder() / "take.rec"));
  ASSERT_EQ(replay.Levels().size(), 1u);
  ASSERT_EQ(replay.Levels()[0].frames.size(), 1u);
  using Note = std::pair<std::string, std::string>;
  // A value whose __tostring raises an error is noted as '?', and the script carries on with its
  // next line.
  EXPECT_EQ(replay.Levels()[0].frames[0].notes, (std::vector<Note>{{"n", "42"}, {"t", "meta"}, {"bad", "?"}}));

  // Cleared so that the path checked below can only come from play, not from the earlier record
  // call.
  context.level.next_level.clear();
  const std::string file = (Folder() / "take.rec").string();
  Run("print(replay.play([[" + file + "]], {seed = 7.5}), replay.playing())");
  EXPECT_EQ(Printed(), (Lines{"true  false"}));
  EXPECT_EQ(context.level.next_level, "/levels/yard.glb") << "the replay's level";
  // -1 stands for no seed here; the script reads it as nil in the status below.
  EXPECT_EQ(replay.Status().seed, -1) << "7.5 is not an integer";
  StartLevelAndFrame("/levels/yard.glb");
  Run(R"(
replay.note("n", 42) replay.note("t", "other")
local s = replay.status()
print(replay.playing(), s.mode, s.notes_checked, s.note_mismatches, s.first_mismatch, s.seed, s.previous, s.runs)
print(s.frame, s.frames, s.total_frames, s.levels, s.finished, s.desync_frame, s.level_seed == math.tointeger(s.level_seed))
)");
  // Two of the three recorded notes are compared: n matches, t was 'meta' and is now 'other',
  // which makes one mismatch and the first_mismatch text. There is no previous run yet, so that
  // field is nil.
  EXPECT_EQ(Printed(), (Lines{"true  playing  2  1  t: meta / other  nil  nil  1", "1  1  1  1  false  nil  true"}));

  // Playing the same file again moves the finished run's figures into status().previous, with its
  // run count of 1 and the same path.
  Run("print(replay.play([[" + file + "]], {seed = 7})) local s = replay.status() print(s.seed, s.previous.runs, s.previous.path == s.path)");
  EXPECT_EQ(Printed(), (Lines{"true", "7  1  true"}));
  Run("print(replay.play('missing.rec'), replay.play([[" + file + "]], 5))");
  EXPECT_EQ(Printed(), (Lines{"false  true"})) << "a seed outside a table counts as none";
}

TEST_F(ScriptTablesTest, ReplayWithoutAReplayIsNeutral) {
  // next() raises an error on anything but a table, so the final nil shows that status() returns
  // an empty table rather than nil.
  Run(R"(
print(replay.record("a.rec"), replay.play("a.rec"), replay.recording(), replay.playing(), next(replay.status()))
replay.stop() replay.note("k", 1)
)");
  EXPECT_EQ(Printed(), (Lines{"false  false  false  false  nil"}));
  EXPECT_FALSE(context.level.restart_requested);
  EXPECT_TRUE(context.level.next_level.empty());
}

}  // namespace
}  // namespace qs::test
