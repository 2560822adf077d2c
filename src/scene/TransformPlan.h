// The world-transform update's memory of the scene's shape: where each entity's records sit in the
// dense storages and an order in which parents come before their children. While no entity joins or
// leaves the Transform, WorldTransform or Parent storages and no parent link is rewritten, an update
// walks this list front to back instead of looking every record up by entity.
#pragma once

#include <cstdint>
#include <vector>

#include "scene/Registry.h"

namespace qs {

struct TransformPlan {
  static constexpr int32_t kNoParent = -1;

  struct Step {
    uint32_t local = 0;              // position in the Transform storage
    uint32_t world = 0;              // position in the WorldTransform storage
    int32_t parent = kNoParent;      // the parent's step (earlier in the list), or none
    Entity parent_entity = NullEntity;  // the parent as counted, or null
  };

  // The storages' structure versions the plan was last made (or tried) for.
  bool valid = false;
  bool tried = false;
  uint64_t transforms = 0, worlds = 0, parents = 0;
  // The versions seen by the previous update: a plan is made once the shape stood still for one.
  uint64_t seen_transforms = ~0ull, seen_worlds = ~0ull, seen_parents = ~0ull;

  std::vector<Step> steps;   // roots first (root_count of them), then children, parents first
  size_t root_count = 0;
  std::vector<uint8_t> changed;  // per step, this update: the world was recomputed
  // What each Parent record named when the plan was made, in that storage's order: a link
  // rewritten in place changes no structure version.
  std::vector<Entity> links;
};

}  // namespace qs
