// The desktop fake VR: the hands before the camera and the aim tilt from QS_FAKE_VR.
#include <gtest/gtest.h>

#include <cmath>

#include "app/core/Camera.h"
#include "app/core/GameContext.h"
#include "scene/Scene.h"
#include "xr/HeldItems.h"
#include "xr/VrHands.h"
#include "xr/VrHandsWorld.h"

namespace qs {
namespace {

// Checks the desktop fake VR from the text of its variable to the pose of the hands. The first
// test feeds FakeVrTilt raw texts; the second calls PlaceFakeVrHands twice on one scene and
// context, and reads the result both from context.vr and from the hand entity's transform. The
// expected positions can be written out because the camera looks along -Z with +X to its right.
TEST(FakeVr, TheTiltIsTheVariableReadAsDegrees) {
  struct Case {
    const char* value;
    float tilt;
  };
  // Text that isn't wholly a finite number gives 0: "12abc" isn't cut down to 12, while the blanks
  // around " 15 " do no harm.
  const Case cases[] = {{"20", 20.0f}, {"1", 1.0f}, {"-7.5", -7.5f}, {"on", 0.0f}, {"", 0.0f}, {nullptr, 0.0f},
                        {"nan", 0.0f}, {"12abc", 0.0f}, {" 15 ", 15.0f}};
  for (const Case& c : cases) EXPECT_FLOAT_EQ(FakeVrTilt(c.value), c.tilt) << (c.value ? c.value : "(unset)");
}

TEST(FakeVr, TheHandsHangBeforeTheCameraAndAimUpByTheTilt) {
  test::VrHandsWorld world("20");
  Scene& scene = world.scene;
  VrHands& hands = world.hands;
  GameContext context;
  Camera camera;
  camera.position = {1.0f, 1.7f, 3.0f};  // yaw -90, pitch 0: looking along -Z

  for (float tilt : {0.0f, 20.0f}) {
    PlaceFakeVrHands(hands, scene, context, camera, tilt);
    EXPECT_TRUE(context.vr.vr_active);
    EXPECT_EQ(context.vr.vr_head_position, camera.position);
    const VrHandState& left = context.vr.vr_hands[0];
    const VrHandState& right = context.vr.vr_hands[1];
    EXPECT_TRUE(left.active && right.active);
    EXPECT_NEAR(glm::distance(left.position, glm::vec3(1.0f - 0.15f, 1.7f - 0.25f, 3.0f - 0.45f)), 0.0f, 1e-5f);
    EXPECT_NEAR(glm::distance(right.position, glm::vec3(1.0f + 0.15f, 1.7f - 0.25f, 3.0f - 0.45f)), 0.0f, 1e-5f);
    EXPECT_NEAR(glm::distance(right.aim_position, right.position + glm::vec3(0, 0, -0.05f)), 0.0f, 1e-6f);
    // The aim is a unit vector, so the arcsine of its Y is its elevation: at a tilt of 20, Y is
    // about 0.342.
    const float up = glm::degrees(std::asin(right.aim_forward.y));
    EXPECT_NEAR(up, tilt, 1e-3f);
    EXPECT_NEAR(right.aim_forward.x, 0.0f, 1e-6f);
    EXPECT_NEAR(glm::length(right.aim_forward), 1.0f, 1e-6f);
    const Transform& entity = scene.registry.Get<Transform>(hands.hands[0]);
    EXPECT_EQ(entity.position, left.position);
    EXPECT_NEAR(glm::distance(entity.rotation * glm::vec3(0, 0, -1), left.forward), 0.0f, 1e-6f);
    EXPECT_NEAR(glm::distance(entity.rotation * glm::vec3(1, 0, 0), glm::vec3(1, 0, 0)), 0.0f, 1e-5f)
        << "the grip's X is the camera's right";
  }
  // The grip's up and forward are orthonormal, the forward pointing ahead and up.
  const VrHandState& hand = context.vr.vr_hands[1];
  // The context still holds the loop's last pass, so this looks at the hand tilted by 20 degrees.
  EXPECT_NEAR(glm::dot(hand.forward, hand.up), 0.0f, 1e-6f);
  EXPECT_LT(hand.forward.z, 0.0f);
}

}  // namespace
}  // namespace qs
