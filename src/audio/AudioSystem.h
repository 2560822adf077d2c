// The game's sound: the output device, the mixer with its five buses (master, music, effects,
// voice, ambience), the level's sound sources as entity voices, and one-shots.
// Built on our audio engine (src/audio/engine): an SDL2 device, or SDL's paced "dummy" driver
// when no device opens or QS_AUDIO_NULL asks for it, so the mixer runs on every machine.
//
// Graph: master -> endpoint; music and the reverb -> master; effects, voice, ambience -> the
// reverb (which passes its input through and adds its wet signal). Every sound goes to a bus, a
// spatial one through its own low-pass node first.
//
// Main thread only, except the mixing callback on the device thread, which touches only the
// engine's graph and the process-wide mixer statistics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

namespace qs {

class Scene;
struct Camera;
class PhysicsWorld;
class AudioEngine;
class Sound;

// The mixer's buses, also the index of every per-bus array.
enum class Bus : int32_t { Master = 0, Music = 1, Effects = 2, Voice = 3, Ambience = 4, None = 5 };

struct OcclusionSettings {
  bool enabled = true;
  int32_t rays = 16;  // ray budget per frame
  float wall_volume = 0.45f;
  float wall_cutoff = 1200.0f;  // Hz
  float smoothing = 0.12f;      // seconds
  int32_t rays_used = 0;        // rays cast by the last occlusion pass
};

// A plain copy of the mixing thread's statistics (each field read on its own).
struct MixerStatsValues {
  uint64_t callbacks = 0;
  uint64_t frames = 0;
  float load = 0.0f;
  float peak_load = 0.0f;
  float max_gap = 0.0f;  // ms
  float buffer_ms = 0.0f;
};

// Written by the device thread, read by the main thread; one for the whole process.
struct MixerThreadStats {
  std::atomic<uint64_t> callbacks{0};
  std::atomic<uint64_t> frames{0};
  std::atomic<float> load{0.0f};
  std::atomic<float> peak_load{0.0f};
  std::atomic<float> max_gap{0.0f};
  std::atomic<float> buffer_ms{0.0f};
};

// Folds one callback of the frames at the sample rate (0 means 48000), begun at t0 and ended at t1
// (seconds, monotonic), into the statistics; previousStart is the last callback's start (0: none).
void RecordMixCallback(MixerThreadStats& stats, double& previousStart, uint32_t frames, uint32_t sampleRate,
                       double t0, double t1);

class AudioSystem {
 public:
  static constexpr int kBusCount = 5;

  // Global doppler scale, times each spatial voice's own factor; never below 0.
  float doppler = 1.0f;
  OcclusionSettings occlusion;

  AudioSystem();
  // Shuts the device down, then frees the engine block.
  ~AudioSystem();
  AudioSystem(const AudioSystem&) = delete;
  AudioSystem& operator=(const AudioSystem&) = delete;

  // Opens the default output (or the silent dummy one when none opens or QS_AUDIO_NULL is set, not
  // empty and not starting with '0'), builds the bus graph and starts mixing. True when the mixer
  // runs; false, logged, when not even the silent device opens or a node can't be made.
  bool Init();
  // Reopens the output on the first listed device whose name contains one of the names (ASCII
  // case ignored); empty id and names go back to the default. False when nothing matched (the
  // output stays), the reopening failed twice, or the system isn't initialised. SDL has no device
  // ids, so the id never chooses a device here; only the names do.
  bool SelectOutput(const std::wstring& id, const std::vector<std::string>& names);
  // Frees every voice, the graph and the device; nothing when not initialised. Settings stay.
  void Shutdown();

  // "sfx"/"effect" -> effects, "ambient" -> ambience, then the five names (ASCII case ignored);
  // false, bus untouched, for anything else ("none" and "" included).
  static bool ParseBus(const std::string& name, Bus& bus);
  // "master", "music", "effects", "voice" or "ambience"; "?" for anything else.
  static const char* BusName(Bus bus);
  // The bus's volume setting, valid from construction on, stored unclamped; None gives master's.
  float& BusVolume(Bus bus);
  // A copy of the mixing thread's statistics.
  MixerStatsValues MixerStats() const;
  // Sets the peak load and the longest gap back to 0.
  void ResetMixerPeaks();

  // Stops the device while paused (voices, fades and meters hold still) and starts it again;
  // nothing when not initialised.
  void SetPaused(bool paused);
  // The game's time scale: every voice not on the music bus plays at pitch
  // clamp(sqrt(scale), 0.4, 2.0) times its own; nothing when not initialised or unchanged.
  void SetTimeScale(float scale);
  // Once a frame: the bus volumes (clamped to [0, 1]) and the pruning of finished one-shots.
  void Update(Scene& scene, const Camera& camera, glm::vec3 cameraForward, float dt, PhysicsWorld* physics);

  // At level start: drops the old voices, sets the default reverb name, and makes a voice for every
  // sound source that names a file (its `voice` becomes the voice id; -1 when the file won't load).
  void StartLevel(Scene& scene);
  // A sound from the UTF-8 path, streamed or decoded, attached to nothing and stopped; null, with
  // "Could not load sound %s", when the file is missing, empty, truncated or not audio.
  static Sound* LoadSound(AudioEngine& engine, const std::string& path, bool stream);
  // Plays a file once, decoded, at the volume, spatial at *position when given; master plays on
  // effects. Nothing when not initialised or the file won't load ("Could not load sound %s").
  void PlayOneShot(const std::string& file, float volume, const glm::vec3* position, Bus bus);
  // Frees every entity voice.
  void ClearEntityVoices();
  // Removes the one-shots that reached their end; the others keep their order.
  void PruneOneShots();

  // Entity voices by id; an id out of range does nothing or returns the default (false, 0).
  // Starts the voice (rewinding a finished one); fromStart seeks to frame 0 first.
  void PlayEntityVoice(int32_t id, bool fromStart);
  // Stops the voice at once.
  void StopVoice(int32_t id);
  // The voice's own pitch, clamped to [0.05, 8], times the time-scale factor off the music bus.
  void SetVoicePitch(int32_t id, float pitch);
  // The sound's volume, max(0, volume).
  void SetVoiceVolume(int32_t id, float volume);
  // Started and inside its start and stop times.
  bool IsVoicePlaying(int32_t id) const;
  // RMS level after the voice's own low-pass node; 0 for a voice without one (non-spatial).
  float VoiceLevel(int32_t id) const;

  struct Engine;

 private:
  friend struct AudioTestHook;
  bool BuildGraph();
  void ReleaseGraph();
  std::unique_ptr<Engine> m_engine;
};

}  // namespace qs
