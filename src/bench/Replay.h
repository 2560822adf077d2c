// Input replay: records every frame's input, time step and world hash from a level start, or plays
// a recording back in their place and reports where the world departs from it.
//
// A run goes: Record or Play arms the replay; the next LevelStarted opens level 0 (recording: a
// fresh seed from the operating system; playback: the recorded seed, clock and game data); each
// frame FrameInput records or replaces dt, the window's input and the gamepad, InjectUiEvents /
// CaptureUiEvents do the same for the UI's input, CheckSync stores or compares the world hash, and
// Note stores or compares what scripts write. Stop (or Finish at shut-down) writes the file or
// reports how playback went. The file is read and written by Load / Save (ReplayFile.cpp).
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/core/InputMap.h"
#include "app/core/Window.h"
#include "bench/UiEvent.h"

namespace qs {

class Replay {
 public:
  enum State : int32_t { kOff = 0, kRecording = 1, kPlaying = 2 };

  struct Frame {
    float dt = 0.0f;
    Window::InputState input;
    InputMap::PadState pad;
    std::vector<uint8_t> ui_events;  // whole 28-byte UiEvent records, as stored
    uint64_t world_hash = 0;         // 0: none
    std::vector<std::pair<std::string, std::string>> notes;
  };

  struct Level {
    std::string path;       // absolute; empty when the level came from no file
    std::string game_data;  // the scripts' `game` table as compact JSON
    uint32_t seed = 0;
    float clock = 0.0f;  // the game clock at the level's start
    std::vector<Frame> frames;
  };

  // What the script table reports of one run; the names are its keys.
  struct RunStatus {
    uint32_t levels = 0;        // level starts during the run
    uint32_t frame = 0;         // frames so far in the current level
    uint32_t frames = 0;        // frames recorded or played in the run
    uint32_t total_frames = 0;  // frames of the whole recording being played
    int32_t desync_frame = -1;  // run frame of the first divergence
    int32_t desync_level = -1;
    uint32_t notes_checked = 0;
    uint32_t note_mismatches = 0;
    std::string first_mismatch;
    bool finished = false;  // playback ran out of frames or met a level the recording lacks
    int32_t runs = 0;       // playbacks started
    int64_t seed = -1;      // seed base of the last playback
    std::string path;
  };

  // Loads and checks the replay file and starts playback from the next level start; seedBase -1
  // replays the recorded seeds. False (logged by Load, the replay left off) when it can't be read;
  // on success FirstLevelPath and FirstLevelData hold the level to load and its game data.
  bool Play(const std::string& path, int64_t seedBase);
  // Starts recording to the file from the next level start; false and "Replay: can't write %s"
  // when its folder can't be made or the file can't be opened.
  bool Record(const std::string& path);
  // Ends recording (writing the file unless no level started) or playback (reporting how it went).
  void Stop();
  // The same as Stop, at shut-down; harmless when idle.
  void Finish() { Stop(); }

  // At every level start: the seed for the level's random generators. Playback sets clock to the
  // recorded one, and stops (reported) on a level the recording doesn't have.
  uint32_t LevelStarted(const std::string& levelPath, const std::string& gameData, float& clock);
  // In the "Input" stage right after the window's poll: records dt, the window's input and the
  // gamepad (through the input map's pad hook), or replaces them in playback.
  void FrameInput(Window& window, InputMap& input, float& dt);
  // Before the UI's new frame, after its back ends wrote this frame's input: in playback the live
  // input is dropped and the recorded events applied. Nothing without a UI context.
  void InjectUiEvents();
  // At the same place: while recording, the frame's UI events are made from that input.
  void CaptureUiEvents();
  // After the world update: stores (recording) or compares (playback) the frame's world hash; 0
  // counts as 1. Only the first divergence of a run is reported.
  void CheckSync(uint64_t worldHash);
  // A script's note: stored while recording, compared in order while playing (never logged).
  void Note(const std::string& key, const std::string& value);

  // Writes the levels to the path (through "<path>.tmp", renamed over it, so a failed write keeps
  // an older file); false when any step fails.
  bool Save() const;
  // Reads a replay file; on failure logs why ("Replay: no file %s", "Replay: %s isn't a replay
  // this build can play", "Replay: %s is cut short or empty") and keeps the levels as they were.
  bool Load(const std::string& path);

  // Recording or playing.
  bool Active() const { return m_state != kOff; }
  // kOff, kRecording or kPlaying.
  int32_t Mode() const { return m_state; }
  // "recording", "playing" or "off".
  const char* StateName() const;
  bool Armed() const { return m_armed; }
  const std::string& Path() const { return m_path; }
  // The running level's file as the last LevelStarted named it; empty when it came from no file.
  const std::string& LevelPath() const { return m_levelPath; }
  // After a successful Play: the recording's first level and its game data.
  const std::string& FirstLevelPath() const { return m_firstLevelPath; }
  const std::string& FirstLevelData() const { return m_firstLevelData; }
  const std::vector<Level>& Levels() const { return m_levels; }
  const RunStatus& Status() const { return m_status; }
  // Earlier playbacks' statuses, oldest first.
  const std::vector<RunStatus>& History() const { return m_history; }

 private:
  Frame* CurrentFrame();
  void ResetStatus(const std::string& path);
  void LogStopped() const;
  void NoteDivergence();

  int32_t m_state = kOff;
  bool m_armed = false;
  std::string m_path;
  std::string m_levelPath;
  std::string m_firstLevelPath;
  std::string m_firstLevelData;
  std::vector<Level> m_levels;
  int32_t m_levelIndex = -1;
  int32_t m_frameIndex = -1;
  int32_t m_noteIndex = 0;
  uint32_t m_nextUiEventId = 0;
  RunStatus m_status;
  std::vector<RunStatus> m_history;
};

}  // namespace qs
