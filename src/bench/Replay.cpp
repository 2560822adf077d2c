// The replay while recording and playback aren't built: always idle.
#include "bench/Replay.h"

#include <random>

#include "app/InputMap.h"
#include "app/Log.h"

namespace qs {

bool Replay::Play(const std::string& path, int64_t seedBase) {
  Log("warn ", "Replay: playback isn't built yet; %s isn't played", path.c_str());
  return false;
}

bool Replay::Record(const std::string& path) {
  Log("warn ", "Replay: recording isn't built yet; %s isn't written", path.c_str());
  return false;
}

void Replay::Finish() {
  m_state = kOff;
  m_armed = false;
}

void Replay::FrameInput(Window& window, InputMap& input, float& dt) {
  input.pad_hook = nullptr;  // the live gamepad, not a recorded one
}

void Replay::InjectUiEvents() {}
void Replay::CaptureUiEvents() {}
void Replay::CheckSync(uint64_t worldHash) {}

uint32_t Replay::LevelStarted(const std::string& levelPath, const std::string& gameData, float& clock) {
  std::random_device source;
  return source();
}

}  // namespace qs
