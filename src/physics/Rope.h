// Ropes and chains laid along a path: the description the level importer reads from a rope node,
// and the builder that turns it into the rope's links. The links are entities under the rope's
// entity, one per stretch of the path; their bodies and the joints between them are the physics
// world's to add.
//
// Main thread only: it writes the scene.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "scene/Registry.h"

namespace qs {

class Scene;

struct RopeDesc {
  std::vector<glm::vec3> points;  // the path, Y-up, in the rope entity's space
  uint8_t chain = false;          // a chain of links rather than a rope of segments
  float radius = 0.03f;
  float segment_length = 0.15f;
  float mass = 0.4f;
  float bend_angle = 60.0f;  // degrees
  std::string start_object;  // the object the start hangs on; empty for none
  std::string end_object;
  uint8_t pin_start = true;
  uint8_t pin_end = false;
  float break_strength = 0.0f;  // 0: unbreakable
  glm::vec3 color{0.55f, 0.42f, 0.25f};
};

// The most links one rope is cut into; a longer path gets longer links.
inline constexpr size_t kMaxRopeLinks = 10000;

// Cuts the path into links no longer than the segment length (fewer, longer ones past the link
// limit) and makes one entity per link under the rope's entity, named after it with "_link_" and
// the link's number, placed at the link's middle with its Y axis along the link, and tagged
// qs::Rope; logs "Rope %s: %zu %s of %.2f m (%.1f m), %zu joints". A path of fewer than two distinct
// points, or one whose length isn't finite, makes no links; a rope entity that isn't valid, nothing.
void BuildRope(Scene& scene, Entity rope, const RopeDesc& desc);

}  // namespace qs
