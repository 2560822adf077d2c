// Input replay: records every frame's input, time step and world hash from a level start, or plays
// a recording back in their place and reports where the world diverged from it.
//
// Not built yet: the replay stays idle. Play and Record say so and answer false; while idle
// FrameInput leaves the live input and time step alone, CheckSync keeps nothing, and
// LevelStarted hands out a fresh random seed. Main thread only.
#pragma once

#include <cstdint>
#include <string>

namespace qs {

class Window;
class InputMap;

class Replay {
 public:
  enum State : int32_t { kOff = 0, kRecording = 1, kPlaying = 2 };

  // Loads and checks the replay file and starts playback from the next level start; seedBase -1
  // replays the recorded seeds. True on success: FirstLevelPath and FirstLevelData then hold the
  // level to load and the game data to start it with.
  bool Play(const std::string& path, int64_t seedBase);
  // Starts recording to the file from the next level start; false when it can't.
  bool Record(const std::string& path);
  // Ends recording (writing the file) or playback at shut-down; harmless when idle.
  void Finish();
  // In the "Input" stage after the window's events: records the window's input and the gamepad,
  // or replaces them and dt in playback.
  void FrameInput(Window& window, InputMap& input, float& dt);
  // Around the UI's new frame: replays or records its input events.
  void InjectUiEvents();
  void CaptureUiEvents();
  // Stores (recording) or compares (playback) the frame's world hash.
  void CheckSync(uint64_t worldHash);
  // At every level start: the seed for the level's random generators; playback may also set the
  // game clock to the recorded one.
  uint32_t LevelStarted(const std::string& levelPath, const std::string& gameData, float& clock);

  // Recording or playing.
  bool Active() const { return m_state != kOff; }
  // kOff, kRecording or kPlaying.
  int32_t Mode() const { return m_state; }
  // After a successful Play: the recording's first level and its game data.
  const std::string& FirstLevelPath() const { return m_firstLevelPath; }
  const std::string& FirstLevelData() const { return m_firstLevelData; }

 private:
  int32_t m_state = kOff;
  bool m_armed = false;
  std::string m_path;
  std::string m_firstLevelPath;
  std::string m_firstLevelData;
};

}  // namespace qs
