// The replay's run: arming, level starts, the per-frame input, UI events, world hash and notes, and
// how a run ends. The file itself is ReplayFile.cpp.
#include "bench/Replay.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include <imgui.h>

#include "app/core/Log.h"
#include "platform/SystemRandom.h"

namespace qs {
namespace {

// Opens the file for appending and closes it again; a file the test made is removed.
bool CanWrite(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return false;
  const bool existed = std::filesystem::exists(path, error);
  // Append mode matters: opening for plain output would empty an existing recording just by
  // testing it.
  std::ofstream file(path, std::ios::binary | std::ios::app);
  if (!file) return false;
  file.close();
  if (!existed) std::filesystem::remove(path, error);
  return true;
}

}  // namespace

const char* Replay::StateName() const {
  switch (m_state) {
    case kRecording: return "recording";
    case kPlaying: return "playing";
    default: return "off";
  }
}

void Replay::ResetStatus(const std::string& path) {
  // The run count is the one value that survives a reset, so it keeps counting across recordings
  // and playbacks.
  const int32_t runs = m_status.runs;
  m_status = RunStatus{};
  m_status.runs = runs;
  m_status.path = path;
}

bool Replay::Record(const std::string& path) {
  // Stopping first saves a recording that is still running, before its path and levels are
  // replaced below. If the checks then fail, the replay stays off.
  Stop();
  const std::filesystem::path file(path);
  std::error_code error;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), error);
  // The recording goes through "<path>.tmp": both it and the path itself must be writable.
  if (error || !CanWrite(file) || !CanWrite(path + ".tmp")) {
    Log("error", "Replay: can't write %s", path.c_str());
    return false;
  }
  m_path = path;
  m_levels.clear();
  // Armed means waiting for a level: CurrentFrame returns null and FrameInput does nothing until
  // LevelStarted clears the flag.
  m_armed = true;
  m_state = kRecording;
  m_levelIndex = m_frameIndex = -1;
  ResetStatus(path);
  Log("info ", "Replay: recording to %s from the next level start", path.c_str());
  return true;
}

bool Replay::Play(const std::string& path, int64_t seedBase) {
  Stop();
  if (!Load(path)) return false;
  // The previous run's status has to be saved before ResetStatus clears it. It is skipped while no
  // playback has been counted yet.
  if (m_status.runs > 0) m_history.push_back(m_status);
  m_path = path;
  m_armed = true;
  m_state = kPlaying;
  m_levelIndex = m_frameIndex = -1;
  ResetStatus(path);
  m_status.runs += 1;
  // A negative seedBase means the recorded seeds are used; zero or more replaces them, see
  // LevelStarted.
  m_status.seed = seedBase;
  for (const Level& level : m_levels) m_status.total_frames += static_cast<uint32_t>(level.frames.size());
  m_firstLevelPath = m_levels.front().path;
  m_firstLevelData = m_levels.front().game_data;
  Log("info ", "Replay: playing %s (%zu levels, %u frames)", path.c_str(), m_levels.size(), m_status.total_frames);
  return true;
}

void Replay::LogStopped() const {
  Log("info ", "Replay: stopped after %u of %u frames%s", m_status.frames, m_status.total_frames,
      m_status.desync_frame >= 0 ? " (it desynced)" : "");
}

void Replay::Stop() {
  // A recording still armed has no level in it, so nothing is written and an existing file at that
  // path is left alone.
  if (m_state == kRecording && !m_armed) {
    if (Save()) Log("info ", "Replay: wrote %s (%u frames)", m_path.c_str(), m_status.frames);
    else Log("error", "Replay: couldn't write %s", m_path.c_str());
  } else if (m_state == kPlaying && !m_armed) {
    LogStopped();
  }
  m_state = kOff;
  m_armed = false;
}

// Only the first divergence is kept, since whatever differs later may just follow from it. A
// desync_frame of 0 or more means one was noted.
void Replay::NoteDivergence() {
  if (m_status.desync_frame >= 0) return;
  m_status.desync_frame = static_cast<int32_t>(m_status.frames);
  m_status.desync_level = m_levelIndex;
}

// Returns the seed the level must use. The clock goes both ways: recording stores the caller's
// value, and playback overwrites it with the recorded one.
uint32_t Replay::LevelStarted(const std::string& levelPath, const std::string& gameData, float& clock) {
  m_levelPath = levelPath;
  if (m_state == kRecording) {
    m_armed = false;
    Level level;
    level.path = levelPath;
    level.game_data = gameData;
    level.seed = platform::SystemRandom32();
    level.clock = clock;
    m_levels.push_back(std::move(level));
    m_levelIndex = static_cast<int32_t>(m_levels.size()) - 1;
    // With no frame yet, hashes and notes that arrive before the level's first FrameInput are
    // ignored.
    m_frameIndex = -1;
    m_status.levels += 1;
    m_status.frame = 0;
    return m_levels.back().seed;
  }
  if (m_state == kPlaying) {
    m_armed = false;
    m_frameIndex = -1;
    m_levelIndex += 1;
    if (m_levelIndex < static_cast<int32_t>(m_levels.size())) {
      const Level& level = m_levels[m_levelIndex];
      m_status.levels += 1;
      m_status.frame = 0;
      if (level.path != levelPath)
        Log("warn ", "Replay: recorded on %s, now %s", level.path.c_str(), levelPath.c_str());
      clock = level.clock;
      // With a seed base, each level gets its own seed: base 100 gives the third level, index 2,
      // the seed 102. The recorded inputs then run against different random numbers.
      return m_status.seed < 0 ? level.seed : static_cast<uint32_t>(m_levelIndex + m_status.seed);
    }
    // The divergence is noted before LogStopped, which mentions it in its line.
    NoteDivergence();
    Log("warn ", "Replay: a level started that the recording didn't have (%s): playback stops", levelPath.c_str());
    m_status.finished = true;
    LogStopped();
    // The state is switched off directly because the stop has already been logged; the level then
    // gets a fresh random seed like any unrecorded one.
    m_state = kOff;
    m_armed = false;
  }
  return platform::SystemRandom32();
}

// The pointer goes into a vector that FrameInput grows while recording, so it must not be kept
// past the current frame. The pad hooks call this again each time for that reason.
Replay::Frame* Replay::CurrentFrame() {
  if (m_state == kOff || m_armed || m_levelIndex < 0 || m_levelIndex >= static_cast<int32_t>(m_levels.size()))
    return nullptr;
  std::vector<Frame>& frames = m_levels[m_levelIndex].frames;
  if (m_frameIndex < 0 || m_frameIndex >= static_cast<int32_t>(frames.size())) return nullptr;
  return &frames[m_frameIndex];
}

// Must run first in a frame: it moves to the frame that the pad hook, UI events, CheckSync and
// Note then read or write. On playback it replaces dt and the window's input with the recorded
// ones.
void Replay::FrameInput(Window& window, InputMap& input, float& dt) {
  input.pad_hook = nullptr;  // the live gamepad unless this frame is recorded or replayed
  if (m_state == kOff || m_armed || m_levelIndex < 0) return;
  Level& level = m_levels[m_levelIndex];

  if (m_state == kRecording) {
    Frame frame;
    frame.dt = dt;
    window.GetInputState(frame.input);
    level.frames.push_back(std::move(frame));
    m_frameIndex = static_cast<int32_t>(level.frames.size()) - 1;
    // Notes are compared by their place within the frame, so the count restarts with each one.
    m_noteIndex = 0;
    m_status.frame = static_cast<uint32_t>(level.frames.size());
    m_status.frames += 1;
    // The pad state isn't known yet at this point, so the hook copies it into the frame when it is
    // called. On playback the hook works the other way and overwrites the live pad.
    input.pad_hook = [this](InputMap::PadState& pad) {
      if (Frame* current = CurrentFrame()) current->pad = pad;
    };
    return;
  }

  m_frameIndex += 1;
  m_noteIndex = 0;
  if (m_frameIndex < static_cast<int32_t>(level.frames.size())) {
    const Frame& frame = level.frames[m_frameIndex];
    dt = frame.dt;
    window.SetInputState(frame.input);
    input.pad_hook = [this](InputMap::PadState& pad) {
      if (Frame* current = CurrentFrame()) pad = current->pad;
    };
    m_status.frame = static_cast<uint32_t>(m_frameIndex + 1);
    m_status.frames += 1;
    return;
  }
  // The level's recorded frames are used up. With 3 levels recorded, running out in the second
  // means the expected change to the third didn't come in time, which counts as a divergence.
  m_status.finished = true;
  // A level change the recording had later than this run: the run departed here.
  if (m_levelIndex + 1 < static_cast<int32_t>(m_levels.size())) NoteDivergence();
  Log("info ", "Replay: played to the end (%u frames)", m_status.frames);
  // Stop comes after the divergence check so that its log line can report a desync. From here on
  // the live input and the caller's dt apply again.
  Stop();
}

void Replay::InjectUiEvents() {
  if (m_state != kPlaying || !ImGui::GetCurrentContext()) return;
  ImGuiIO& io = ImGui::GetIO();
  ClearUiInput(io);  // also while armed: live input never reaches a replayed UI
  if (const Frame* frame = CurrentFrame()) ApplyUiEvents(io, frame->ui_events.data(), frame->ui_events.size());
}

void Replay::CaptureUiEvents() {
  if (m_state != kRecording || !ImGui::GetCurrentContext()) return;
  Frame* frame = CurrentFrame();
  if (!frame) return;
  const std::vector<UiEvent> events = UiEventsFromIo(ImGui::GetIO(), m_nextUiEventId);
  const auto* bytes = reinterpret_cast<const uint8_t*>(events.data());
  // The events are stored as raw bytes of UiEvent, so a change to that struct's layout changes
  // what a recorded frame means. No events leave an empty list.
  frame->ui_events.assign(bytes, bytes + events.size() * sizeof(UiEvent));
}

void Replay::CheckSync(uint64_t worldHash) {
  // 0 is reserved for a frame without a recorded hash, so a real hash of 0 is stored and compared
  // as 1.
  const uint64_t hash = worldHash == 0 ? 1 : worldHash;
  Frame* frame = CurrentFrame();
  if (!frame) return;
  if (m_state == kRecording) {
    frame->world_hash = hash;
    return;
  }
  // A frame without a hash can't be judged, and after the first divergence further differences are
  // not reported.
  if (frame->world_hash == 0 || frame->world_hash == hash || m_status.desync_frame >= 0) return;
  NoteDivergence();
  Log("warn ", "Replay: desynced at frame %u (level %d's frame %d): the world differs from the recording",
      m_status.frames, m_levelIndex, m_frameIndex + 1);
}

// Recording appends the note; playback expects the same notes in the same order within the frame.
// One extra note early in a frame shifts the comparison of those after it.
void Replay::Note(const std::string& key, const std::string& value) {
  Frame* frame = CurrentFrame();
  if (!frame) return;
  if (m_state == kRecording) {
    frame->notes.emplace_back(key, value);
    return;
  }
  m_status.notes_checked += 1;
  const size_t i = static_cast<size_t>(m_noteIndex++);
  const bool have = i < frame->notes.size();
  if (have && frame->notes[i].first == key && frame->notes[i].second == value) return;
  m_status.note_mismatches += 1;
  // Only the first mismatch is kept as text, recorded value before the new one, as in "key: 5 /
  // 6"; later ones just raise the count.
  if (m_status.note_mismatches == 1)
    m_status.first_mismatch = key + ": " + (have ? frame->notes[i].second : std::string("(none)")) + " / " + value;
}

}  // namespace qs
