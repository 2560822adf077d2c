// Tests only: the audio system on the offline device, and a look at its voices and graph.
// Nothing here is reachable from the command line or the settings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/AudioSystem.h"

namespace qs {

struct Voice;
class LowpassNode;
class ReverbNode;

struct AudioTestHook {
  // Init on the offline device: nothing mixes until Render.
  static bool InitOffline(AudioSystem& audio);
  // The next Init makes the node of this creation index (0-4 the buses, 5 the reverb) come out
  // null, as a node the engine couldn't make; -1 turns it off.
  static void FailNode(AudioSystem& audio, int index);
  // Mixes frames stereo frames on the offline device (0 when not offline).
  static std::vector<float> Render(AudioSystem& audio, uint32_t frames);
  static AudioEngine* Engine(AudioSystem& audio);
  static const std::vector<Voice>& EntityVoices(const AudioSystem& audio);
  static const std::vector<Voice>& OneShots(const AudioSystem& audio);
  static LowpassNode* BusNode(const AudioSystem& audio, Bus bus);
  static ReverbNode* Reverb(const AudioSystem& audio);
  static float PitchFactor(const AudioSystem& audio);
  static const std::string& DefaultReverb(const AudioSystem& audio);
};

}  // namespace qs
