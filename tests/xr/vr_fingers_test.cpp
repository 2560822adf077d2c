// Finger curls of the glove: easing toward the controller, the holding pose, hiding, flat hands, and
// which hand aims.
#include <gtest/gtest.h>

#include <cmath>

#include "app/core/GameContext.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "xr/HeldItems.h"
#include "xr/VrHands.h"
#include "xr/VrHandsWorld.h"

namespace qs {
namespace {

glm::quat RotX(float degrees) { return glm::angleAxis(glm::radians(degrees), glm::vec3(1.0f, 0.0f, 0.0f)); }

// The angle of a rotation about +X, degrees.
float AngleAboutX(const glm::quat& q) { return glm::degrees(2.0f * std::atan2(q.x, q.w)); }

// Zero for equal rotations, whichever sign the quaternions have. It is 1 - cos(angle / 2), so a
// limit of 1e-5 lets through about half a degree.
float QuatGap(const glm::quat& a, const glm::quat& b) { return 1.0f - std::fabs(glm::dot(a, b)); }

// The base supplies the hands, the scene and the held items that the tests change directly. The
// clock is kept here too and runs on through the calls of one test, since the easing depends on
// the time since a hand's last update.
class VrFingers : public ::testing::Test, protected test::VrHandsWorld {
 protected:

  // Frames of 10 ms (a = 0.2 each) until the curls have settled.
  void Settle(int hand, const FingerInput& input, bool climbingAllowed = false) {
    // Each frame closes a fifth of the gap that is left, so after 80 of them about 0.8^80, or
    // 2e-8, remains, far below the tolerances used here.
    for (int i = 0; i < 80; ++i) {
      now += 0.01;
      UpdateVrFingers(hands, scene, held, hand, input, now, climbingAllowed);
    }
  }

  // Reads the joint's own rotation, relative to its parent. This suits the second and third
  // joints, which bend about X alone; a first joint also carries the rotation of the finger's base
  // and is compared as a whole quaternion instead.
  float JointAngle(int hand, int finger, int joint) {
    return AngleAboutX(scene.registry.Get<Transform>(hands.joints[hand][finger][joint]).rotation);
  }
  bool Visible(Entity e) { return scene.registry.Get<MeshRenderer>(e).visible; }

  // The item needs a visible renderer, because a hidden item doesn't count as held. Items are
  // appended, so their order in held.items is the order of the calls.
  Entity HoldItem(int hand) {
    const Entity item = scene.CreateEntity("Torch", Transform{});
    MeshRenderer renderer;
    renderer.primitives.emplace_back(MakeBoxMesh(glm::vec3(0.1f), 1.0f), std::make_shared<Material>());
    scene.registry.Emplace<MeshRenderer>(item, std::move(renderer));
    held.items.push_back({hand, item, Transform{}, glm::vec3(1.0f)});
    return item;
  }

  double now = 100.0;
};

TEST_F(VrFingers, ThePulledTriggerCurlsTheIndexAndTheRestStayLoose) {
  // The input is the trigger, the grip, whether a button is touched, and whether the hand is
  // tracked, in this order. Fingers run from 0 for the index to 3 for the little finger, and 4 is
  // the thumb.
  Settle(1, {1.0f, 0.0f, false, true});
  EXPECT_NEAR(hands.curls[1][0], 1.0f, 1e-4f);
  for (int f = 1; f < 4; ++f) EXPECT_NEAR(hands.curls[1][f], 0.15f, 1e-4f) << f;
  EXPECT_NEAR(hands.curls[1][4], 0.3f, 1e-4f);

  const Transform base = FingerBaseTransform(1, 0, false);
  const Transform& index1 = scene.registry.Get<Transform>(hands.joints[1][0][0]);
  // A finger's three joints bend by 70, 95 and 55 degrees at full curl, and in proportion below
  // that: the middle finger's second joint at 0.15 is at 14.25 degrees. The thumb has angles of
  // its own, so 0.3 of 40 gives 12.
  EXPECT_LT(QuatGap(index1.rotation, base.rotation * RotX(70.0f)), 1e-5f) << "the first joint bends from its base";
  EXPECT_NEAR(glm::distance(index1.position, base.position), 0.0f, 1e-6f);
  EXPECT_NEAR(JointAngle(1, 0, 1), 95.0f, 0.05f);
  EXPECT_NEAR(JointAngle(1, 0, 2), 55.0f, 0.05f);
  EXPECT_NEAR(JointAngle(1, 1, 1), 0.15f * 95.0f, 0.05f) << "middle";
  EXPECT_NEAR(JointAngle(1, 3, 2), 0.15f * 55.0f, 0.05f) << "little";
  EXPECT_NEAR(JointAngle(1, 4, 1), 0.3f * 40.0f, 0.05f) << "thumb";
  EXPECT_NEAR(hands.curls[0][0], 0.15f, 1e-6f) << "the other hand is untouched";

  Settle(1, {0.0f, 1.0f, true, true});
  EXPECT_NEAR(hands.curls[1][0], 0.15f, 1e-4f) << "a released trigger still keeps the least curl";
  EXPECT_NEAR(hands.curls[1][2], 1.0f, 1e-4f) << "the grip curls middle, ring and little";
  EXPECT_NEAR(hands.curls[1][4], 0.85f, 1e-4f) << "a touched button brings the thumb down";
  EXPECT_NEAR(JointAngle(1, 4, 2), 0.85f * 60.0f, 0.05f);
}

TEST_F(VrFingers, ALongFrameIsClampedSoTheCurlsJumpToTheirTargets) {
  struct Case {
    double frame;
    float index;  // after one frame from 0.15
  };
  // a = min(20 x clamp(dt, 0, 0.1), 1): 0.25 s and 0.1 s jump, 0.02 s goes 40 %, a clock going back none.
  const Case cases[] = {{0.25, 1.0f}, {0.1, 1.0f}, {0.02, 0.15f + 0.85f * 0.4f}, {-1.0, 0.15f}};
  for (const Case& c : cases) {
    hands.curls[1][0] = 0.15f;
    // Setting the last update to the current time makes the case's frame time the exact dt. For
    // 0.02 s that gives a = 0.4, and the curl goes from 0.15 to 0.15 + 0.85 x 0.4 = 0.49.
    hands.last_update[1] = now;
    now += c.frame;
    UpdateVrFingers(hands, scene, held, 1, {1.0f, 0.0f, false, true}, now, false);
    EXPECT_NEAR(hands.curls[1][0], c.index, 1e-4f) << c.frame;
    now += 10.0;
  }
}

TEST_F(VrFingers, AnUntrackedOrScriptHiddenHandIsHidden) {
  // The hand is shown first, so the hiding below must come from the lost tracking.
  UpdateVrFingers(hands, scene, held, 0, {0.0f, 0.0f, false, true}, now, false);
  EXPECT_TRUE(Visible(hands.hands[0]));
  EXPECT_TRUE(Visible(hands.joints[0][2][1]));
  UpdateVrFingers(hands, scene, held, 0, {0.0f, 0.0f, false, false}, now, false);
  EXPECT_FALSE(Visible(hands.hands[0]));
  EXPECT_FALSE(Visible(hands.joints[0][2][1]));
  // The flag is set on the hand alone, yet its finger joints have to disappear with it, even
  // though the controller is tracked.
  scene.registry.Get<MeshRenderer>(hands.hands[1]).vr_hidden = true;
  UpdateVrFingers(hands, scene, held, 1, {0.0f, 0.0f, false, true}, now, false);
  EXPECT_FALSE(Visible(hands.hands[1]));
  EXPECT_FALSE(Visible(hands.joints[1][0][0]));
}

TEST_F(VrFingers, AHandOnAClimbableSurfaceLiesFlatOnlyWhileClimbingIsAllowed) {
  // The flag stays set for both calls and the input is the same, so only the climbing argument
  // makes the difference. When it is true, the flat hand wins over a trigger and a grip pulled all
  // the way.
  hands.touching[0] = true;
  Settle(0, {1.0f, 1.0f, true, true}, false);
  EXPECT_NEAR(hands.curls[0][0], 1.0f, 1e-4f) << "touching counts only where climbing is allowed";
  Settle(0, {1.0f, 1.0f, true, true}, true);
  for (int f = 0; f < kFingerCount; ++f) EXPECT_NEAR(hands.curls[0][f], 0.0f, 1e-4f) << f;
  EXPECT_NEAR(JointAngle(0, 1, 1), 0.0f, 0.01f);
}

TEST_F(VrFingers, AHandHoldingAnItemTakesTheHoldingPose) {
  const Entity torch = HoldItem(1);
  Settle(1, {0.0f, 0.0f, false, true});
  EXPECT_NEAR(hands.holding_blend[1], 1.0f, 1e-4f);
  EXPECT_NEAR(hands.holding_blend[0], 0.0f, 1e-6f) << "the empty hand doesn't blend";
  // Index: the holding angle plus the trigger extra times the index curl (0.15 here).
  EXPECT_NEAR(JointAngle(1, 0, 1), 70.0f + 10.0f * 0.15f, 0.05f);
  // Nothing is pressed, so these angles come from the holding pose alone and not from the curls,
  // which would give 14.25 and 8.25 degrees.
  EXPECT_NEAR(JointAngle(1, 1, 1), 85.0f, 0.05f);
  EXPECT_NEAR(JointAngle(1, 3, 2), 60.0f, 0.05f);
  const Transform holding = FingerBaseTransform(1, kThumb, true);
  const glm::quat thumb = scene.registry.Get<Transform>(hands.joints[1][kThumb][0]).rotation;
  EXPECT_LT(QuatGap(thumb, holding.rotation * RotX(25.0f)), 1e-5f) << "the thumb turns to its holding base";
  // The two bases of the thumb have to differ, or the check above would pass without the thumb
  // turning at all.
  EXPECT_GT(QuatGap(FingerBaseTransform(1, kThumb, false).rotation, holding.rotation), 1e-3f);

  scene.registry.Get<MeshRenderer>(torch).visible = false;  // a hidden item is not held
  Settle(1, {0.0f, 0.0f, false, true});
  EXPECT_NEAR(hands.holding_blend[1], 0.0f, 1e-4f);
  EXPECT_NEAR(JointAngle(1, 1, 1), 0.15f * 95.0f, 0.05f);
}

TEST_F(VrFingers, TheAimHandFollowsTriggerPressesOfHandsThatHold) {
  GameContext context;
  struct Step {
    float left, right;
    int aim;
  };
  HoldItem(0);
  HoldItem(1);
  // Both hold: a new press of a trigger makes its hand the aim hand until the other is pressed.
  const Step both[] = {{0, 0, 1}, {1, 0, 0}, {1, 0, 0}, {0, 0, 0}, {0, 1, 1}, {1, 1, 0}, {1, 1, 0}, {0, 1, 0},
                       {0, 0, 0}, {0, 0.6f, 1}};
  for (size_t i = 0; i < std::size(both); ++i) {
    UpdateVrAimHand(hands, scene.registry, held, context, both[i].left, both[i].right);
    EXPECT_EQ(context.vr.vr_aim_hand, both[i].aim) << "step " << i;
  }
  EXPECT_TRUE(context.vr.vr_hands[0].holding && context.vr.vr_hands[1].holding);

  // Only the left hand holds: it aims whatever the triggers do; with nothing held the right aims.
  held.items.erase(held.items.begin() + 1);
  // The right hand's item was the second one added, so the left hand's is what remains. The right
  // trigger is pressed here and still doesn't take the aim.
  UpdateVrAimHand(hands, scene.registry, held, context, 0, 1);
  EXPECT_EQ(context.vr.vr_aim_hand, 0);
  EXPECT_FALSE(context.vr.vr_hands[1].holding);
  held.items.clear();
  // Starting from the left makes sure that the 1 expected below is written by the call.
  context.vr.vr_aim_hand = 0;
  UpdateVrAimHand(hands, scene.registry, held, context, 1, 0);
  EXPECT_EQ(context.vr.vr_aim_hand, 1);
}

}  // namespace
}  // namespace qs
