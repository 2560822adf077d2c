// The audio system's private state: the engine and its device, the bus graph, the voices and the
// settings. Only the audio system's own files include this.
#pragma once

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "audio/AudioSystem.h"
#include "audio/AudioVoice.h"
#include "audio/engine/AudioEngine.h"

namespace qs {

// The one process-wide statistics block, and the last callback's start (device thread only).
MixerThreadStats& ProcessMixerStats();
double& ProcessPreviousMixStart();

// A zone that holds the listener, gathered by the reverb blend.
struct ReverbCandidate {
  float volume = 0.0f;
  float weight = 0.0f;
  const std::string* preset = nullptr;
};

// The reverb blend's running sums, in double: a preset's values may be as large as a float goes,
// and their weighted products must not overflow on the way to the blend.
struct ReverbSums {
  double wet = 0.0, room = 0.0, damping = 0.0, pre_delay = 0.0, echo = 0.0, echo_delay = 0.0, echo_feedback = 0.0;
  double echoWeight = 0.0;
};

struct AudioSystem::Engine {
  // Defines the built-in reverb presets.
  Engine();

  // Device layer. The engine owns the SDL device; dummy is true while it runs on SDL's silent
  // driver (so a reopening stays on it).
  std::unique_ptr<AudioEngine> engine;
  bool dummy = false;
  bool paused = false;

  float lastTimeScale = 1.0f;
  float pitchFactor = 1.0f;
  bool initialised = false;

  // Graph, indexed by Bus.
  LowpassNode* buses[kBusCount] = {};
  ReverbNode* reverb = nullptr;

  // Voices: an entity voice's index is its voice id.
  std::vector<Voice> entityVoices;
  std::vector<Voice> oneShots;

  // The audio clock (seconds) and the listener's motion.
  double clock = 0.0;
  glm::vec3 listenerLast{0.0f};
  glm::vec3 listenerForward{0.0f, 0.0f, -1.0f};  // the last finite camera direction
  glm::vec3 listenerVelocity{0.0f};
  bool listenerHasLast = false;

  // Occlusion: where the next ray pass starts among the candidates, and the candidates, kept
  // between frames so gathering them allocates nothing once the list has grown.
  uint64_t occlusionCursor = 0;
  std::vector<Voice*> occlusionCandidates;

  // Reverb: presets by lower-case name, the level's default preset name (in its own case), the
  // script zones, the last blend and the smoothed settings.
  std::map<std::string, ReverbPreset> presets;
  std::string defaultReverb = "none";
  std::vector<ScriptReverbZone> scriptZones;
  int32_t nextZoneId = 1;
  std::vector<ActiveReverb> activeZones;
  ReverbPreset reverbTarget;
  ReverbPreset reverbCurrent;
  float reverbLevel = 0.0f;
  bool reverbSmoothingStarted = false;
  std::vector<ReverbCandidate> reverbCandidates;
  ReverbSums reverbSums;

  // Mixer settings.
  float busVolumes[kBusCount] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  // Mixer: each bus's fade end points and duck state next to what was last applied.
  struct BusMix {
    float fromVolume = 1.0f, toVolume = 1.0f;
    float fromCutoff = 20000.0f, toCutoff = 20000.0f;
    float duckState = 1.0f;
    BusMixState applied;
  };
  BusMix mix[kBusCount];
  float fadeProgress = 1.0f;  // 1: no fade running
  float fadeTime = 0.0f;
  std::map<std::string, MixSnapshot> snapshots;
  std::string currentSnapshot = "default";
  std::vector<DuckRule> ducks{DuckRule{}};

  // Cues by name, and the one generator every cue draws from.
  std::map<std::string, CueDef> cues;
  std::mt19937 cueRandom{std::random_device{}()};

  // Music: the current track (owned, or null) and its path and settings, the older tracks still
  // fading out (owned), and the playlist.
  Sound* music = nullptr;
  std::string musicPath;
  MusicSettings musicSettings;
  std::vector<Sound*> musicFading;
  std::vector<std::string> playlist;
  int32_t musicIndex = -1;
  bool shuffle = false;
  uint32_t shuffleCounter = 12345;

  // Tests only: the node of this index in creation order (0-4 the buses, 5 the reverb) comes out
  // null, as a node the engine couldn't make; -1 never.
  int failNode = -1;
  // Tests only: Init opens the offline device instead of SDL.
  bool offline = false;

  bool Running() const { return initialised && engine; }
  // The sample rate nodes are made at.
  unsigned NodeRate() const {
    unsigned rate = engine ? engine->SampleRate() : 0;
    return rate == 0 ? 48000 : rate;
  }
  // The pitch a voice's sound plays at: its own, times the time-scale factor off the music bus.
  float VoicePitch(const Voice& voice) const {
    return voice.bus == Bus::Music ? voice.pitch : voice.pitch * pitchFactor;
  }
  // Frees one voice's sound and low-pass node.
  static void Release(Voice& voice);
  // Frees a list of voices and empties it.
  void ReleaseAll(std::vector<Voice>& voices);
  // Attaches the voice's sound (through its own low-pass node when it has one) to its bus.
  void Attach(Voice& voice);
};

}  // namespace qs
