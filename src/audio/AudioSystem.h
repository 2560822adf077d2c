// The game's sound: the output device, the mixer with its five buses (master, music, effects,
// voice, ambience), the level's sound sources as entity voices, and one-shots.
// Built on our audio engine (src/audio/engine): an SDL2 device, or SDL's paced "dummy" driver
// when no device opens or QS_AUDIO_NULL asks for it, so the mixer runs on every machine.
//
// Graph: master -> endpoint; music and the reverb -> master; effects, voice, ambience -> the
// reverb (which passes its input through and adds its wet signal). Every sound goes to a bus, a
// spatial one through its own low-pass node first.
//
// Every frame Update places the listener at the camera, moves spatial voices with their entities
// (velocities for doppler), blends the reverb zones around the listener into the reverb node and
// occludes spatial voices with ray casts through the physics world.
//
// Main thread only, except the mixing callback on the device thread, which touches only the
// engine's graph and the process-wide mixer statistics.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "audio/engine/ReverbPreset.h"

namespace qs {

class Scene;
class PhysicsWorld;
class AudioEngine;
class Sound;
class OcclusionRays;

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

// A reverb zone a script added: an axis-aligned world box.
struct ScriptReverbZone {
  int32_t id = 0;
  glm::vec3 min{0.0f};
  glm::vec3 max{0.0f};
  std::string preset;
  float blend = 0.0f;  // at least 0
};

// One preset in the last reverb blend with its share.
struct ActiveReverb {
  std::string preset;
  float weight = 0.0f;
};

// The reverb as the last update left it.
struct ReverbState {
  std::vector<ActiveReverb> zones;  // the presets blended, the default last
  ReverbPreset target;              // the blend of this frame
  ReverbPreset current;             // smoothed towards the target, handed to the reverb node
  float level = 0.0f;               // the reverb node's wet level (RMS)
};

// A spatial voice's doppler inputs and result.
struct VoiceDopplerState {
  float pitch = 1.0f;       // the spatialiser's last doppler pitch
  glm::vec3 velocity{0.0f};  // the voice's smoothed velocity
  float speed = 0.0f;       // closing speed towards the listener, positive while approaching
};

// A voice's occlusion: smoothed and target wall counts, and the gain and cutoff applied.
struct OcclusionState {
  float walls = 0.0f;
  float target = 0.0f;
  float volume = 1.0f;
  float cutoff = 20000.0f;  // Hz
};

// One bus's volume and low-pass cutoff in a mixer snapshot.
struct SnapshotEntry {
  Bus bus = Bus::Master;
  float volume = 1.0f;
  float lowpass = 20000.0f;  // Hz
};

using MixSnapshot = std::vector<SnapshotEntry>;

// While by's level is above threshold, bus is turned down to amount (attack and release in s).
struct DuckRule {
  Bus bus = Bus::Music;
  Bus by = Bus::Voice;
  float amount = 0.35f;
  float threshold = 0.02f;
  float attack = 0.08f;
  float release = 0.6f;
};

// A bus as the mixer last computed it: gain = snapshot x volume x duck.
struct BusMixState {
  float volume = 1.0f;
  float snapshot = 1.0f;
  float lowpass = 20000.0f;
  float duck = 1.0f;
  float gain = 1.0f;
  float level = 0.0f;
};

// Cues: named sound events of clips in layers, picked and varied on every play.
struct CueClip {
  std::string file;  // absolute path
  int32_t layer = 1;  // at least 1
  float weight = 1.0f;
};

// What one layer of a cue's last play started.
struct CueLastClip {
  std::string file;
  int32_t layer = 1;
  float volume = 1.0f;
  float pitch = 1.0f;
};

// A cue's definition, then its statistics (kept when the cue is defined again).
struct CueDef {
  std::string name;
  std::vector<CueClip> clips;
  std::string pick = "shuffle";  // "sequence", "shuffle" or anything else: weighted random
  float volume = 1.0f;
  float volume_variance = 0.0f;  // relative, both ways
  float pitch = 1.0f;
  float pitch_variance = 0.0f;   // relative, both ways
  float cooldown = 0.0f;         // seconds of the audio clock between plays; 0: none
  int32_t max_instances = 0;     // plays sounding at once; 0: unlimited
  std::string bus = "effects";
  float radius = 10.0f;          // distance scale of spatial plays

  double last_played = -1e9;
  std::map<int32_t, int32_t> last_pick;  // clip index by layer
  int32_t plays = 0;
  int32_t skipped = 0;
  int32_t playing_base = 0;
  std::vector<CueLastClip> last_clips;
};

struct CueStatsInfo {
  int32_t plays = 0;
  int32_t skipped = 0;
  int32_t playing = 0;  // one-shots of the cue not yet at their end
  std::vector<CueLastClip> last;
};

// Music: one stream on the music bus, a track or a playlist.
struct MusicSettings {
  float volume = 0.6f;
  float fade = 1.0f;   // seconds
  bool loop = true;
  float start = 0.0f;  // seconds into the first track
};

struct MusicState {
  std::string track;
  float position = 0.0f;  // seconds
  float length = 0.0f;
  float volume = 0.0f;    // the track's fade level
  float target = 0.0f;    // the settings' volume
  bool streamed = false;
  int32_t fading = 0;     // older tracks still fading out
  float fading_volume = 0.0f;
  int32_t index = 0;      // 1-based in the playlist; 0 without one
  int32_t count = 0;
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
  // Once a frame, paused or not, with the real (unscaled) frame time, in this order: the clock,
  // the mixer, the listener at the camera (up is +Y) and its velocity, spatial entity voices at
  // their entities (a gone entity keeps its voice's last place), doppler factors, the reverb
  // blend, occlusion through the physics world (may be null: no rays), the music's advance and the
  // pruning. Nothing when not initialised.
  void Update(Scene& scene, glm::vec3 cameraPosition, glm::vec3 cameraForward, float dt, PhysicsWorld* physics);
  // Mixer: snapshots, ducking and meters. None of these needs the system to be initialised; the
  // state lives across levels and Shutdown, and the bus nodes are written only while they exist.
  // Stores the entries under the name, replacing them; a running fade is not affected.
  void DefineSnapshot(const std::string& name, const MixSnapshot& entries);
  // Fades every bus to the snapshot ("default": volume 1 and 20000 Hz) from the values reached,
  // over max(0, fade) seconds; a fade of 0 applies at once. False, nothing changed, for a name
  // neither "default" nor defined.
  bool SetSnapshot(const std::string& name, float fade);
  const std::string& CurrentSnapshot() const;
  // Replaces the rule of the pair; an amount of 1 or more, or a bus ducking itself, only removes.
  void SetDuck(const DuckRule& rule);
  std::vector<DuckRule> Ducks() const;
  // The bus as last computed; 1, 1, 20000, 1, 1, 0 for none.
  BusMixState BusState(Bus bus) const;
  // The bus node's meter read now; 0 when not initialised or for none.
  float BusLevel(Bus bus) const;
  // Advances the fade, smooths the ducking and writes gain and cutoff to every bus node.
  void UpdateMixer(float dt);
  // Frees the older tracks that finished fading out; the others keep their order.
  void PruneFadedMusic();

  // Cues: definitions, statistics and the generator live across levels and Shutdown.
  // Defines or redefines the cue (statistics kept, last picks cleared).
  void DefineCue(const CueDef& cue);
  bool HasCue(const std::string& name) const;
  // Plays every layer of the cue, spatial at *position when given, volumes scaled by the scale.
  // False for a cue not defined (nothing counted) or one refused by its cooldown or its limit
  // (counted as skipped). Without a device the play still counts, but nothing sounds.
  bool PlayCue(const std::string& name, const glm::vec3* position, float volumeScale);
  // All zero for a cue not defined.
  CueStatsInfo CueStats(const std::string& name) const;
  // Later picks and variations repeat exactly after the same seed.
  void SeedCues(uint32_t seed);

  // Music survives level starts and ends with StopMusic, an empty playlist or Shutdown. Nothing
  // plays when not initialised. A path that won't load logs "Could not load sound %s" and leaves
  // the old track fading out.
  // Plays the path as one looping track (start 0); the path already playing only refades.
  void PlayMusic(const std::string& path, float volume, float fade);
  // Plays the list (an empty one stops the music), shuffled or in order; tracks loop only when
  // the list holds one.
  void PlayPlaylist(const std::vector<std::string>& paths, const MusicSettings& settings, bool shuffle);
  // Appends to the playlist (a lone track playing becomes its first entry).
  void QueueTrack(const std::string& path);
  // Moves to the next track now; a shuffled list of three or more never repeats the current one.
  void NextTrack();
  // Empties the playlist and fades the track out over max(0, fade) seconds.
  void StopMusic(float fade);
  MusicState MusicInfo() const;
  // Crossfades from the current track to the path over the settings' fade.
  void PlayTrack(const std::string& path, const MusicSettings& settings);

  // Smooths a velocity from positions frame to frame (0.06 s time constant); a raw speed above 150
  // units/s, a frame of 1e-4 s or less and the first placement all count as standing still.
  static void SourceVelocity(float dt, glm::vec3& last, glm::vec3& velocity, bool& hasLast, glm::vec3 current);
  // Casts the frame's budget of occlusion rays from the listener (rotating through the spatial
  // voices) and smooths every spatial voice's walls into its low-pass node. Without a world, or
  // with a budget of 0, no ray is cast and the targets stay.
  void UpdateOcclusion(glm::vec3 listener, float dt, PhysicsWorld* physics);
  void UpdateOcclusion(glm::vec3 listener, float dt, const OcclusionRays* rays);
  // The entity voice's occlusion; 0, 0, 1, 20000 for an invalid id.
  OcclusionState VoiceOcclusion(int32_t id) const;
  // The entity voice's doppler; pitch 1, no velocity and speed 0 for an invalid id or a voice that
  // isn't spatial.
  VoiceDopplerState VoiceDoppler(int32_t id) const;

  // Reverb presets and zones; none of these needs the system to be initialised.
  // Stores the preset under the lower-cased name, replacing a built-in one too.
  void SetReverbPreset(const std::string& name, const ReverbPreset& preset);
  // Copies the preset of the lower-cased name; false, out untouched, when it isn't defined.
  bool GetReverbPreset(const std::string& name, ReverbPreset& out) const;
  // Adds a world box centre +- |size| / 2 with the preset and fade distance max(0, blend); returns
  // its id (ids keep counting across levels).
  int32_t AddReverbZone(glm::vec3 centre, glm::vec3 size, const std::string& preset, float blend);
  // Removes every script zone of the id; nothing when there is none.
  void RemoveReverbZone(int32_t id);
  // The level's default preset; an empty name means "none".
  void SetDefaultReverb(const std::string& name);
  const std::string& DefaultReverb() const;
  // A copy of the last blend.
  ReverbState ReverbInfo() const;

  // At level start: drops the old voices and the script reverb zones, sets the default reverb name
  // (the new level takes its reverb at once), lets the listener start still, and makes a voice for
  // every sound source that names a file (its `voice` becomes the voice id; -1 when it won't load).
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
  // Update with any ray world (tests script their own).
  void UpdateWithRays(Scene& scene, glm::vec3 cameraPosition, glm::vec3 cameraForward, float dt,
                      const OcclusionRays* rays);
  void MoveVoices(Scene& scene, float dt);
  void BlendReverb(Scene& scene, glm::vec3 listener, float dt);
  // Adds the preset of the name (or "none"'s when it isn't defined) with the weight to the blend.
  void AddPresetWeight(const std::string& name, float weight);
  // The playlist's automatic advance near the current track's end.
  void AdvanceMusic();
  int32_t NextPlaylistIndex();
  // Starts one layer's clip of a cue play as a one-shot.
  void StartCueClip(const CueDef& cue, const CueLastClip& clip, Bus bus, const glm::vec3* position);
  // Frees the current and the fading tracks and forgets the playlist.
  void ReleaseMusic();
  std::unique_ptr<Engine> m_engine;
};

}  // namespace qs
