// The audio system's private state: the engine and its device, the bus graph, the voices and the
// settings. Only the audio system's own files include this.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "audio/AudioSystem.h"
#include "audio/AudioVoice.h"
#include "audio/engine/AudioEngine.h"

namespace qs {

// The one process-wide statistics block, and the last callback's start (device thread only).
MixerThreadStats& ProcessMixerStats();
double& ProcessPreviousMixStart();

struct AudioSystem::Engine {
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

  // Reverb: the level's default preset name.
  std::string defaultReverb = "none";

  // Mixer settings.
  float busVolumes[kBusCount] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};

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
