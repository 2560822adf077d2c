// The audio component records that the level importer fills: sound sources and reverb zones.
#pragma once

#include <cstdint>
#include <string>

#include <glm/vec3.hpp>

namespace qs {

struct SoundSource {
  std::string file;
  float volume = 1.0f;
  float radius = 10.0f;
  uint8_t loop = false;
  uint8_t autoplay = false;
  uint8_t spatial = true;
  float pitch = 1.0f;
  std::string bus = "effects";
  uint8_t occlude = true;
  std::string cue;
  float doppler = 1.0f;
  int32_t voice = -1;  // -1 until a voice plays it
};

// A box in the entity's space that gives the listener its preset; it fades in over `blend` world
// units from its side faces (never below 0).
struct ReverbZone {
  std::string preset = "room";
  glm::vec3 min{-1.0f, -1.0f, -1.0f};
  glm::vec3 max{1.0f, 1.0f, 1.0f};
  float blend = 2.0f;
};

}  // namespace qs
