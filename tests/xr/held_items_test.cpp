// Giving the VR hands' items back to the body's hand bones when VR stops.
#include <gtest/gtest.h>

#include "render/Material.h"
#include "scene/SceneComponents.h"
#include "xr/HeldItems.h"

namespace qs {
namespace {

// Runs ReturnHeldItems on hand-filled lists in a bare registry, without VR hands or a scene. An
// entry names the hand, the item and the local transform to restore, and the hand's number picks
// the bone from the two-element array. Both tests expect an empty list afterwards, whether or not
// an item could be given back.
TEST(HeldItems, ReturnToTheirHandBoneWithTheirOldLocalTransform) {
  Registry registry;
  const Entity bones[2] = {registry.Create(), registry.Create()};
  const Entity sword = registry.Create(), torch = registry.Create(), gone = registry.Create();
  registry.Emplace<Parent>(sword, Parent{NullEntity});  // held by the VR hand, parented elsewhere
  // A default transform, so the values checked at the end can only come from the held entry.
  registry.Emplace<Transform>(sword);
  Transform before;
  before.position = {0.1f, -0.05f, 0.2f};
  before.rotation = glm::quat(0.7071f, 0.0f, 0.7071f, 0.0f);
  before.scale = {1.5f, 1.5f, 1.5f};
  // Its handle is still listed below, and the return has to pass over it.
  registry.Destroy(gone);

  HeldItems held;
  held.items = {{1, sword, before, glm::vec3(1.5f)}, {0, torch, Transform{}, glm::vec3(1.0f)}, {1, gone, Transform{}, glm::vec3(1.0f)}};
  held.item_materials = {std::make_shared<Material>()};
  held.taken = true;
  ReturnHeldItems(registry, bones, held);

  ASSERT_TRUE(registry.AllOf<Parent>(sword));
  EXPECT_EQ(registry.Get<Parent>(sword).parent, bones[1]) << "the right hand's item goes to the right bone";
  const Transform& after = registry.Get<Transform>(sword);
  EXPECT_EQ(after.position, before.position);
  EXPECT_EQ(after.rotation, before.rotation);
  EXPECT_EQ(after.scale, before.scale);
  EXPECT_EQ(registry.Get<Parent>(torch).parent, bones[0]) << "a parent is added when the item had none";
  EXPECT_FALSE(registry.Valid(gone));
  EXPECT_TRUE(held.items.empty());
  EXPECT_TRUE(held.item_materials.empty());
  EXPECT_FALSE(held.taken);
}

TEST(HeldItems, AGoneHandBoneLeavesTheItemWhereItIs) {
  Registry registry;
  Entity bones[2] = {registry.Create(), registry.Create()};
  // The array keeps the stale handle, so the bone must be checked before an item is parented to
  // it.
  registry.Destroy(bones[1]);
  const Entity item = registry.Create();
  HeldItems held;
  held.items = {{1, item, Transform{}}};
  ReturnHeldItems(registry, bones, held);
  EXPECT_FALSE(registry.AllOf<Parent>(item));
  EXPECT_TRUE(held.items.empty());
}

}  // namespace
}  // namespace qs
