// The requests that start a clip or a montage, and the animation entry points outside qs::Scene:
// channel sampling for the graph runtime and the sprite flip-books.
// The playback itself is the animation part of qs::Scene (scene/Scene.h). Main thread only.
#pragma once

#include <string>
#include <vector>

#include <glm/vec4.hpp>

namespace qs {

class Scene;
struct AnimationChannel;

struct PlayOptions {
  bool loop = false;
  float speed = 1.0f;
  float fade = 0.0f;  // seconds; 0 or less starts at full weight at once
  bool root_motion = false;  // the root channel's horizontal travel moves the character's top node
};

struct MontageOptions {
  std::vector<std::string> mask;  // node names; empty drives every channel
  bool children = true;           // a name also covers the nodes below it
  float blend_in = 0.15f;         // seconds
  float blend_out = 0.2f;         // seconds
  float speed = 1.0f;
  float start = 0.0f;  // seconds, clamped into the clip
};

// channel.Sample(t), for the graph runtime and montages.
glm::vec4 SampleChannel(const AnimationChannel& channel, float t);

// Steps every sprite flip-book at its rate, looping or stopping on the run's last cell, and keeps
// every sprite's cell inside its grid.
void UpdateSprites(Scene& scene, float dt);

}  // namespace qs
