// Items taken from the body's hands into the controllers: which are taken, where they are held and
// how they go back.
#include <gtest/gtest.h>

#include "render/GlObjects.h"

#include "app/core/GameContext.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "support/LogCapture.h"
#include "xr/HeldItems.h"
#include "xr/VrHands.h"

namespace qs {
namespace {

// A body of scale 2 with two hand bones. Under the right bone hang a torch, which has a flame as
// its child, and a socket that draws nothing; the left bone is empty. Taking items must therefore
// find exactly one, the torch, and carry the flame along as part of it.
class BodyHands : public ::testing::Test {
 protected:
  void SetUp() override {
    glObjectsEnabled = false;  // meshes without an OpenGL context
    Transform bodyAt;
    bodyAt.position = {0.0f, 1.0f, 0.0f};
    // Makes local and world scale differ, so that a mix-up of the two shows: the torch's 0.25 is
    // 0.5 in the world.
    bodyAt.scale = glm::vec3(2.0f);
    body = scene.CreateEntity("Body", bodyAt);
    for (int h = 0; h < 2; ++h) {
      bones[h] = scene.CreateEntity(h == 0 ? "LeftHand" : "RightHand", Transform{});
      scene.registry.Emplace<Parent>(bones[h], Parent{body});
    }
    Transform torchAt;
    torchAt.position = {0.0f, 0.1f, 0.05f};
    // The turn, offset and scale are all unlike the defaults, so putting the torch back with a
    // fresh Transform would be noticed.
    torchAt.rotation = glm::angleAxis(0.3f, glm::vec3(0.0f, 0.0f, 1.0f));
    torchAt.scale = {0.25f, 0.25f, 0.25f};
    torch = Drawn("Torch", bones[1], torchAt);
    // Parented to the torch and not to the bone, so it is no item of its own although it is drawn.
    flame = Drawn("Flame", torch, Transform{});
    const Entity empty = scene.CreateEntity("Socket", Transform{});  // nothing drawn: not an item
    scene.registry.Emplace<Parent>(empty, Parent{bones[1]});
    // Brings the world matrices in line with the parents just set, including the body's scale.
    scene.UpdateWorldTransforms();
  }

  // Gives the entity two primitives, one with a material of its own and one with none, so code
  // that gathers materials has to skip the null.
  Entity Drawn(const std::string& name, Entity parent, const Transform& at) {
    const Entity e = scene.CreateEntity(name, at);
    MeshRenderer renderer;
    renderer.primitives.emplace_back(MakeBoxMesh(glm::vec3(0.05f), 1.0f), std::make_shared<Material>());
    renderer.primitives.emplace_back(MakeBoxMesh(glm::vec3(0.05f), 1.0f), nullptr);
    scene.registry.Emplace<MeshRenderer>(e, std::move(renderer));
    scene.registry.Emplace<Parent>(e, Parent{parent});
    return e;
  }

  test::LogCapture log;
  Scene scene;
  Entity body, bones[2], torch, flame;
  HeldItems held;
};

TEST_F(BodyHands, TheTorchMovesIntoTheRightControllerAndBackUnderItsBone) {
  // A copy, since the component itself changes while the torch is held.
  const Transform before = scene.registry.Get<Transform>(torch);
  TakeItemsFromBodyHands(scene, held, bones, true);
  EXPECT_TRUE(held.taken);
  EXPECT_TRUE(log.Has("info ", "VR: 0 item(s) from the body's left hand and 1 from its right in the controllers"));
  ASSERT_EQ(held.items.size(), 1u);
  EXPECT_EQ(held.items[0].hand, 1);
  EXPECT_EQ(held.items[0].item, torch);
  EXPECT_NEAR(glm::distance(held.items[0].world_scale, glm::vec3(0.5f)), 0.0f, 1e-5f) << "2 x 0.25";
  EXPECT_FALSE(scene.registry.AllOf<Parent>(torch)) << "the item lives in world space";
  // Torch and flame have four primitives between them, two of those without a material.
  EXPECT_EQ(held.item_materials.size(), 2u) << "the torch's and its flame's materials, no null";

  VrHandState grip;
  grip.position = {0.3f, 1.2f, -0.4f};
  grip.forward = {0.0f, 0.0f, -1.0f};
  grip.up = {0.0f, 1.0f, 0.0f};
  const glm::quat hand = glm::angleAxis(0.5f, glm::vec3(0.0f, 1.0f, 0.0f));
  // The rotation comes in separately from the grip. The hand is turned by 0.5 rad here while
  // forward and up are not, which shows which of the two each result follows.
  PlaceHeldItems(scene.registry, held, 1, hand * HeldItemTilt(), grip);
  // Comes after the right hand's call, so if the hand index were ignored the torch would end up at
  // this default state.
  PlaceHeldItems(scene.registry, held, 0, glm::quat(1, 0, 0, 0), VrHandState{});  // the left hand holds nothing
  scene.UpdateWorldTransforms();
  const glm::mat4 world = scene.WorldMatrix(torch);
  // The offset is 0.0055 m against the grip's up and 0.0075 m against its forward: (0.3, 1.1945,
  // -0.3925). Had it followed the turned hand, X would have moved too.
  EXPECT_NEAR(glm::distance(glm::vec3(world[3]), glm::vec3(0.3f, 1.2f - 0.0055f, -0.4f + 0.0075f)), 0.0f, 1e-5f);
  EXPECT_NEAR(glm::distance(ScaleOf(world), glm::vec3(0.5f)), 0.0f, 1e-5f) << "the saved world scale";
  // The rightmost factor applies first: the item is turned a quarter about its own Y, then tilted,
  // then turned with the hand.
  const glm::quat expected = hand * HeldItemTilt() * glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0));
  // q and -q are the same rotation, hence the absolute value of the dot product.
  EXPECT_GT(std::fabs(glm::dot(RotationOf(world), expected)), 1.0f - 1e-5f);
  const glm::vec3 flameAt(scene.WorldMatrix(flame)[3]);
  EXPECT_NEAR(glm::distance(flameAt, glm::vec3(world[3])), 0.0f, 1e-5f) << "the item's children come along";

  ReturnHeldItems(scene.registry, bones, held);
  EXPECT_EQ(scene.registry.Get<Parent>(torch).parent, bones[1]);
  // Compared exactly: the saved local transform has to come back, as one worked out from the world
  // matrix would carry rounding.
  EXPECT_TRUE(scene.registry.Get<Transform>(torch) == before);
}

TEST_F(BodyHands, NothingIsTakenWithoutArmsOrBonesAndNothingIsLogged) {
  TakeItemsFromBodyHands(scene, held, bones, false);
  // Set even though nothing was taken, so it says that the taking was done, not that something is
  // held.
  EXPECT_TRUE(held.taken);
  EXPECT_TRUE(held.items.empty());
  const Entity none[2] = {NullEntity, NullEntity};
  TakeItemsFromBodyHands(scene, held, none, true);
  EXPECT_TRUE(held.items.empty());
  // Checked after both calls, so it covers the missing arms and the missing bones alike.
  EXPECT_FALSE(log.Contains("in the controllers"));
  EXPECT_EQ(scene.registry.Get<Parent>(torch).parent, bones[1]);
}

}  // namespace
}  // namespace qs
