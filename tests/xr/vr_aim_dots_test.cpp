// The aim dots: where a dot sits and how big it is, and everything that hides it.
#include <gtest/gtest.h>

#include "app/core/GameContext.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "xr/HeldItems.h"
#include "xr/VrHands.h"
#include "xr/VrHandsWorld.h"

namespace qs {
namespace {

// Each test runs UpdateVrAimDots on the hands, scene and held items from VrHandsWorld, then reads
// the results from two sides: the recorded rays, and the transform and visibility of the dot
// entities in hands.aim_dots. Index 0 is the left hand and 1 the right.
class AimDots : public ::testing::Test, public test::VrHandsWorld {
 public:
  void SetUp() override {
    context.vr.vr_active = true;
    // Both hands share one pose, so a position alone can't tell which hand cast; the tests rely on
    // the number of rays and on Shown for each hand.
    for (VrHandState& hand : context.vr.vr_hands) {
      hand.active = true;
      hand.aim_position = {0.0f, 1.5f, 0.0f};
      hand.aim_forward = {0.0f, 0.0f, -1.0f};
    }
    frame.camera = {0.0f, 1.5f, 0.5f};  // 0.5 m behind the aim position on the same line
    // Stands in for the world's ray cast. It reads hit at the time of the call, so a test changes
    // the next answer by assigning hit between updates; an empty hit is a miss.
    frame.ray = [this](glm::vec3 origin, glm::vec3 direction, float length) -> std::optional<float> {
      rays.push_back({origin, direction, length});
      return hit;
    };
  }
  const Transform& Dot(int i) { return scene.registry.Get<Transform>(hands.aim_dots[i]); }
  bool Shown(int i) { return scene.registry.Get<MeshRenderer>(hands.aim_dots[i]).visible; }

  struct Ray {
    glm::vec3 origin, direction;
    float length;
  };
  GameContext context;
  AimDotFrame frame;
  std::optional<float> hit = 2.0f;
  std::vector<Ray> rays;
};

TEST_F(AimDots, TheDotSitsJustBeforeTheHitAndGrowsWithDistance) {
  UpdateVrAimDots(hands, scene, held, context, frame);
  ASSERT_EQ(rays.size(), 1u) << "only the aim hand casts";
  // The ray starts 5 cm ahead of the aim position, so a hit at 2.0 lies 2.05 m from the hand.
  EXPECT_NEAR(glm::distance(rays[0].origin, glm::vec3(0.0f, 1.5f, -0.05f)), 0.0f, 1e-6f);
  EXPECT_FLOAT_EQ(rays[0].length, 150.0f);
  EXPECT_TRUE(Shown(1));
  EXPECT_FALSE(Shown(0));
  // d = 2.05, the dot 2.03 m from the aim position, 2.55 m from the camera.
  EXPECT_NEAR(Dot(1).position.z, -2.03f, 1e-5f);
  // The size is 0.004 per metre from the camera to the hit point, not to the pulled-back dot:
  // 0.004 * (0.5 + 2.05) = 0.0102, while 2.53 m would give 0.01012 and fail.
  EXPECT_NEAR(Dot(1).scale.x, 0.0102f, 1e-6f);
  EXPECT_EQ(Dot(1).scale.x, Dot(1).scale.z);

  hit.reset();
  UpdateVrAimDots(hands, scene, held, context, frame);
  EXPECT_NEAR(Dot(1).position.z, -59.98f, 1e-3f) << "a miss puts the dot 60 m out";
  // A miss counts 60 m from the aim position, and the camera is 0.5 m further back, hence 60.5.
  EXPECT_NEAR(Dot(1).scale.y, 0.004f * 60.5f, 1e-5f);

  hit = 0.0f;
  frame.camera = {0.0f, 1.5f, -0.05f};  // the hit point itself: a dot at the camera keeps a least size
  UpdateVrAimDots(hands, scene, held, context, frame);
  // The distance is zero here, so the size is taken as if at 0.3 m; without that floor the dot
  // would shrink to nothing.
  EXPECT_NEAR(Dot(1).scale.x, 0.004f * 0.3f, 1e-6f);
}

TEST_F(AimDots, EveryBlockerHidesTheDot) {
  struct Case {
    const char* what;
    std::function<void(AimDots&)> change;
    bool right_shown;
  };
  // The first row proves that the starting state shows the dot, so a hidden dot in a later row is
  // due to that row's change.
  const Case cases[] = {
      {"nothing", [](AimDots&) {}, true},
      {"VR not active", [](AimDots& t) { t.context.vr.vr_active = false; }, false},
      {"hand not tracked", [](AimDots& t) { t.context.vr.vr_hands[1].active = false; }, false},
      {"the left hand aims", [](AimDots& t) { t.context.vr.vr_aim_hand = 0; }, false},
      {"paused", [](AimDots& t) { t.frame.paused = true; }, false},
      {"UI cursor", [](AimDots& t) { t.frame.ui_cursor = true; }, false},
      {"no player control", [](AimDots& t) { t.frame.player_control = false; }, false},
      {"controls off", [](AimDots& t) { t.frame.controls_on = false; }, false},
      {"climbing", [](AimDots& t) { t.hands.climbing[1] = true; }, false},
      {"touching where climbing is allowed", [](AimDots& t) {
         // Touching hides the dot only together with allowed climbing, so this row sets both and
         // the next one sets touching alone.
         t.hands.touching[1] = true;
         t.frame.climbing_allowed = true;
       }, false},
      {"touching elsewhere", [](AimDots& t) { t.hands.touching[1] = true; }, true},
      {"the left hand aims but the grapple is on", [](AimDots& t) {
         t.context.vr.vr_aim_hand = 0;
         t.frame.grapple_enabled = true;
       }, true},
  };
  for (const Case& c : cases) {
    AimDots& fresh = *this;  // the same fixture, put back to a dot that shows
    // Must undo everything a row can change: the rows share one fixture, and a flag left over from
    // an earlier row would hide the dot in the later ones.
    fresh.context.vr.vr_active = true;
    fresh.context.vr.vr_hands[1].active = true;
    fresh.context.vr.vr_aim_hand = 1;
    fresh.frame.paused = fresh.frame.ui_cursor = fresh.frame.grapple_enabled = fresh.frame.climbing_allowed = false;
    fresh.frame.player_control = fresh.frame.controls_on = true;
    fresh.hands.climbing[1] = fresh.hands.touching[1] = false;
    c.change(fresh);
    UpdateVrAimDots(hands, scene, held, context, frame);
    EXPECT_EQ(Shown(1), c.right_shown) << c.what;
  }
}

}  // namespace
}  // namespace qs
