// The two-bone solver and the reach on a small arm under a turned body: folding, stretching, the
// pole plane, a pose already solved, blending by weight and aiming a held item.
#include <gtest/gtest.h>

#include <memory>

#include <glm/gtc/quaternion.hpp>

#include "anim/anim_fixture.h"
#include "scene/Scene.h"

namespace qs::test {
namespace {

// Body (turned 90 degrees about Y, at (2, 1, 0)) > Upper > Middle (1 m) > End (0.6 m) > Item.
struct Arm {
  // The quarter turn about Y takes local +X to world -Z, so the arm points along -Z. Each AddChild
  // gets what t holds at that moment, so the bend has to be reset to the identity before End is
  // added.
  Arm() {
    Transform body;
    body.position = {2.0f, 1.0f, 0.0f};
    body.rotation = glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0));
    root = scene.CreateEntity("Body", body);
    upper = AddChild(scene, "Upper", root);
    Transform t;
    t.position = {1.0f, 0.0f, 0.0f};
    t.rotation = glm::angleAxis(glm::radians(20.0f), glm::vec3(0, 0, 1));  // a slight bend to start from
    middle = AddChild(scene, "Middle", upper, t);
    t.position = {0.6f, 0.0f, 0.0f};
    t.rotation = glm::quat(1, 0, 0, 0);
    end = AddChild(scene, "End", middle, t);
    t.position = {0.1f, 0.0f, 0.0f};
    // The item sits 30 degrees off the hand's own +X, so aiming the item and aiming the hand give
    // different results.
    t.rotation = glm::angleAxis(glm::radians(30.0f), glm::vec3(0, 1, 0));
    item = AddChild(scene, "Item", end, t);
    scene.UpdateWorldTransforms();
  }
  glm::vec3 At(Entity e) const { return glm::vec3(scene.WorldMatrix(e)[3]); }
  glm::quat Rotation(Entity e) const { return scene.registry.Get<Transform>(e).rotation; }

  Scene scene;
  Entity root, upper, middle, end, item;
};

// Zero for equal rotations. The absolute value is needed because q and -q are the same rotation.
// For small gaps the angle is about 2 * sqrt(2 * gap), so 1e-6 allows some 0.16 degrees.
float QuatGap(const glm::quat& a, const glm::quat& b) { return 1.0f - std::fabs(glm::dot(a, b)); }

TEST(TwoBoneIk, ATargetOnTheShoulderFoldsAlongTheCurrentUpperDirection) {
  Arm arm;
  const glm::vec3 p0 = arm.At(arm.upper);
  const glm::vec3 upperDir = glm::normalize(arm.At(arm.middle) - p0);
  // A target on the shoulder gives no direction to reach in. The hand can come no nearer than 1 -
  // 0.6 = 0.4 m, and the solver stays 0.001 m outside that.
  arm.scene.SolveTwoBoneIk(arm.upper, arm.middle, arm.end, p0, p0 + glm::vec3(0, 1, 0));
  const glm::vec3 reached = arm.At(arm.end) - p0;
  EXPECT_NEAR(glm::length(reached), 0.4f + 0.001f, 1e-4f);
  EXPECT_GT(glm::dot(glm::normalize(reached), upperDir), 0.9999f);
}

TEST(TwoBoneIk, TwiceTheLengthAwayStretchesTo999ThousandthsBentTowardThePole) {
  for (float poleSide : {1.0f, -1.0f}) {
    Arm arm;
    const glm::vec3 p0 = arm.At(arm.upper);
    const glm::vec3 target = p0 + glm::vec3(0, 0, -3.2f);
    arm.scene.SolveTwoBoneIk(arm.upper, arm.middle, arm.end, target, p0 + glm::vec3(0, poleSide, -1));
    const glm::vec3 e = arm.At(arm.end);
    EXPECT_NEAR(glm::length(e - p0), 0.999f * 1.6f, 1e-4f);
    EXPECT_NEAR(e.x - p0.x, 0.0f, 1e-4f);
    EXPECT_NEAR(e.y - p0.y, 0.0f, 1e-4f) << "on the target line";
    // At 0.999 * 1.6 = 1.5984 m the law of cosines leaves the elbow about 0.035 m off the line,
    // enough to clear the 0.01 m asked for here.
    const float elbow = arm.At(arm.middle).y - p0.y;
    EXPECT_GT(elbow * poleSide, 0.01f) << "the elbow bends to the pole's side " << poleSide;
    EXPECT_EQ(arm.scene.registry.Get<Transform>(arm.middle).position, glm::vec3(1, 0, 0)) << "positions kept";
  }
}

TEST(TwoBoneIk, APoleOnTheTargetLineChangesNothingAndASolvedPoseStays) {
  Arm arm;
  const glm::vec3 p0 = arm.At(arm.upper);
  // The offset is about 1.04 m long, between the limits of 0.4 m and 1.6 m, so no clamp keeps the
  // hand off the target.
  const glm::vec3 target = p0 + glm::vec3(0.3f, -0.8f, -0.6f);
  const glm::quat u0 = arm.Rotation(arm.upper), m0 = arm.Rotation(arm.middle);
  // A pole on the line from shoulder to target spans no plane with it, so there is no side to bend
  // to, and both rotations must stay exactly equal.
  arm.scene.SolveTwoBoneIk(arm.upper, arm.middle, arm.end, target, p0 + 2.0f * (target - p0));
  EXPECT_EQ(arm.Rotation(arm.upper), u0);
  EXPECT_EQ(arm.Rotation(arm.middle), m0);

  const glm::vec3 pole = p0 + glm::vec3(0, 0.5f, -1);
  arm.scene.SolveTwoBoneIk(arm.upper, arm.middle, arm.end, target, pole);
  EXPECT_LT(glm::length(arm.At(arm.end) - target), 1e-4f) << "within reach: on the target";
  arm.scene.UpdateWorldTransforms();
  const glm::quat u1 = arm.Rotation(arm.upper), m1 = arm.Rotation(arm.middle);
  arm.scene.SolveTwoBoneIk(arm.upper, arm.middle, arm.end, target, pole);
  EXPECT_LT(QuatGap(arm.Rotation(arm.upper), u1), 1e-6f);
  EXPECT_LT(QuatGap(arm.Rotation(arm.middle), m1), 1e-6f);
}

TEST(ReachIk, HalfWeightEndsHalfwayAndFullWeightReachesAlongTheLine) {
  Arm full, half;
  const glm::vec3 target = full.At(full.upper) + glm::vec3(-5, 2, -5);
  const glm::vec3 hint(0, 0, 1);
  const glm::quat before[3] = {half.Rotation(half.upper), half.Rotation(half.middle), half.Rotation(half.end)};
  full.scene.ReachIk(full.upper, full.middle, full.end, full.item, target, hint, 1.0f);
  half.scene.ReachIk(half.upper, half.middle, half.end, half.item, target, hint, 0.5f);

  const glm::vec3 p0 = full.At(full.upper);
  const glm::vec3 d = glm::normalize(target - p0);
  // The target is about 7.3 m away. The reach stops at 0.96 * 1.6 = 1.536 m, well short of the
  // solver's own 0.999 limit.
  EXPECT_NEAR(glm::length(full.At(full.end) - p0), 0.96f * 1.6f, 1e-3f);
  EXPECT_GT(glm::dot(glm::normalize(full.At(full.end) - p0), d), 0.9999f);
  const glm::vec3 itemX = glm::quat_cast(glm::mat3(full.scene.registry.Get<WorldTransform>(full.item).world)) *
                          glm::vec3(1, 0, 0);
  EXPECT_GT(glm::dot(glm::normalize(itemX), d), 0.999f) << "the held item's +X aims at the target";

  const Entity joints[3] = {full.upper, full.middle, full.end};
  const Entity halves[3] = {half.upper, half.middle, half.end};
  for (int i = 0; i < 3; ++i) {
    // The weight blends each joint's local rotation, not the hand's position, so the hand at half
    // weight need not lie midway between its start and the full reach.
    const glm::quat expected = glm::slerp(before[i], full.Rotation(joints[i]), 0.5f);
    EXPECT_LT(QuatGap(half.Rotation(halves[i]), expected), 1e-5f) << "joint " << i;
  }
  // At asks the scene for the matrix while the other side reads the stored component, so a
  // component left stale by ReachIk would show here.
  EXPECT_LT(glm::length(glm::vec3(half.scene.registry.Get<WorldTransform>(half.end).world[3]) - half.At(half.end)), 1e-5f)
      << "world transforms refreshed";
}

TEST(ReachIk, ADeadAimReferenceStillReachesWithoutTurningTheEndAndNoWeightDoesNothing) {
  Arm arm;
  const glm::quat end0 = arm.Rotation(arm.end);
  const glm::quat upper0 = arm.Rotation(arm.upper);
  // Only the entity goes. arm.item keeps the dead handle, and both calls below pass it on.
  arm.scene.registry.Destroy(arm.item);
  arm.scene.ReachIk(arm.upper, arm.middle, arm.end, arm.item, arm.At(arm.upper) + glm::vec3(0, 0, -4), {1, 0, 0}, 0.0f);
  EXPECT_EQ(arm.Rotation(arm.upper), upper0) << "weight 0";
  arm.scene.ReachIk(arm.upper, arm.middle, arm.end, arm.item, arm.At(arm.upper) + glm::vec3(0, 0, -4), {1, 0, 0}, 1.0f);
  EXPECT_NE(arm.Rotation(arm.upper), upper0);
  EXPECT_EQ(arm.Rotation(arm.end), end0);
  // No expectation follows: the direction to the target has no length here, and the call only has
  // to return.
  arm.scene.ReachIk(arm.upper, arm.middle, arm.end, arm.item, arm.At(arm.upper), {1, 0, 0}, 1.0f);  // on the shoulder
}

}  // namespace
}  // namespace qs::test
