// The animation records the scene stores: the level's clips, the playing clips, running montages
// and their event queues. The scene only keeps these lists; the animation system plays them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include "scene/Registry.h"

namespace qs {

// One animated property of one node, keyed over time.
struct AnimationChannel {
  Entity target = NullEntity;
  int32_t path = 0;  // 0 translation, 1 rotation, 2 scale, 3 morph weights
  uint8_t step = false;  // hold the earlier key instead of interpolating
  std::vector<float> times;
  std::vector<glm::vec4> values;  // paths 0 to 2; rotation as x, y, z, w
  int32_t weights_per_key = 0;    // path 3 only
  std::vector<float> weights;     // key-major, path 3 only

  // The value at t for paths 0 to 2 (anim/ClipSampling.cpp): held before the first and after the
  // last key, linear between keys (rotation by glm's slerp), the earlier key on a step channel;
  // (0, 0, 0, 0) without keys. Never reads outside the keys, whatever their times.
  glm::vec4 Sample(float t) const;
  // The morph weights at t for path 3, resized to weights_per_key; all 0 without keys.
  void SampleWeights(float t, std::vector<float>& out) const;
};

struct ClipTargets;  // the set of a clip's channel targets, made on first use (anim/ClipPlayback.cpp)

// A named moment of a clip, handed to scripts when playback passes it.
struct AnimationEvent {
  float time = 0.0f;  // seconds
  std::string name;
};

struct AnimationClip {
  std::string name;
  float duration = 0.0f;  // seconds
  std::vector<AnimationChannel> channels;
  int32_t root_channel = -1;  // root-motion channel, -1 when none
  std::vector<AnimationEvent> events;  // sorted by time

  // True when at least one channel target of other is also a target of this clip, whatever the
  // paths; this clip's target set is made once and remade only when its channel count changes.
  bool SharesTargets(const AnimationClip& other) const;

  mutable std::shared_ptr<const ClipTargets> target_set;  // the cache of SharesTargets
};

struct PlayingClip {
  int32_t clip = 0;  // index into the scene's clip list
  float time = 0.0f;
  float speed = 1.0f;
  bool loop = false;
  float weight = 0.0f;
  float target_weight = 1.0f;
  float fade_rate = 0.0f;  // per second; 0 jumps to the target
  bool root_motion = false;
};

struct Montage {
  int32_t id = 0;
  Entity entity = NullEntity;
  int32_t clip = 0;
  float time = 0.0f;
  float speed = 1.0f;
  float blend_in = 0.15f;
  float blend_out = 0.2f;
  float weight = 0.0f;
  bool stopping = false;
  bool interrupted = false;
  float blend_out_left = 0.0f;
  float blend_out_length = 0.001f;
  float weight_at_stop = 0.0f;
  std::vector<bool> mask;  // one per channel of the clip
};

// An animation event waiting for the scripts.
struct AnimEvent {
  Entity entity = NullEntity;
  std::string event_name;
  std::string clip_name;
};

// A montage that ended or was cut off, waiting for the scripts.
struct MontageEnd {
  Entity entity = NullEntity;
  std::string clip_name;
  bool interrupted = false;
};

}  // namespace qs
