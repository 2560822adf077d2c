// The world-transform update's memory of the scene's shape: where each entity's records sit in the
// dense storages and an order in which parents come before their children. While no entity joins or
// leaves the Transform, WorldTransform or Parent storages and no parent link is rewritten, an update
// walks this list instead of looking every record up by entity.
#pragma once

#include <cstdint>
#include <vector>

#include "scene/Registry.h"

namespace qs {

struct TransformPlan {
  static constexpr uint32_t kNoParent = 0xFFFFFFFFu;

  // The storages' structure versions the plan was last made (or tried) for.
  bool valid = false;
  bool tried = false;
  uint64_t transforms = 0, worlds = 0, parents = 0;
  // The versions seen by the previous update: a plan is made once the shape stood still for one.
  uint64_t seen_transforms = ~0ull, seen_worlds = ~0ull, seen_parents = ~0ull;

  // Per step: the parent as counted (null for none) and its position in the WorldTransform storage
  // (kNoParent for none). Apart, because an unchanged step needs only the first.
  std::vector<Entity> parent_entity;
  std::vector<uint32_t> parent_world;
  // Each step's position in the Transform and WorldTransform storages; both empty when step k
  // sits at k in both, the usual case, so the walk reads no positions at all.
  std::vector<uint32_t> local, world;
  // Steps [0, upper_count) are the entities whose subtrees are too large for one worker; they run
  // first, on the caller. The rest are whole subtrees, each contiguous, packed into blocks for the
  // pool: block b is steps [blocks[b], blocks[b + 1]).
  size_t upper_count = 0;
  std::vector<uint32_t> blocks;
  // What each Parent record named when the plan was made, in that storage's order: a link
  // rewritten in place changes no structure version.
  std::vector<Entity> named;
};

}  // namespace qs
