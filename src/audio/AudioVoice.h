// One playing sound of the audio system: an entity voice or a one-shot.
#pragma once

#include <string>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "audio/AudioSystem.h"
#include "scene/Registry.h"

namespace qs {

class Sound;
class LowpassNode;

struct Voice {
  Sound* sound = nullptr;            // owned; null only while being built
  LowpassNode* lowpass = nullptr;    // owned; spatial voices only
  Bus bus = Bus::Effects;
  float pitch = 1.0f;  // the voice's own, before the time-scale factor
  bool spatial = false;
  bool occlude = true;
  Entity entity = NullEntity;  // null for one-shots
  glm::vec4 occlusion{0.0f, 0.0f, 1.0f, 20000.0f};  // smoothed walls, target walls, volume, cutoff
  std::string cue;
  float doppler = 1.0f;
  glm::vec3 last_position{0.0f};
  bool has_last_position = false;
  glm::vec3 velocity{0.0f};
};

}  // namespace qs
