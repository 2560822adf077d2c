// The game's sound: the output device, the mixer with its five buses (master, music, effects,
// voice, ambience), and later the voices, reverb, occlusion and music that feed it.
// The device comes from SDL2's audio subsystem; when no device opens, or QS_AUDIO_NULL asks for it,
// SDL's paced "dummy" driver stands in, so the mixer runs on every machine.
//
// Not built yet: the mixer plays no sounds and outputs silence; Update and StartLevel have no
// voices to drive. Main thread only, except the device callback (SDL's audio thread), which
// touches nothing of the main thread's state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

namespace qs {

class Scene;
struct Camera;
class PhysicsWorld;

// The mixer's buses, also the index of every per-bus array.
enum class Bus : int32_t { Master = 0, Music = 1, Effects = 2, Voice = 3, Ambience = 4, None = 5 };

class AudioSystem {
 public:
  static constexpr int kBusCount = 5;

  AudioSystem();
  // Shuts the device down, then frees the engine.
  ~AudioSystem();
  AudioSystem(const AudioSystem&) = delete;
  AudioSystem& operator=(const AudioSystem&) = delete;

  // Opens the default output (or the silent one when none opens or QS_AUDIO_NULL is set, not
  // empty and not starting with '0') and starts mixing. True when the mixer runs; false, with
  // "Audio device unavailable - running without sound", when not even the silent one opens.
  // The start-up goes on either way.
  bool Init();
  // Reopens the output on the first device whose name contains one of the names (ignoring ASCII
  // case); empty id and names go back to the default. False when none matched (the current output
  // stays) or the system isn't initialised. The id names a device on backends with device ids;
  // SDL has none, so only the names choose here.
  bool SelectOutput(const std::wstring& id, const std::vector<std::string>& names);
  // Stops and frees voices, mixer and device; nothing when not initialised.
  void Shutdown();

  // The bus's volume setting, valid from construction on, stored unclamped; None gives master's.
  float& BusVolume(Bus bus);
  // "master", "music", "effects", "voice" or "ambience"; "?" for anything else.
  static const char* BusName(Bus bus);

  // Stops the device while paused and starts it again; nothing when not initialised.
  void SetPaused(bool paused);
  // The game's time scale: every voice not on the music bus plays at pitch
  // clamp(sqrt(scale), 0.4, 2.0) times its own; nothing when not initialised.
  void SetTimeScale(float scale);
  // Once a frame: mixer, listener, sources, reverb, occlusion and music.
  void Update(Scene& scene, const Camera& camera, glm::vec3 cameraForward, float dt, PhysicsWorld* physics);
  // At level start: the level's cues, sound sources, autoplay and default reverb.
  void StartLevel(Scene& scene);

  struct Engine;

 private:
  std::unique_ptr<Engine> m_engine;
};

}  // namespace qs
