// Tests only: the audio system on the offline device, and a look at its voices and graph.
// Nothing here is reachable from the command line or the settings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "audio/AudioSystem.h"

namespace qs {

class Scene;
class OcclusionRays;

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
  // The frame's update with a ray world of the test's own in place of the physics world.
  static void Update(AudioSystem& audio, Scene& scene, glm::vec3 cameraPosition, glm::vec3 cameraForward, float dt,
                     const OcclusionRays* rays);
  static const std::vector<ScriptReverbZone>& ScriptZones(const AudioSystem& audio);
  static uint64_t OcclusionCursor(const AudioSystem& audio);
};

}  // namespace qs
