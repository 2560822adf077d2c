// Taking items from the body's hands, placing them in the controllers and giving them back (see
// HeldItems.h).
#include "xr/HeldItems.h"

#include "app/core/GameContext.h"
#include "app/core/Log.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "xr/VrHands.h"

namespace qs {

// Moves drawn items between the body's hand bones and the controllers. Taking one saves its local
// transform and world scale and cuts it from its bone; placing then rewrites its transform from
// the grip, and returning restores the parent and the saved local transform. The HeldItems lists
// carry this state between the calls.
glm::quat HeldItemTilt() { return glm::angleAxis(glm::radians(-70.0f), glm::vec3(1.0f, 0.0f, 0.0f)); }

void TakeItemsFromBodyHands(Scene& scene, HeldItems& held, const Entity handBones[2], bool armsFound) {
  held.taken = true;
  if (!armsFound) return;
  Registry& registry = scene.registry;
  // Collected first and changed afterwards, because removing Parent inside the loop would alter
  // the view being walked.
  std::vector<HeldItem> taken;
  for (int h = 0; h < 2; ++h) {
    const Entity bone = handBones[h];
    if (bone == NullEntity || !registry.Valid(bone)) continue;
    registry.View<Parent>().Each([&](Entity e, const Parent& parent) {
      if (parent.parent == bone && registry.AllOf<MeshRenderer>(e)) taken.push_back({h, e, Transform{}, glm::vec3(1.0f)});
    });
  }
  int counts[2] = {0, 0};
  for (HeldItem& item : taken) {
    ++counts[item.hand];
    if (const Transform* local = registry.TryGet<Transform>(item.item)) item.local = *local;
    // Read while the parent is still there. A bone scaled 0.01 with an item scaled 100 gives world
    // scale 1, which the item needs once the bone's scale no longer applies.
    const glm::mat4 world = scene.WorldMatrix(item.item);
    item.world_scale = ScaleOf(world);
    registry.Remove<Parent>(item.item);
    // In world space now: its transform becomes what its world matrix was.
    scene.SetWorldMatrix(item.item, world);
    held.items.push_back(item);
    // The whole subtree is searched, since an item can have drawn children of its own. A material
    // used by two primitives is listed twice.
    for (const auto& [e, depth] : CollectSubtree(registry, item.item)) {
      const MeshRenderer* renderer = registry.TryGet<MeshRenderer>(e);
      if (!renderer) continue;
      for (const MeshPrimitive& primitive : renderer->primitives)
        if (primitive.second) held.item_materials.push_back(primitive.second);
    }
  }
  if (!taken.empty())
    Log("info ", "VR: %d item(s) from the body's left hand and %d from its right in the controllers", counts[0],
        counts[1]);
}

void PlaceHeldItems(Registry& registry, const HeldItems& held, int hand, const glm::quat& r, const VrHandState& grip) {
  const glm::quat rotation = r * glm::angleAxis(glm::radians(90.0f), glm::vec3(0.0f, 1.0f, 0.0f));
  const glm::vec3 position = grip.position - 0.0055f * grip.up - 0.0075f * grip.forward;
  for (const HeldItem& item : held.items) {
    if (item.hand != hand || !registry.Valid(item.item)) continue;
    // The item has no parent now, so this local transform is also its world transform.
    registry.EmplaceOrReplace<Transform>(item.item, Transform{position, rotation, item.world_scale});
  }
}

void ReturnHeldItems(Registry& registry, const Entity handBones[2], HeldItems& held) {
  for (const HeldItem& entry : held.items) {
    const Entity bone = handBones[entry.hand == 0 ? 0 : 1];
    if (!registry.Valid(entry.item) || !registry.Valid(bone)) continue;
    registry.EmplaceOrReplace<Parent>(entry.item, Parent{bone});
    registry.EmplaceOrReplace<Transform>(entry.item, entry.local);
  }
  // Entries skipped above are dropped too, so a second call finds nothing to return.
  held.items.clear();
  held.item_materials.clear();
  held.taken = false;
}

}  // namespace qs
