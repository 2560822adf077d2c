// The engine's devices: an SDL2 playback device on the driver SDL picks (SDL_AUDIODRIVER), on
// SDL's paced "dummy" driver, or an offline device that the caller pumps with Render.
#include <chrono>

#include "EngineImpl.h"
#include "QuietProbe.h"

namespace qs {

namespace {
double SecondsNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

// SDL audio runs one driver at a time, so asking for the other kind quits the subsystem before
// starting it again, while asking for the same kind changes nothing. After a failure sdlAudio
// stays false and the next call tries afresh.
bool AudioEngine::Impl::StartSdlAudio(bool dummy, std::string* error) {
  if (sdlAudio && sdlDummy == dummy) return true;
  StopSdlAudio();
  // The override priority beats a driver named by the SDL_AUDIODRIVER environment variable. The
  // hint is reset right after the init, whether that worked or not, so a later start without dummy
  // sees the environment's choice again.
  if (dummy) SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, "dummy", SDL_HINT_OVERRIDE);
  const QuietProbe quiet;
  bool ok = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
  if (dummy) SDL_ResetHint(SDL_HINT_AUDIODRIVER);
  if (!ok) {
    if (error) *error = SDL_GetError();
    return false;
  }
  sdlAudio = true;
  sdlDummy = dummy;
  const char* name = SDL_GetCurrentAudioDriver();
  driver = name ? name : "";
  return true;
}

void AudioEngine::Impl::StopSdlAudio() {
  if (!sdlAudio) return;
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  sdlAudio = false;
  driver.clear();
}

void AudioEngine::DeviceCallback(void* user, unsigned char* stream, int length) {
  auto* engine = static_cast<AudioEngine*>(user);
  // length counts bytes and a stereo float frame takes 8, so 8192 bytes make 1024 frames.
  uint32_t frames = uint32_t(length) / uint32_t(sizeof(float) * kChannels);
  const Impl& e = *engine->m_impl;
  double begin = e.observer ? SecondsNow() : 0.0;
  engine->Mix(reinterpret_cast<float*>(stream), frames);
  if (e.observer) e.observer(e.observerUser, frames, begin, SecondsNow());
}

void AudioEngine::SetMixObserver(MixObserver observer, void* user) {
  m_impl->observer = observer;
  m_impl->observerUser = user;
}

bool AudioEngine::OpenDevice(const char* name, bool dummyDriver, std::string* error) {
  CloseDevice();
  Impl& e = *m_impl;
  if (!e.StartSdlAudio(dummyDriver, error)) return false;
  SDL_AudioSpec want{};
  want.freq = int(e.sampleRate);
  want.format = AUDIO_F32SYS;
  want.channels = kChannels;
  want.samples = kDeviceBufferFrames;
  want.callback = &AudioEngine::DeviceCallback;
  want.userdata = this;
  SDL_AudioSpec have{};
  const QuietProbe quiet;
  // The last 0 allows no changes, so SDL converts to the hardware's format itself and have needs
  // no check.
  e.device = SDL_OpenAudioDevice(name, 0, &want, &have, 0);
  if (e.device == 0) {
    if (error) *error = SDL_GetError();
    e.StopSdlAudio();
    return false;
  }
  return true;
}

void AudioEngine::OpenOfflineDevice() {
  CloseDevice();
  m_impl->offline = true;
}

void AudioEngine::CloseDevice() {
  Impl& e = *m_impl;
  if (e.device != 0) {
    SDL_CloseAudioDevice(e.device);  // waits for a callback under way
    e.device = 0;
  }
  // The flag falls only once no callback can run, which leaves this thread free to empty the
  // queue. Draining applies the waiting Destroy requests, and the collection then frees those
  // nodes.
  e.deviceRunning = false;
  e.offline = false;
  e.DrainCommands();
  CollectGarbage();
}

bool AudioEngine::StartDevice() {
  Impl& e = *m_impl;
  if (e.device == 0) return false;
  // Set before the callback can fire: Push drains the queue itself while the flag is false, and
  // would pop commands alongside the device thread.
  e.deviceRunning = true;
  SDL_PauseAudioDevice(e.device, 0);
  return true;
}

bool AudioEngine::StopDevice() {
  Impl& e = *m_impl;
  if (e.device == 0) return false;
  SDL_PauseAudioDevice(e.device, 1);  // returns once no callback runs
  e.deviceRunning = false;
  e.DrainCommands();
  return true;
}

bool AudioEngine::IsDeviceOpen() const { return m_impl->device != 0 || m_impl->offline; }

bool AudioEngine::IsOffline() const { return m_impl->offline; }

std::string AudioEngine::DriverName() const { return m_impl->driver; }

std::vector<std::string> AudioEngine::PlaybackDeviceNames(bool dummyDriver) {
  std::vector<std::string> names;
  Impl& e = *m_impl;
  // An open device keeps its driver, whatever dummyDriver says, since switching would quit SDL
  // audio under it.
  if (e.device == 0 && !e.StartSdlAudio(dummyDriver, nullptr)) return names;
  int count = SDL_GetNumAudioDevices(0);
  for (int i = 0; i < count; ++i)
    if (const char* n = SDL_GetAudioDeviceName(i, 0)) names.emplace_back(n);
  return names;
}

}  // namespace qs
