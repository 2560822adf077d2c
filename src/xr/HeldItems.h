// The items the VR hands take from the body's hand bones (a torch in the model's hand), how they
// follow the controllers, and giving them back when VR stops: each goes under its hand bone again
// with the local transform it had there. Main thread only.
#pragma once

#include <memory>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "scene/Registry.h"
#include "scene/Transform.h"

namespace qs {

class Scene;
struct Material;
struct VrHandState;

struct HeldItem {
  int hand = 1;                // 0 left, 1 right
  Entity item = NullEntity;
  Transform local;             // the item's local transform under the hand bone, from before
  glm::vec3 world_scale{1.0f};  // the lengths of its world matrix's first three columns then
};

// What the VR hands hold from the body: the items, their materials and whether items were taken.
struct HeldItems {
  std::vector<HeldItem> items;
  std::vector<std::shared_ptr<Material>> item_materials;
  bool taken = false;
};

// -70 degrees about +X: how an item sits in the grip.
glm::quat HeldItemTilt();

// Once per level: every drawn child of the body's hand bones (left, right; null when missing)
// leaves its bone for world space as an item of that hand, with its materials listed; logs the
// counts when any was taken. Only marks the items taken when the arms weren't found.
void TakeItemsFromBodyHands(Scene& scene, HeldItems& held, const Entity handBones[2], bool armsFound);

// Puts hand h's items at its grip (rotation r, then a quarter turn about their own Y) at their
// saved world scale.
void PlaceHeldItems(Registry& registry, const HeldItems& held, int hand, const glm::quat& r, const VrHandState& grip);

// Parents every living item back under its living hand bone (bones: left, right) with its saved
// local transform, skipping entries whose item or bone is gone, then empties the lists and the flag.
void ReturnHeldItems(Registry& registry, const Entity handBones[2], HeldItems& held);

}  // namespace qs
