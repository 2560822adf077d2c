// The device layer of the audio system on SDL2, mixing silence until voices exist.
#include "audio/AudioSystem.h"

#include <SDL.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "app/Log.h"

namespace qs {

namespace {

constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;
constexpr Uint16 kBufferFrames = 1024;

// SDL's audio thread: nothing is mixed yet, so the output is silence.
void MixCallback(void* user, Uint8* stream, int length) { std::memset(stream, 0, static_cast<size_t>(length)); }

bool NullRequested() {
  const char* value = std::getenv("QS_AUDIO_NULL");
  return value && value[0] != '\0' && value[0] != '0';
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

struct AudioSystem::Engine {
  bool initialised = false;
  bool paused = false;
  SDL_AudioDeviceID device = 0;
  float lastTimeScale = 1.0f;
  float pitchFactor = 1.0f;
  float busVolumes[kBusCount] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};

  // Opens a playback device (null name: the default); 0 when it can't.
  SDL_AudioDeviceID OpenDevice(const char* name) {
    SDL_AudioSpec want{};
    want.freq = kSampleRate;
    want.format = AUDIO_F32SYS;
    want.channels = kChannels;
    want.samples = kBufferFrames;
    want.callback = MixCallback;
    want.userdata = this;
    SDL_AudioSpec have{};
    return SDL_OpenAudioDevice(name, 0, &want, &have, 0);
  }

  // Starts SDL's audio with the driver it picks itself, or with the dummy driver.
  bool StartSubsystem(bool dummy) {
    if (dummy) SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, "dummy", SDL_HINT_OVERRIDE);
    bool ok = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    if (dummy) SDL_ResetHint(SDL_HINT_AUDIODRIVER);
    return ok;
  }
};

AudioSystem::AudioSystem() : m_engine(std::make_unique<Engine>()) {}

AudioSystem::~AudioSystem() { Shutdown(); }

bool AudioSystem::Init() {
  Engine& e = *m_engine;
  if (e.initialised) return true;
  bool nullMode = NullRequested();
  if (!nullMode) {
    if (e.StartSubsystem(false)) {
      e.device = e.OpenDevice(nullptr);
      if (e.device == 0) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
  }
  if (e.device == 0) {
    if (e.StartSubsystem(true)) {
      e.device = e.OpenDevice(nullptr);
      if (e.device == 0) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    if (e.device == 0) {
      Log("warn ", "Audio device unavailable - running without sound");
      return false;
    }
    if (nullMode) {
      Log("info ", "Audio: mixing to a silent device (QS_AUDIO_NULL)");
    } else {
      Log("warn ", "Audio device unavailable - mixing to a silent one");
    }
  }
  e.initialised = true;
  e.paused = false;
  SDL_PauseAudioDevice(e.device, 0);
  return true;
}

bool AudioSystem::SelectOutput(const std::wstring& id, const std::vector<std::string>& names) {
  Engine& e = *m_engine;
  if (!e.initialised) return false;
  std::string chosenName = "the default output";
  bool chosen = false;
  if (!id.empty() || !names.empty()) {
    int count = SDL_GetNumAudioDevices(0);
    if (count < 0) return false;
    for (int i = 0; i < count && !chosen; ++i) {
      const char* deviceName = SDL_GetAudioDeviceName(i, 0);
      if (!deviceName) continue;
      std::string lowered = Lower(deviceName);
      for (const std::string& wanted : names) {
        if (lowered.find(Lower(wanted)) != std::string::npos) {
          chosenName = deviceName;
          chosen = true;
          break;
        }
      }
    }
    if (!chosen) return false;
  }

  if (e.device != 0) SDL_CloseAudioDevice(e.device);
  e.device = e.OpenDevice(chosen ? chosenName.c_str() : nullptr);
  if (e.device == 0) {
    Log("warn ", "Audio: couldn't open %s; back to the default output", chosenName.c_str());
    e.device = e.OpenDevice(nullptr);
    if (e.device == 0) {
      Log("warn ", "Audio device unavailable - running without sound");
      return false;
    }
    chosenName = "the default output";
  }
  if (!e.paused) SDL_PauseAudioDevice(e.device, 0);
  Log("info ", "Audio: playing through %s", chosenName.c_str());
  return true;
}

void AudioSystem::Shutdown() {
  Engine& e = *m_engine;
  if (!e.initialised) return;
  if (e.device != 0) SDL_CloseAudioDevice(e.device);
  e.device = 0;
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  e.initialised = false;
}

float& AudioSystem::BusVolume(Bus bus) {
  int index = static_cast<int>(bus);
  if (index < 0 || index >= kBusCount) index = static_cast<int>(Bus::Master);
  return m_engine->busVolumes[index];
}

const char* AudioSystem::BusName(Bus bus) {
  switch (bus) {
    case Bus::Master: return "master";
    case Bus::Music: return "music";
    case Bus::Effects: return "effects";
    case Bus::Voice: return "voice";
    case Bus::Ambience: return "ambience";
    default: return "?";
  }
}

void AudioSystem::SetPaused(bool paused) {
  Engine& e = *m_engine;
  if (!e.initialised) return;
  e.paused = paused;
  if (e.device != 0) SDL_PauseAudioDevice(e.device, paused ? 1 : 0);
}

void AudioSystem::SetTimeScale(float scale) {
  Engine& e = *m_engine;
  if (!e.initialised || scale == e.lastTimeScale) return;  // a NaN always counts as a change
  e.lastTimeScale = scale;
  e.pitchFactor = std::clamp(std::sqrt(scale), 0.4f, 2.0f);
  // No voice plays yet, so no pitch is written.
}

void AudioSystem::Update(Scene& scene, const Camera& camera, glm::vec3 cameraForward, float dt,
                         PhysicsWorld* physics) {}

void AudioSystem::StartLevel(Scene& scene) {}

}  // namespace qs
