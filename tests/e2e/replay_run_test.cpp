// Player runs of the input replay on a level that keeps moving by itself (a stack of boxes that
// topples, a ball rolling down a ramp): a recorded run plays back frame for frame with the same
// world hash on every frame; a recording with one time step changed departs at that frame, once;
// files that can't be played, and a recording that can't be written, leave the game playing.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

namespace qs {
namespace {

// Starts the player on a level written at run time and judges each run by its exit code and by
// lines in its log. A recording is made first; its frame count then goes into the lines expected
// of the playback runs. The spoiled files are that same recording with single floats overwritten
// at offsets found by walking the bytes, so the offset helpers must agree with the layout the
// player writes. Where a file is refused, a level on the command line gives the game something to
// play, and a script's printed line proves that it did.
void BuildLevel(const std::filesystem::path& path) {
  test::LevelBuilder level;
  const int cube = level.AddMesh({test::CubePrimitive()});
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.5f, 0}, .scale = {40, 1, 40},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  // Each box hangs further out over the one below: the stack falls over.
  for (int i = 0; i < 5; ++i)
    level.AddNode({.name = "Box" + std::to_string(i), .mesh = cube, .translation = {0.3f * i, 0.5f + 1.0f * i, -6},
                   .extras = R"({"qs_body": "dynamic", "qs_shape": "box", "qs_mass": 2})"});
  // A positive turn about Z lifts the ramp's +x end, so the ball set down at x 8 rolls towards
  // smaller x. The first test relies on this when it wants x below 7.
  level.AddNode({.name = "Ramp", .mesh = cube, .translation = {6, 1.0f, -6},
                 .rotation = glm::angleAxis(glm::radians(20.0f), glm::vec3(0, 0, 1)), .scale = {6, 0.3f, 2},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  // At x 8 the ramp's middle line is at 1.0 + 2 * tan(20°), about 1.73, so the ball starts clear
  // of the surface and drops a little before it rolls.
  level.AddNode({.name = "Ball", .mesh = cube, .translation = {8, 2.6f, -6}, .scale = {0.5f, 0.5f, 0.5f},
                 .extras = R"({"qs_body": "dynamic", "qs_shape": "sphere", "qs_mass": 1})"});
  level.AddNode({.name = "Start", .translation = {0, 0.1f, 4}, .extras = R"({"qs_player_start": true})"});
  // ASSERT needs a function that returns void, and a failure leaves only this function: it is
  // recorded, but the calling test goes on.
  ASSERT_TRUE(level.Write(path));
}

// The caller's arguments go after the fixed ones, so a level path given last stays the last
// argument of the command line.
test::PlayerRun Player(const test::TempDir& dir, std::vector<std::string> args) {
  test::PlayerRunOptions run;
  // The scripts quit after 3.2 s at the latest, so the time-out only matters when a script never
  // gets that far.
  run.args = {"--opengl", "--size", "160", "120", "--timeout", "120"};
  run.args.insert(run.args.end(), args.begin(), args.end());
  run.env["QS_AUDIO_NULL"] = "1";
  return test::RunPlayer(run);
}

// Gives -1 when the log has no such line, which fails the callers' lower bounds of 10 and 20
// frames.
int FramesWritten(const std::string& log, const std::string& path) {
  std::smatch m;
  // The path goes into a pattern, so its special characters get a backslash first: "r.qsreplay"
  // becomes "r\.qsreplay", where a bare dot would match any character.
  const std::regex written("Replay: wrote " + std::regex_replace(path, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                           R"( \((\d+) frames\))");
  return std::regex_search(log, m, written) ? std::stoi(m[1]) : -1;
}

// Searches on from one character past each hit, so overlapping hits count too: "aa" is found twice
// in "aaa".
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Where the time step of the recording's frame (0-based) in its first level lies, walking the file by
// its layout; the level's clock lies at ClockAt.
constexpr size_t kLevelStart = 20;
size_t ClockAt(const std::string& bytes) {
  // Copies the bytes out because strings of any length come before these fields, so an offset need
  // not be a multiple of 4.
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  // Past the 8 letters of QSREPLAY and the 12 header bytes after them.
  size_t at = kLevelStart;
  // A string is stored as a 4-byte length and then its bytes: a path of 9 characters moves the
  // offset from 20 to 33.
  at += 4 + u32(at);  // path
  at += 4 + u32(at);  // game data
  return at + 4;      // past the seed
}
// Frames differ in size, so the way to one leads through all those before it. The offset returned
// is the start of the frame, as the time step is its first field.
size_t TimeStepAt(const std::string& bytes, int frame) {
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  // The clock is a 4-byte float, and the level's frame count follows it.
  size_t at = ClockAt(bytes) + 4;
  // The index counts from 0, so frame 9 needs a count of at least 10. EXPECT doesn't stop the
  // walk.
  EXPECT_GT(u32(at), static_cast<uint32_t>(frame));
  at += 4;
  for (int f = 0; f < frame; ++f) {
    // The fixed part of a frame, time step included. A frame without UI events and notes takes 134
    // + 4 + 8 + 4 = 150 bytes, so three of those put frame 3 at 450 bytes past frame 0.
    at += 134;
    at += 4 + u32(at);  // UI events
    at += 8;
    const uint32_t notes = u32(at);
    at += 4;
    // Each note is two strings, each with its own length in front, hence twice the count.
    for (uint32_t n = 0; n < 2 * notes; ++n) at += 4 + u32(at);
  }
  return at;
}

float FloatAt(const std::string& bytes, size_t at) {
  float v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}
// Overwrites in place and keeps the length, so offsets stay right when several steps are changed
// one after the other.
void PutFloat(std::string& bytes, size_t at, float v) { std::memcpy(bytes.data() + at, &v, 4); }

// Adds 0.01 s to the time step of the recording's frame (0-based) in its first level.
void ChangeTimeStep(const std::filesystem::path& path, int frame) {
  std::string bytes = test::ReadText(path);
  const size_t at = TimeStepAt(bytes, frame);
  // A step of 0.016 becomes 0.026; everything else in the file stays as recorded.
  PutFloat(bytes, at, FloatAt(bytes, at) + 0.01f);
  test::WriteText(path, bytes);
}

// Three runs share one file: the first writes it, the second plays it untouched, the third plays
// it with one step changed. The scripts' timers end each run.
TEST(ReplayRun, ARecordedRunPlaysBackWithTheSameWorldOnEveryFrameAndAChangedStepDepartsThere) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::DisplayHold display;
  test::TempDir dir;
  const std::filesystem::path level = dir / "level.glb";
  BuildLevel(level);
  // Script space is Z-up: heights are z there.
  test::WriteText(dir / "record.lua", R"(after(2.4, function()
  print(string.format('top box at %.3f, ball at x %.3f', find('Box4').position.z, find('Ball').position.x))
end)
after(2.5, quit)
)");
  // Playback outlasts the recording, so it plays to the end.
  test::WriteText(dir / "play.lua", "after(3.2, quit)\n");
  const std::string replay = (dir / "r.qsreplay").string();

  const test::PlayerRun recorded =
      Player(dir, {"--record", replay, "--script", (dir / "record.lua").string(), level.string()});
  EXPECT_EQ(recorded.exitCode, 0) << recorded.standardError;
  EXPECT_NE(recorded.log.find("Replay: recording to " + replay + " from the next level start"), std::string::npos)
      << recorded.log;
  std::smatch moved;
  // The pattern takes digits, dots and minus signs only, so a position printed as nan or inf fails
  // here.
  ASSERT_TRUE(std::regex_search(recorded.log, moved, std::regex(R"(top box at ([-0-9.]+), ball at x ([-0-9.]+))")))
      << recorded.log;
  EXPECT_LT(std::stof(moved[1]), 3.5f) << "the stack fell (its top box began at 4.5 m)";
  EXPECT_LT(std::stof(moved[2]), 7.0f) << "the ball rolled down the ramp (from x 8)";
  const int frames = FramesWritten(recorded.log, replay);
  // Must stop the test: the count is part of the lines expected below, and a missing log line
  // would put -1 into them.
  ASSERT_GT(frames, 20) << recorded.log;
  const std::string n = std::to_string(frames);

  // No level on the command line: the player has to find it through the path held in the
  // recording.
  const test::PlayerRun played = Player(dir, {"--replay", replay, "--script", (dir / "play.lua").string()});
  EXPECT_EQ(played.exitCode, 0) << played.standardError;
  EXPECT_NE(played.log.find("Replay: playing " + replay + " (1 levels, " + n + " frames)"), std::string::npos)
      << played.log;
  EXPECT_NE(played.log.find("Replay: played to the end (" + n + " frames)"), std::string::npos) << played.log;
  // The newline belongs to the check: after a desync the same line goes on with "(it desynced)"
  // and would match without it.
  EXPECT_NE(played.log.find("Replay: stopped after " + n + " of " + n + " frames\n"), std::string::npos)
      << played.log;
  EXPECT_EQ(played.log.find("desynced"), std::string::npos) << played.log;
  EXPECT_EQ(played.log.find("Replay: recorded on"), std::string::npos) << "the recorded level was played";

  // Overwrites the recording, so it has to come after the clean playback. Index 9 counts from 0
  // and is frame 10 in the log.
  ChangeTimeStep(replay, 9);
  const test::PlayerRun changed = Player(dir, {"--replay", replay, "--script", (dir / "play.lua").string()});
  EXPECT_EQ(changed.exitCode, 0) << changed.standardError;
  const std::string desync = "Replay: desynced at frame 10 (level 0's frame 10): the world differs from the recording";
  EXPECT_EQ(Count(changed.log, desync), 1) << changed.log;
  // Takes a desync at any frame. Together with the count above it shows that the one report is the
  // one for frame 10, though the later frames differ as well.
  EXPECT_EQ(Count(changed.log, "desynced at"), 1) << changed.log;
  EXPECT_NE(changed.log.find("Replay: stopped after " + n + " of " + n + " frames (it desynced)"), std::string::npos)
      << changed.log;
}

TEST(ReplayRun, FilesThatCantBePlayedAndARecordingThatCantBeWrittenLeaveTheGamePlaying) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::DisplayHold display;
  test::TempDir dir;
  const std::filesystem::path level = dir / "level.glb";
  BuildLevel(level);
  // The printed line is the proof that the level's frames ran after the refusal; an exit code of 0
  // alone wouldn't show it.
  test::WriteText(dir / "quit.lua", "after(0.3, function() print('played on') quit() end)\n");
  // The length is passed because the bytes hold zeros, and without it the string would end at the
  // first one.
  std::string valid = std::string("QSREPLAY") + std::string("\1\0\0\0\34\0\0\0\1\0\0\0", 12);
  // Two empty strings take 8 bytes; seed, clock and frame count take 12. The whole file is 40
  // bytes, so its half is 20 and ends just where the first level would begin.
  valid += std::string("\0\0\0\0\0\0\0\0", 8) + std::string(12, '\0');  // one empty level without frames
  test::WriteText(dir / "empty.qsreplay", "");
  // Only the eighth letter differs, so the refusal can't come from the rest of the file.
  test::WriteText(dir / "magic.qsreplay", "QSREPLAX" + valid.substr(8));
  test::WriteText(dir / "half.qsreplay", valid.substr(0, valid.size() / 2));
  struct Case {
    std::string file, message;
  };
  const std::vector<Case> cases = {
      {"empty.qsreplay", "isn't a replay this build can play"},
      {"magic.qsreplay", "isn't a replay this build can play"},
      {"half.qsreplay", "is cut short or empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = (dir / c.file).string();
    const test::PlayerRun run = Player(dir, {"--replay", path, "--script", (dir / "quit.lua").string(), level.string()});
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_NE(run.log.find("Replay: " + path + " " + c.message), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("lua: played on"), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find("Replay: playing"), std::string::npos);
  }

  const std::string missing = (dir / "missing.qsreplay").string();
  const test::PlayerRun none = Player(dir, {"--replay", missing, "--script", (dir / "quit.lua").string(), level.string()});
  EXPECT_NE(none.log.find("Replay: no file " + missing), std::string::npos) << none.log;
  EXPECT_NE(none.log.find("lua: played on"), std::string::npos) << none.log;

  // No folder can be made below a plain file, not even by root, whom missing write permission
  // wouldn't stop.
  test::WriteText(dir / "plain", "a file where a folder would have to be");
  const std::string unwritable = (dir / "plain" / "sub" / "r.qsreplay").string();
  const test::PlayerRun cant =
      Player(dir, {"--record", unwritable, "--script", (dir / "quit.lua").string(), level.string()});
  EXPECT_EQ(cant.exitCode, 0) << cant.standardError;
  EXPECT_NE(cant.log.find("Replay: can't write " + unwritable), std::string::npos) << cant.log;
  EXPECT_NE(cant.log.find("lua: played on"), std::string::npos) << cant.log;
  EXPECT_EQ(cant.log.find("Replay: wrote"), std::string::npos);
}

// A recording whose steps are NaN for three frames, one of 1e30, or whose level clock is NaN: the
// file is refused before play with a message naming the frame, and the game plays the level live,
// its clock finite and running, its stack of boxes falling as it did in the recording.
TEST(ReplayRun, StepsAndClocksTheWorldCantTakeRefuseTheFileAndTheLevelPlaysOn) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::DisplayHold display;
  test::TempDir dir;
  const std::filesystem::path level = dir / "level.glb";
  BuildLevel(level);
  test::WriteText(dir / "record.lua", "after(1.0, quit)\n");
  const std::string replay = (dir / "r.qsreplay").string();
  const test::PlayerRun recorded =
      Player(dir, {"--record", replay, "--script", (dir / "record.lua").string(), level.string()});
  // The cases below change frames up to index 5, so the recording has to reach past them.
  ASSERT_GT(FramesWritten(recorded.log, replay), 10) << recorded.log;
  // Kept in memory so that each case spoils a fresh copy and no damage carries over to the next.
  const std::string original = test::ReadText(replay);

  test::WriteText(dir / "watch.lua", R"(after(2.4, function()
  print(string.format('clock %.3f top box at %.3f', time.now, find('Box4').position.z))
  quit()
end)
)");
  struct Case {
    const char* name;
    void (*spoil)(std::string& bytes);
    // The message counts frames from 1 and TimeStepAt from 0, so index 3 is frame 4. Of the three
    // NaN steps the first is the one named.
    const char* message;
  } cases[] = {
      {"nan-steps", [](std::string& b) { for (int f : {3, 4, 5}) PutFloat(b, TimeStepAt(b, f), std::nanf("")); },
       "level 0 frame 4 holds a time step of nan"},
      {"huge-step", [](std::string& b) { PutFloat(b, TimeStepAt(b, 3), 1e30f); },
       "level 0 frame 4 holds a time step of 1e+30"},
      {"nan-clock", [](std::string& b) { PutFloat(b, ClockAt(b), std::nanf("")); },
       "level 0 starts at a game clock of nan s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = original;
    c.spoil(bytes);
    const std::string path = (dir / (std::string(c.name) + ".qsreplay")).string();
    test::WriteText(path, bytes);
    const test::PlayerRun run =
        Player(dir, {"--replay", path, "--script", (dir / "watch.lua").string(), level.string()});
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_NE(run.log.find("Replay: " + path + " " + c.message), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find("Replay: playing"), std::string::npos);
    std::smatch seen;
    // The letters let nan and inf through the pattern, so a broken clock or height reaches the
    // comparisons below, where NaN fails, and shows its value there.
    ASSERT_TRUE(std::regex_search(run.log, seen, std::regex(R"(clock ([-0-9.naif]+) top box at ([-0-9.naif]+))")))
        << run.log;
    // The timer fires on the first frame at or past 2.4 s; the margin leaves room for a long
    // frame.
    EXPECT_NEAR(std::stof(seen[1]), 2.4f, 0.3f) << "the game clock ran on, finite";
    EXPECT_LT(std::stof(seen[2]), 3.5f) << "the stack fell (its top box began at 4.5 m)";
    EXPECT_GT(std::stof(seen[2]), 0.0f) << "onto the floor, not through it";
  }
}

}  // namespace
}  // namespace qs
