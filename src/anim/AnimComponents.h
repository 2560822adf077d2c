// The component records of animation, characters and gameplay that the level importer fills or
// the engine tags: graphs, clips for characters and ridden animals, skins, rest poses, morph
// weights, teleporters and the player's tags. Records only; the animation systems give them life.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "scene/Registry.h"
#include "scene/Transform.h"

namespace qs {

struct AnimGraphDef;  // anim/AnimGraphDef.h

// A node's animation graph: the JSON text from the level, the parsed definition (shared by copies
// and never changed), what binding resolved, the parameters and each layer's running state.
struct AnimGraph {
  using Pose = std::vector<Transform>;  // one per node, in the order of nodes

  struct SampledClip {
    std::string clip;
    float weight = 0.0f;
  };
  struct LayerState {
    int32_t current = 0;
    float time = 0.0f;  // normalised: 1 is one length of the state's clips
    float seconds = 0.0f;  // since the state was entered
    int32_t previous = -1;  // -1: none, or the fade starts from the frozen pose
    float previous_time = 0.0f;
    float blend = 1.0f;  // 1: no cross-fade running
    float blend_duration = 0.0f;
    Pose frozen_pose;
    float weight = 1.0f;
    std::vector<float> mask;  // one per node
    std::vector<SampledClip> sampled_clips;
  };
  struct StateChange {
    int32_t layer = 0;
    int32_t state = 0;
  };

  std::string source;
  std::shared_ptr<const AnimGraphDef> definition;
  bool load_tried = false;
  bool enabled = true;
  bool bound = false;
  std::vector<Entity> nodes;
  Pose rest_pose;
  std::vector<std::string> clip_names;
  std::vector<int32_t> clip_index;
  std::vector<std::vector<int32_t>> channel_nodes;
  std::vector<float> values;
  std::vector<bool> set_by_script;
  std::vector<LayerState> layers;
  glm::vec3 previous_position{0.0f};
  glm::vec3 velocity{0.0f};
  float previous_heading = 0.0f;
  float turn_rate = 0.0f;  // degrees per second
  float air_time = 0.0f;
  bool has_motion_sample = false;
  std::vector<StateChange> state_changes;

  // The index into clip_names; -1 when none.
  int32_t FindClip(const std::string& name) const;
  // The parameter's value (its default before any is stored); 0 without a definition or parameter.
  float GetParam(const std::string& name) const;
  // Stores the value and makes the parameter the script's; false without a definition or parameter.
  bool SetParam(const std::string& name, float value);
  bool Trigger(const std::string& name) { return SetParam(name, 1.0f); }
  // -1 without a definition; 0 for an empty name; else the first layer of that name or -1.
  int32_t FindLayer(const std::string& name) const;
  // Enters the first state of that name in the layer; false when there is none.
  bool GoTo(const std::string& state, float blend, int32_t layer);
  // Makes the state current with a cross-fade of duration from the previous state, or from pose
  // when one is given while a cross-fade runs; queues the state change.
  void EnterState(int32_t layer, int32_t state, float duration, const Pose* pose);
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
  bool auto_animate = true;
  glm::vec3 last_position{0.0f};
  bool has_last_position = false;
  float speed = 0.0f;  // smoothed horizontal speed
  float air_time = 0.0f;
  std::string current;  // the clip this animator last started
};

// The gaits of a ridden animal, slowest first.
struct GaitAnimation {
  struct BodyPart {
    Entity entity = NullEntity;
    Transform taken;
  };

  std::vector<std::string> gait_clips;
  std::string stand_clip;
  std::vector<float> gait_speeds;  // from which each gait takes over
  std::vector<float> gait_rates;   // the speed at which each clip plays at rate 1
  glm::vec3 last_position{0.0f};
  glm::vec3 last_heading{0.0f};
  bool has_last_position = false;
  float speed = 0.0f;  // smoothed forward speed, negative backwards
  float driven_speed = 0.0f;  // written by the vehicle step
  float time_since_driven = 1e9f;
  float airborne = 0.0f;  // written by the vehicle step: -1..1 through a leap, 0 on the ground
  float driven_lean = 0.0f;
  float lean_input = 0.0f;
  float lean = 0.0f;  // radians of body pitch
  std::vector<BodyPart> body_parts;
  bool body_parts_taken = false;
  bool level = true;
  float turn = 0.0f;
  float phase = 0.0f;
  std::vector<float> weights;
  std::vector<int32_t> gait_clip_index;
  int32_t stand_clip_index = -1;
  int32_t current_gait = -1;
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
  std::vector<std::string> names;  // the shape keys' names, in the same order; may be empty

  // The up to 8 targets of largest weight magnitude (an override in place of its weight; below
  // 1e-4 never), unordered; returns how many.
  int Strongest(int targetCount, int index[8], float weight[8]) const;
};

struct Teleporter {
  std::string target;  // an object in this level, or the spawn object in `level`
  std::string level;   // empty for this level
  uint8_t has_position = false;
  glm::vec3 position{0.0f};  // engine frame
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
  uint8_t keep_velocity = true;
  uint8_t objects = true;  // dynamic bodies may use it too
  float cooldown = 0.5f;  // seconds
  uint8_t enabled = true;
};

// Tag on the entity "Player" that the level start creates.
struct PlayerTag {};
// Tag on the node whose position is the player's start.
struct PlayerStart {};
// Tag on the player's model node.
struct PlayerModel {};

}  // namespace qs
