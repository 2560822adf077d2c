// The component records of animation, characters and gameplay that the level importer fills or
// the engine tags: graphs, clips for characters and ridden animals, skins, rest poses, morph
// weights, teleporters and the player's tags. Records only; the animation systems give them life.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "scene/Registry.h"

namespace qs {

// An animation graph given as JSON text; the parsed graph and its state come on first use.
struct AnimGraph {
  std::string json;
};

// Tag on every node of a bound animation graph: clips blend over the graph's pose there.
struct GraphPosed {};

struct CharacterAnimation {
  std::string idle_clip;
  std::string walk_clip;
  std::string run_clip;
  std::string jump_clip;
  float walk_speed = 1.4f;
  float run_speed = 4.0f;
};

// The gaits of a ridden animal, slowest first.
struct GaitAnimation {
  std::vector<std::string> gait_clips;
  std::string stand_clip;
  std::vector<float> gait_speeds;
  std::vector<float> gait_rates;
};

// A node's local transform as imported, over which clips blend.
struct RestPose {
  glm::vec3 position{0.0f, 0.0f, 0.0f};
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
  glm::vec3 scale{1.0f, 1.0f, 1.0f};
};

struct Skin {
  std::vector<Entity> joints;  // in the skin's order; null for a joint node without an entity
  std::vector<glm::mat4> inverse_bind_matrices;
};

struct MorphWeights {
  std::vector<float> weights;    // one per morph target
  std::vector<float> overrides;  // NaN where none is set

  // The up to 8 targets of largest weight magnitude (an override in place of its weight; below
  // 1e-4 never), unordered; returns how many.
  int Strongest(int targetCount, int index[8], float weight[8]) const;
};

struct Teleporter {
  std::string destination;  // an object in this level, or an arrival point in another
  std::string level_file;   // empty for this level
  uint8_t has_position = false;
  glm::vec3 position{0.0f};  // Y-up
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
  uint8_t keep_velocity = true;
  uint8_t take_objects = true;
  float cooldown = 0.5f;  // seconds
  uint8_t flag = true;
};

// Tag on the entity "Player" that the level start creates.
struct PlayerTag {};
// Tag on the node whose position is the player's start.
struct PlayerStart {};
// Tag on the player's model node.
struct PlayerModel {};

}  // namespace qs
