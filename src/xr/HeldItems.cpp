// Giving the VR hands' items back to the body (see HeldItems.h).
#include "xr/HeldItems.h"

#include "scene/SceneComponents.h"

namespace qs {

void ReturnHeldItems(Registry& registry, const Entity handBones[2], HeldItems& held) {
  for (const HeldItem& entry : held.items) {
    const Entity bone = handBones[entry.hand == 0 ? 0 : 1];
    if (!registry.Valid(entry.item) || !registry.Valid(bone)) continue;
    registry.EmplaceOrReplace<Parent>(entry.item, Parent{bone});
    registry.EmplaceOrReplace<Transform>(entry.item, entry.local);
  }
  held.items.clear();
  held.item_materials.clear();
  held.taken = false;
}

}  // namespace qs
