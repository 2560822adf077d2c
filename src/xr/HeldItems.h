// The items the VR hands took from the body's hand bones, and giving them back when VR stops: each
// goes under its hand bone again with the local transform it had there.
#pragma once

#include <vector>

#include "scene/Registry.h"
#include "scene/Transform.h"

namespace qs {

struct HeldItem {
  int hand = 1;                // 0 left, 1 right
  Entity item = NullEntity;
  Transform local;             // the item's local transform under the hand bone, from before
};

// What the VR hands hold from the body: the items, their materials and whether items were taken.
struct HeldItems {
  std::vector<HeldItem> items;
  std::vector<Entity> item_materials;
  bool taken = false;
};

// Parents every living item back under its living hand bone (bones: left, right) with its saved
// local transform, skipping entries whose item or bone is gone, then empties the lists and the flag.
void ReturnHeldItems(Registry& registry, const Entity handBones[2], HeldItems& held);

}  // namespace qs
