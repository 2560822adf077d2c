// The replay's run, driven as the frame loop drives it: level starts and their seeds, the frames'
// input, the UI events, the world hash and the notes, recorded and then played back; how a run
// ends and what it reports.
#include <gtest/gtest.h>

#include <imgui.h>

#include <filesystem>

#include "bench/Replay.h"
#include "support/LogCapture.h"
#include "support/PlayerRunner.h"

namespace qs {
namespace {

// The neighbours the frame loop hands the replay, and one frame's calls in the loop's order.
struct Loop {
  // One replay, window and input map live through all of a test's frames, because the replay
  // changes them: playback overwrites the window's state and installs a gamepad hook that the next
  // Update uses.
  Replay replay;
  Window window;
  InputMap input;
  // Passed to LevelStarted by reference. Recording stores it, and playback sets it to the stored
  // value.
  float clock = 0.0f;

  // Returns the level's seed: a fresh one while recording, the recorded one or one made from the
  // seed base while playing.
  uint32_t StartLevel(const std::string& path) { return replay.LevelStarted(path, "{}", clock); }
  // Input, the UI's new frame (when a UI context exists) and the sync check; returns dt.
  float Frame(float dt, uint64_t hash, bool withUi = false) {
    // Comes before Update, which reads the window state and runs the pad hook this call sets. The
    // step is passed by reference, so playback's value is what the function returns.
    replay.FrameInput(window, input, dt);
    input.Update(window);
    if (withUi) {
      // Both UI calls precede NewFrame, which turns the io state into clicks and key presses.
      // Injected later, recorded input would miss its frame.
      replay.InjectUiEvents();
      replay.CaptureUiEvents();
      ImGui::NewFrame();
    }
    replay.CheckSync(hash);
    if (withUi) ImGui::EndFrame();
    return dt;
  }
};

// A UI context that can run frames without a window.
struct UiContext {
  UiContext() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // NewFrame needs a display size and a built font atlas. No window or renderer supplies them
    // here, so they are set by hand.
    io.DisplaySize = ImVec2(320, 240);
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels;
    int w, h;
    // Called for its side effect of building the atlas. The pixels stay the atlas's own and aren't
    // freed here.
    io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
  }
  ~UiContext() { ImGui::DestroyContext(); }
};

// Records levels of the given frame counts, frame f of each with hash 100 + f and dt 0.01 (f + 1).
std::string RecordLevels(const test::TempDir& dir, const std::vector<int>& frames) {
  const std::string path = (dir / "run.qsreplay").string();
  Loop loop;
  // An EXPECT, since the fatal ASSERT macros can't be used in a function that returns a value.
  EXPECT_TRUE(loop.replay.Record(path));
  for (size_t l = 0; l < frames.size(); ++l) {
    loop.StartLevel("/levels/" + std::to_string(l) + ".glb");
    for (int f = 0; f < frames[l]; ++f) loop.Frame(0.01f * (f + 1), 100 + f);
  }
  loop.replay.Stop();
  return path;
}

TEST(Replay, RecordsFromTheNextLevelStartAndWritesNothingWhenNoneCame) {
  test::TempDir dir;
  // Neither folder exists yet; Record has to make them.
  const std::string path = (dir / "deep" / "er" / "r.qsreplay").string();
  test::LogCapture log;
  Loop loop;
  ASSERT_TRUE(loop.replay.Record(path));
  // Level names are padded to five characters, hence the space after "info" here and after "warn"
  // below.
  EXPECT_TRUE(log.Has("info ", "Replay: recording to " + path + " from the next level start"));
  EXPECT_STREQ(loop.replay.StateName(), "recording");
  loop.Frame(0.02f, 5);  // before any level: nothing is kept
  loop.replay.Finish();
  EXPECT_FALSE(std::filesystem::exists(path)) << "no level started, no file";
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_FALSE(log.Contains("Replay: wrote"));

  ASSERT_TRUE(loop.replay.Record(path));
  loop.StartLevel("/a.glb");
  loop.Frame(0.02f, 5);
  // A stored 0 marks a frame that never got a hash, so a real hash of 0 has to become 1 to stay
  // comparable.
  loop.Frame(0.03f, 0);
  loop.replay.Finish();
  EXPECT_TRUE(log.Has("info ", "Replay: wrote " + path + " (2 frames)"));
  EXPECT_STREQ(loop.replay.StateName(), "off");
  Replay check;
  ASSERT_TRUE(check.Load(path));
  ASSERT_EQ(check.Levels()[0].frames.size(), 2u);
  EXPECT_EQ(check.Levels()[0].frames[0].world_hash, 5u);
  EXPECT_EQ(check.Levels()[0].frames[1].world_hash, 1u) << "a hash of 0 is stored as 1";
}

TEST(Replay, CantRecordWhereNoFolderCanBeMade) {
  test::TempDir dir;
  test::WriteText(dir / "plain", "a file, not a folder");
  // A parent on this path is a plain file, so creating the folder fails and Record refuses at
  // once, not when the run ends.
  const std::string path = (dir / "plain" / "sub" / "r.qsreplay").string();
  test::LogCapture log;
  Replay replay;
  EXPECT_FALSE(replay.Record(path));
  EXPECT_TRUE(log.Has("error", "Replay: can't write " + path));
  EXPECT_FALSE(replay.Active());
}

TEST(Replay, PlaybackReplacesDtAndInputAndRestoresSeedsAndClocks) {
  test::TempDir dir;
  const std::string path = (dir / "r.qsreplay").string();
  // Filled while recording and compared during playback. They outlive the inner block, whose Loop
  // goes away so that playback starts with a fresh window, input map and clock.
  uint32_t seeds[2];
  {
    Loop loop;
    ASSERT_TRUE(loop.replay.Record(path));
    loop.clock = 3.0f;
    seeds[0] = loop.StartLevel("/a.glb");
    loop.window.keys[87] = true;
    loop.window.mouse[7] = true;
    loop.window.cursor_x = 17.5;
    InputMap::PadState recordedPad;
    recordedPad.connected = true;
    recordedPad.buttons[3] = 1;
    recordedPad.axes[1] = -0.75f;
    loop.input.pad_hook = nullptr;
    // The live pad as the input map reads it: the recording's hook takes a copy.
    float dt = 0.021f;
    loop.replay.FrameInput(loop.window, loop.input, dt);
    ASSERT_TRUE(loop.input.pad_hook);
    // Called directly in place of input.Update, so the recorded pad is this one and not a device
    // on the machine.
    loop.input.pad_hook(recordedPad);
    loop.replay.CheckSync(9);
    // A different clock for the second level, so playback has to take the value from the right
    // level.
    loop.clock = 8.0f;
    seeds[1] = loop.StartLevel("/b.glb");
    loop.Frame(0.01f, 9);
    loop.replay.Stop();
  }
  // Created after the recording is finished, so the lines checked below all come from playback.
  test::LogCapture log;
  Loop loop;
  ASSERT_TRUE(loop.replay.Play(path, -1));
  EXPECT_TRUE(log.Has("info ", "Replay: playing " + path + " (2 levels, 2 frames)"));
  EXPECT_EQ(loop.replay.FirstLevelPath(), "/a.glb");
  EXPECT_EQ(loop.StartLevel("/a.glb"), seeds[0]);
  EXPECT_EQ(loop.clock, 3.0f);
  loop.window.keys[87] = false;  // the live state, replaced by the recorded one
  // A live step unlike the recorded 0.021, which makes the replacement visible.
  float dt = 0.5f;
  loop.replay.FrameInput(loop.window, loop.input, dt);
  EXPECT_EQ(dt, 0.021f);
  EXPECT_TRUE(loop.window.KeyDown(87));
  EXPECT_TRUE(loop.window.MouseDown(7));
  EXPECT_EQ(loop.window.cursor_x, 17.5);
  // The recorded pad arrives here, not in FrameInput: that call sets the hook and Update runs it.
  loop.input.Update(loop.window);
  EXPECT_TRUE(loop.input.pad.connected);
  EXPECT_EQ(loop.input.pad.buttons[3], 1);
  EXPECT_EQ(loop.input.pad.axes[1], -0.75f);
  loop.replay.CheckSync(9);
  loop.clock = 100.0f;
  // A different path is worth a warning but doesn't stop playback; the seed and the clock still
  // come from the second recorded level.
  EXPECT_EQ(loop.StartLevel("/moved/b.glb"), seeds[1]);
  EXPECT_TRUE(log.Has("warn ", "Replay: recorded on /b.glb, now /moved/b.glb"));
  EXPECT_EQ(loop.clock, 8.0f);
  loop.Frame(0.7f, 9);
  // Third frame of a two-frame recording: playback finds nothing left, ends and leaves the step
  // alone.
  EXPECT_EQ(loop.Frame(0.7f, 9), 0.7f) << "past the recording the live dt stays";
  EXPECT_TRUE(log.Has("info ", "Replay: played to the end (2 frames)"));
  EXPECT_TRUE(log.Has("info ", "Replay: stopped after 2 of 2 frames"));
  EXPECT_FALSE(log.Contains("desynced"));
  EXPECT_TRUE(loop.replay.Status().finished);
  EXPECT_EQ(loop.replay.Status().desync_frame, -1) << "no level was left when the frames ran out";
  loop.input.Update(loop.window);
  EXPECT_FALSE(loop.input.pad_hook) << "the live pad again";
}

TEST(Replay, ASeedBaseGivesEachLevelItsIndexPlusTheBase) {
  test::TempDir dir;
  const std::string path = RecordLevels(dir, {1, 1, 1});
  Loop loop;
  // A base of 5 replaces the recorded seeds with 5 + level index, so the three levels get 5, 6 and
  // 7. A base of -1, as in the other tests, keeps the recorded ones.
  ASSERT_TRUE(loop.replay.Play(path, 5));
  EXPECT_EQ(loop.replay.Status().seed, 5);
  for (uint32_t want : {5u, 6u, 7u}) {
    EXPECT_EQ(loop.StartLevel("/levels/" + std::to_string(want - 5) + ".glb"), want);
    loop.Frame(0.01f, 100);
  }
}

TEST(Replay, ReportsOnlyTheFirstDivergenceAndNeverComparesAHashlessFrame) {
  test::TempDir dir;
  const std::string path = (dir / "r.qsreplay").string();
  {
    Loop loop;
    ASSERT_TRUE(loop.replay.Record(path));
    loop.StartLevel("/a.glb");
    loop.Frame(0.01f, 100);
    float dt = 0.01f;
    loop.replay.FrameInput(loop.window, loop.input, dt);  // a frame the hash never reached
    // The recording now holds six frames with the hashes 100, none, 200, 201, 202 and 203.
    for (int f = 0; f < 4; ++f) loop.Frame(0.01f, 200 + f);
    loop.replay.Stop();
  }
  test::LogCapture log;
  Loop loop;
  ASSERT_TRUE(loop.replay.Play(path, -1));
  loop.StartLevel("/a.glb");
  loop.Frame(0.01f, 100);
  loop.Frame(0.01f, 555);  // stored as none: not compared
  loop.Frame(0.01f, 200);
  // The fourth frame was recorded with 201, so this is the first difference. The fifth differs as
  // well but isn't reported, and the sixth matching again doesn't take the divergence back.
  loop.Frame(0.01f, 999);
  loop.Frame(0.01f, 998);
  loop.Frame(0.01f, 203);
  loop.replay.Stop();
  const std::string desync = "Replay: desynced at frame 4 (level 0's frame 4): the world differs from the recording";
  EXPECT_TRUE(log.Has("warn ", desync));
  EXPECT_EQ(log.Count(desync), 1);
  EXPECT_FALSE(log.Contains("desynced at frame 5"));
  EXPECT_TRUE(log.Has("info ", "Replay: stopped after 6 of 6 frames (it desynced)"));
  // Counts frames from 1, while the level beside it counts from 0.
  EXPECT_EQ(loop.replay.Status().desync_frame, 4);
  EXPECT_EQ(loop.replay.Status().desync_level, 0);
}

TEST(Replay, NotesCountMismatchesWithTheRecordedValueOrNone) {
  test::TempDir dir;
  const std::string path = (dir / "r.qsreplay").string();
  {
    Loop loop;
    ASSERT_TRUE(loop.replay.Record(path));
    loop.StartLevel("/a.glb");
    loop.Frame(0.01f, 1);
    loop.replay.Note("hp", "10");
    loop.replay.Note("ammo", "4");
    loop.Frame(0.01f, 1);
    loop.replay.Note("hp", "9");
    loop.replay.Stop();
  }
  test::LogCapture log;
  Loop loop;
  ASSERT_TRUE(loop.replay.Play(path, -1));
  loop.StartLevel("/a.glb");
  loop.Frame(0.01f, 1);
  // The recorded "ammo" note is left out on purpose. Mismatches are found when the running game
  // makes a note, so one it never makes goes unnoticed.
  loop.replay.Note("hp", "10");  // fewer notes than recorded: nothing counted
  loop.Frame(0.01f, 1);
  loop.replay.Note("hp", "9");
  EXPECT_EQ(loop.replay.Status().note_mismatches, 0u);
  // The recorded frame has a single note, so these two have no counterpart and count as
  // mismatches.
  loop.replay.Note("extra", "1");
  loop.replay.Note("extra", "2");
  const Replay::RunStatus& status = loop.replay.Status();
  // One note in the first frame and three in the second. A note without a counterpart counts as
  // checked too.
  EXPECT_EQ(status.notes_checked, 4u);
  EXPECT_EQ(status.note_mismatches, 2u);
  // Written as key, recorded value, then the value of this run; "(none)" stands for a missing
  // recorded value. The second mismatch doesn't replace the first.
  EXPECT_EQ(status.first_mismatch, "extra: (none) / 1");
  EXPECT_FALSE(log.Contains("extra")) << "notes are never logged";

  // A changed value names the recorded one.
  Loop again;
  ASSERT_TRUE(again.replay.Play(path, -1));
  again.StartLevel("/a.glb");
  again.Frame(0.01f, 1);
  again.replay.Note("hp", "11");
  EXPECT_EQ(again.replay.Status().first_mismatch, "hp: 10 / 11");
}

TEST(Replay, ALevelTheRecordingLacksStopsPlayback) {
  test::TempDir dir;
  const std::string path = RecordLevels(dir, {2});
  test::LogCapture log;
  Loop loop;
  ASSERT_TRUE(loop.replay.Play(path, -1));
  loop.StartLevel("/levels/0.glb");
  loop.Frame(0.5f, 100);
  // Set before the extra level start, to show that a start which ends playback leaves the clock as
  // the game had it.
  loop.clock = 42.0f;
  loop.StartLevel("/levels/next.glb");
  EXPECT_TRUE(log.Has("warn ", "Replay: a level started that the recording didn't have (/levels/next.glb): playback stops"));
  EXPECT_TRUE(log.Has("info ", "Replay: stopped after 1 of 2 frames (it desynced)"));
  EXPECT_FALSE(loop.replay.Active());
  EXPECT_TRUE(loop.replay.Status().finished);
  // One frame had been played when the unknown level began, and that count becomes the
  // divergence's frame.
  EXPECT_EQ(loop.replay.Status().desync_frame, 1);
  EXPECT_EQ(loop.clock, 42.0f) << "the clock is the game's own again";
  EXPECT_EQ(loop.Frame(0.5f, 100), 0.5f);
  // Playback has already ended and reported itself, so finishing again must not add a second line.
  loop.replay.Finish();
  EXPECT_EQ(log.Count("Replay: stopped after 1 of 2 frames (it desynced)"), 1) << "reported once";
}

TEST(Replay, FramesRunningOutBeforeTheRecordedLevelChangeAreADivergence) {
  test::TempDir dir;
  const std::string path = RecordLevels(dir, {2, 3});
  test::LogCapture log;
  Loop loop;
  ASSERT_TRUE(loop.replay.Play(path, -1));
  // The total covers both levels, 2 + 3, though the second one is never reached in this run.
  EXPECT_EQ(loop.replay.Status().total_frames, 5u);
  loop.StartLevel("/levels/0.glb");
  loop.Frame(0.0f, 100);
  loop.Frame(0.0f, 101);
  // Level 0 has two frames, so this third one finds none left and its hash isn't compared. A
  // recorded level still waits, which makes the end a divergence; in the last recorded level it
  // would be a normal end.
  loop.Frame(0.0f, 102);  // the recorded run changed level here
  EXPECT_TRUE(log.Has("info ", "Replay: played to the end (2 frames)"));
  EXPECT_TRUE(log.Has("info ", "Replay: stopped after 2 of 5 frames (it desynced)"));
  EXPECT_EQ(loop.replay.Status().desync_frame, 2);
  EXPECT_EQ(loop.replay.Status().desync_level, 0);
}

TEST(Replay, ARunKeepsTheStatusesOfEarlierPlaybacks) {
  test::TempDir dir;
  const std::string path = RecordLevels(dir, {1});
  Loop loop;
  ASSERT_TRUE(loop.replay.Play(path, -1));
  loop.StartLevel("/levels/0.glb");
  loop.Frame(0.0f, 100);
  // Played again while the first run is still open: its status moves to the history and the
  // current one starts from zero frames, with only the run count going on.
  ASSERT_TRUE(loop.replay.Play(path, 3));
  EXPECT_EQ(loop.replay.Status().runs, 2);
  EXPECT_EQ(loop.replay.Status().frames, 0u);
  ASSERT_EQ(loop.replay.History().size(), 1u);
  EXPECT_EQ(loop.replay.History()[0].frames, 1u);
  EXPECT_EQ(loop.replay.History()[0].seed, -1);

  test::LogCapture log;
  // The second run was armed but had played no frame, so ending it writes no "stopped" line. The
  // failed load doesn't bring it back.
  EXPECT_FALSE(loop.replay.Play((dir / "none").string(), -1));
  EXPECT_FALSE(loop.replay.Active()) << "a failed load leaves the replay off";
  EXPECT_FALSE(log.Contains("Replay: stopped")) << "the armed run ended unreported";
}

TEST(Replay, UiInputIsRecordedAndReplayedAndLiveClicksReachNeitherWindowNorUi) {
  test::TempDir dir;
  const std::string path = (dir / "r.qsreplay").string();
  UiContext ui;
  ImGuiIO& io = ImGui::GetIO();
  {
    Loop loop;
    ASSERT_TRUE(loop.replay.Record(path));
    loop.StartLevel("/a.glb");
    io.MousePos = ImVec2(50, 60);
    io.MouseDown[1] = true;
    io.KeysDown[65] = true;
    io.KeyCtrl = true;
    io.MouseWheel = -2.0f;
    io.AddInputCharacter('q');
    // A character beyond ASCII, to show that the recording keeps the whole code.
    io.AddInputCharacter(0xE9);
    loop.Frame(0.01f, 7, true);
    // Releases the buttons, keys and characters of the first frame, so the second one records them
    // as up and leaves the queue empty. The cursor is then moved by one pixel to tell the frames
    // apart.
    ClearUiInput(io);
    io.MousePos = ImVec2(51, 60);
    loop.Frame(0.01f, 7, true);
    loop.replay.Stop();
  }

  Loop loop;
  ASSERT_TRUE(loop.replay.Play(path, -1));
  // Armed: live UI input is dropped already, before the first level starts.
  io.MouseDown[0] = true;
  // No level has started and so no frame is current, yet the call already clears what the user
  // does live.
  loop.replay.InjectUiEvents();
  EXPECT_FALSE(io.MouseDown[0]);

  loop.StartLevel("/a.glb");
  // A live click as the window's poll and the UI's back end saw it.
  loop.window.mouse[0] = true;
  io.MouseDown[0] = true;
  io.MousePos = ImVec2(300, 200);
  float dt = 0.3f;
  loop.replay.FrameInput(loop.window, loop.input, dt);
  // FrameInput has replaced the window's mouse state with the recorded one, in which button 0 is
  // up. The UI still holds the live click until InjectUiEvents runs.
  EXPECT_FALSE(loop.window.MouseDown(0));
  EXPECT_FALSE(loop.window.MousePressed(0));
  loop.replay.InjectUiEvents();
  EXPECT_FALSE(io.MouseDown[0]);
  EXPECT_EQ(io.MousePos.x, 50.0f);
  EXPECT_EQ(io.MousePos.y, 60.0f);
  EXPECT_TRUE(io.MouseDown[1]);
  EXPECT_TRUE(io.KeysDown[65]);
  EXPECT_TRUE(io.KeyCtrl);
  EXPECT_EQ(io.MouseWheel, -2.0f);
  // Fatal, because the two characters are indexed next.
  ASSERT_EQ(io.InputQueueCharacters.Size, 2);
  EXPECT_EQ(io.InputQueueCharacters[0], 'q');
  EXPECT_EQ(io.InputQueueCharacters[1], 0xE9);
  ImGui::NewFrame();
  EXPECT_FALSE(ImGui::IsMouseClicked(0)) << "the live click never reached the UI";
  // A click is seen on the frame where a button goes from up to down, so this also shows that
  // button 1 was pressed before NewFrame ran.
  EXPECT_TRUE(ImGui::IsMouseClicked(1));
  ImGui::EndFrame();

  io.MouseDown[1] = true;  // live again; the recording has it up on the second frame
  // FrameInput alone moves playback to the second recorded frame; no sync check is needed in
  // between.
  loop.replay.FrameInput(loop.window, loop.input, dt);
  loop.replay.InjectUiEvents();
  EXPECT_FALSE(io.MouseDown[1]);
  EXPECT_FALSE(io.KeysDown[65]);
  EXPECT_EQ(io.MousePos.x, 51.0f);
  // Characters belong to one frame: the two typed in the first must not appear again in the
  // second.
  EXPECT_EQ(io.InputQueueCharacters.Size, 0);
}

}  // namespace
}  // namespace qs
