// The headset's controls: the buttons as actions with the holds-an-item and climbing rules, snap
// and smooth turning, the aim filter, and the menu panel's placing and ray.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "app/core/InputMap.h"
#include "xr/VrControls.h"

namespace qs {
namespace {

constexpr float kPi = 3.14159265f;

// Names() walks the actions by index, so the string comes out in InputMap order whatever order the
// buttons were set in. Comparing the whole string also catches an action that was pressed but not
// expected.
struct Pressed {
  bool flags[InputMap::kActionCount] = {};
  std::string Names() const {
    std::string names;
    for (int a = 0; a < InputMap::kActionCount; ++a)
      if (flags[a]) names += std::string(names.empty() ? "" : " ") + InputMap::ActionName(a);
    return names;
  }
};

// The flags start out all false, so each name in the result was set by this one PressVrActions
// call and nothing carries over between cases.
std::string Press(const Xr::Hand& l, const Xr::Hand& r, const VrActionRules& rules) {
  Pressed p;
  PressVrActions(l, r, rules, p.flags);
  return p.Names();
}

// A trigger grabs when its own hand holds an item. With empty hands the right one grabs and the
// left one throws, and when only one hand holds, the other hand's trigger throws. With both hands
// holding, the two triggers together give a single grab and no throw. A trigger has to pass 0.5,
// since exactly one half presses nothing.
TEST(VrActions, TriggersGrabAndThrowByWhichHandHoldsAnItem) {
  struct Case {
    const char* name;
    bool holds_left, holds_right;
    float left_trigger, right_trigger;
    const char* pressed;
  };
  const Case cases[] = {
      {"empty hands, right trigger", false, false, 0.0f, 0.9f, "grab"},
      {"empty hands, left trigger", false, false, 0.9f, 0.0f, "throw"},
      {"right holds, right trigger", false, true, 0.0f, 0.9f, "grab"},
      {"right holds, left trigger", false, true, 0.9f, 0.0f, "throw"},
      {"left holds, left trigger", true, false, 0.9f, 0.0f, "grab"},
      {"left holds, right trigger", true, false, 0.0f, 0.9f, "throw"},
      {"both hold, both triggers", true, true, 0.9f, 0.9f, "grab"},
      {"triggers at one half press nothing", false, false, 0.5f, 0.5f, ""},
  };
  for (const Case& c : cases) {
    Xr::Hand l, r;
    l.trigger = c.left_trigger;
    r.trigger = c.right_trigger;
    VrActionRules rules;
    // Index 0 is the left hand and 1 the right, the same order as the arguments of Press.
    rules.holds[0] = c.holds_left;
    rules.holds[1] = c.holds_right;
    EXPECT_EQ(Press(l, r, rules), c.pressed) << c.name;
  }
}

TEST(VrActions, ButtonsAndTheGripsWithAndWithoutClimbing) {
  Xr::Hand l, r;
  r.primary = true;
  l.stick_click = true;
  l.secondary = true;
  r.secondary = true;
  l.primary = true;
  r.stick_click = true;
  // The empty braces stand for default rules: nothing held and no climbing. The expected names are
  // in action order, not in the order the buttons are set above.
  EXPECT_EQ(Press(l, r, {}), "jump sprint pause crouch holster switch_weapon");

  struct Case {
    const char* name;
    bool climbing, holds_right, interactable;
    int aim_hand;
    float left_squeeze, right_squeeze, left_trigger, right_trigger;
    const char* pressed;
  };
  // The grip threshold lies at or above 0.6 and below 0.7. While climbing, an empty hand's grip is
  // kept for the climb and presses nothing, and a hand that holds an item gets respawn from its
  // grip, here even the right one, which gives use otherwise. Use then moves to the aim hand's
  // trigger, which adds it to the grab only if that hand is empty and the target is usable.
  const Case cases[] = {
      {"no climbing: right grip uses", false, false, false, 1, 0.0f, 0.7f, 0.0f, 0.0f, "use"},
      {"no climbing: left grip respawns", false, false, false, 1, 0.7f, 0.0f, 0.0f, 0.0f, "respawn"},
      {"grips at 0.6 press nothing", false, false, false, 1, 0.6f, 0.6f, 0.0f, 0.0f, ""},
      {"climbing: empty grips only climb", true, false, false, 1, 0.9f, 0.9f, 0.0f, 0.0f, ""},
      {"climbing: the holding hand's grip respawns", true, true, false, 1, 0.0f, 0.9f, 0.0f, 0.0f, "respawn"},
      {"climbing: an empty aim hand's trigger uses a usable target", true, false, true, 1, 0.0f, 0.0f, 0.0f, 0.9f,
       "use grab"},
      {"climbing: not on a usable target", true, false, false, 1, 0.0f, 0.0f, 0.0f, 0.9f, "grab"},
      {"climbing: the aim hand holds an item", true, true, true, 1, 0.0f, 0.0f, 0.0f, 0.9f, "grab"},
  };
  for (const Case& c : cases) {
    Xr::Hand left, right;
    left.squeeze = c.left_squeeze;
    right.squeeze = c.right_squeeze;
    left.trigger = c.left_trigger;
    right.trigger = c.right_trigger;
    VrActionRules rules;
    rules.climbing = c.climbing;
    // Only the right hand ever holds something here, which is also the aim hand in each case.
    rules.holds[1] = c.holds_right;
    rules.use_target_interactable = c.interactable;
    rules.aim_hand = c.aim_hand;
    EXPECT_EQ(Press(left, right, rules), c.pressed) << c.name;
  }
}

// One push of the stick gives one turn of 30 degrees, and the next needs the stick to come back
// first. The steps share one VrTurning: 1.0 turns and disarms, 0.5 and 0.31 are not low enough to
// arm again, so the 0.9 and 0.8 after them do nothing, while 0.29 arms and the next 0.8 turns.
// After the 0.0, -0.75 turns the other way.
TEST(VrTurningSteps, SnapsOnceAndArmsAgainBelowThreeTenths) {
  VrTurning turning;
  double now = 10.0;
  struct Step {
    float x;
    float turn;
  };
  const Step steps[] = {{1.0f, 30.0f}, {1.0f, 0.0f}, {0.5f, 0.0f}, {0.9f, 0.0f}, {0.31f, 0.0f}, {0.8f, 0.0f},
                        {0.29f, 0.0f}, {0.8f, 30.0f}, {0.0f, 0.0f}, {-0.75f, -30.0f}, {-1.0f, 0.0f}};
  for (const Step& s : steps) {
    now += 1.0 / 60.0;
    // The false selects snapping. The 120 is the speed of smooth turning in degrees per second and
    // has no part in the expected 30.
    EXPECT_FLOAT_EQ(VrTurnStep(turning, s.x, now, false, 120.0f), s.turn) << s.x;
  }
}

TEST(VrTurningSteps, SmoothTurningFollowsTheStickAndAHitchCountsATenth) {
  struct Case {
    float x;
    double dt;
    float turn;
  };
  // A full stick turns 120 degrees a second, so a frame of 1/60 s gives 2. Up to 0.15 the stick is
  // in the dead zone. What lies beyond it is rescaled and squared: 0.575 gives 0.425 / 0.85 = 0.5,
  // squared 0.25, times 2 is 0.5 degrees.
  const Case cases[] = {
      {1.0f, 1.0 / 60.0, 2.0f},
      {-1.0f, 1.0 / 60.0, -2.0f},
      {0.15f, 1.0 / 60.0, 0.0f},
      {0.575f, 1.0 / 60.0, 0.5f},  // (0.425 / 0.85)^2 of the speed
      {1.0f, 0.25, 12.0f},         // a hitch turns as if 0.1 s passed
      {1.0f, -1.0, 0.0f},          // a clock that went back turns nothing
  };
  for (const Case& c : cases) {
    VrTurning turning;
    // Each case gets a fresh state with a known last time, so that the step sees exactly the dt of
    // the case.
    turning.last_time = 50.0;
    EXPECT_NEAR(VrTurnStep(turning, c.x, 50.0 + c.dt, true, 120.0f), c.turn, 1e-4f) << c.x << " " << c.dt;
    EXPECT_TRUE(turning.armed) << "smooth turning leaves the snap alone";
  }
}

// The dot product of two unit quaternions is the cosine of half the angle between them. The
// absolute value makes q and -q count as the same rotation, and the min keeps a product rounded to
// just above 1 from turning acos into NaN.
float Angle(glm::quat a, glm::quat b) { return 2.0f * std::acos(std::min(1.0f, std::fabs(glm::dot(a, b)))); }

TEST(VrAimSmoothing, StillHandsAreSteadiedAndFastTurnsFollow) {
  const glm::vec3 up(0, 1, 0);
  // A 0.2 degree tremor is mostly filtered out.
  VrAimFilter still;
  SmoothAimStep(still, glm::quat(1, 0, 0, 0), 1.0f / 90.0f);
  EXPECT_TRUE(still.started);
  EXPECT_EQ(still.smoothed, glm::quat(1, 0, 0, 0)) << "the first pose is taken as it is";
  // One second at 90 Hz, with the hand flipping between -0.2 and 0.2 degrees. An unfiltered pose
  // would end 0.2 degrees off, twice what is allowed below.
  for (int i = 0; i < 90; ++i)
    SmoothAimStep(still, glm::angleAxis(glm::radians(i % 2 ? 0.2f : -0.2f), up), 1.0f / 90.0f);
  EXPECT_LT(Angle(still.smoothed, glm::quat(1, 0, 0, 0)), glm::radians(0.1f));

  // A sweep at 180 degrees a second is followed within a few degrees.
  VrAimFilter fast;
  float angle = 0.0f;
  // Half a second of turning by pi / 90, or 2 degrees, a step. At 90 steps a second that is 180
  // degrees, or about 3.14 radians, a second.
  for (int i = 0; i < 45; ++i) {
    SmoothAimStep(fast, glm::angleAxis(angle, up), 1.0f / 90.0f);
    angle += kPi / 90.0f;
  }
  // The loop raises the angle after its last step, so the last pose fed in lies one increment
  // back: 88 degrees, not 90.
  const glm::quat last = glm::angleAxis(angle - kPi / 90.0f, up);
  EXPECT_LT(Angle(fast.smoothed, last), glm::radians(6.0f));
  EXPECT_GT(fast.speed, 2.0f) << "radians per second";
  EXPECT_NEAR(glm::length(fast.smoothed), 1.0f, 1e-5f);

  // The same rotation given with the other sign is no turn at all.
  VrAimFilter flipped;
  SmoothAimStep(flipped, glm::quat(1, 0, 0, 0), 0.01f);
  // Taken without regard to the sign, this pose would look like a full turn within 0.01 s and send
  // the speed up.
  SmoothAimStep(flipped, glm::quat(-1, 0, 0, 0), 0.01f);
  EXPECT_LT(Angle(flipped.smoothed, glm::quat(1, 0, 0, 0)), 1e-4f);
  EXPECT_FLOAT_EQ(flipped.speed, 0.0f);
}

// Forward is -Z, so a positive angle turns to the left and a negative one to the right.
glm::quat Yaw(float degrees) { return glm::angleAxis(glm::radians(degrees), glm::vec3(0, 1, 0)); }

TEST(VrMenuPanel, StaysUntilTheHeadTurnsOrMovesAway) {
  const glm::vec3 head(0.0f, 1.2f, 0.0f);  // sitting
  struct Case {
    const char* name;
    glm::vec3 head;
    float yaw;
    bool moves;
  };
  // The pairs bracket the limits: the panel stays at 40 degrees of turn and moves at 60, stays at
  // 0.3 m of height change and moves at 0.5. Walking 0.7 m forward halves the distance of 1.4 m,
  // and walking 0.9 m back makes it 2.3 m; both move it.
  const Case cases[] = {
      {"the same place", head, 0.0f, false},
      {"turned 40 degrees", head, 40.0f, false},
      {"turned 60 degrees", head, 60.0f, true},
      {"turned 60 to the right", head, -60.0f, true},
      {"stood up 0.5 m", head + glm::vec3(0, 0.5f, 0), 0.0f, true},
      {"stood up 0.3 m", head + glm::vec3(0, 0.3f, 0), 0.0f, false},
      {"walked up to it", head + glm::vec3(0, 0, -0.7f), 0.0f, true},
      {"walked back from it", head + glm::vec3(0, 0, 0.9f), 0.0f, true},
  };
  for (const Case& c : cases) {
    VrPanel panel;
    EXPECT_TRUE(PlaceVrPanel(panel, head, glm::quat(1, 0, 0, 0))) << "never placed";
    // The panel goes 1.4 m ahead of the head and 0.15 m below it: 1.2 - 0.15 = 1.05.
    EXPECT_LT(glm::length(panel.position - glm::vec3(0.0f, 1.05f, -1.4f)), 1e-5f);
    // A panel that wasn't shown is placed anew whatever the head did, so without this the cases
    // that expect it to stay would fail.
    panel.shown = true;
    EXPECT_EQ(PlaceVrPanel(panel, c.head, Yaw(c.yaw)), c.moves) << c.name;
    if (c.moves) {
      // The new place is worked out from the new head pose. Turned by 60 degrees, the facing is
      // (-0.866, 0, -0.5), which puts the panel at about (-1.212, 1.05, -0.7).
      const glm::vec3 facing = Yaw(c.yaw) * glm::vec3(0, 0, -1);
      EXPECT_LT(glm::length(panel.position - (c.head + 1.4f * facing - glm::vec3(0, 0.15f, 0))), 1e-4f) << c.name;
      // The panel's face is its local +Z. A product of 0.9999 allows it to be off by about 0.8
      // degrees.
      const glm::vec3 face = panel.orientation * glm::vec3(0, 0, 1);
      EXPECT_GT(glm::dot(face, -facing), 0.9999f) << c.name << ": the face looks back at the head";
    }
  }
  VrPanel hidden;
  PlaceVrPanel(hidden, head, glm::quat(1, 0, 0, 0));
  EXPECT_TRUE(PlaceVrPanel(hidden, head, glm::quat(1, 0, 0, 0))) << "not shown last frame: placed anew";
}

TEST(VrMenuPanel, RaysHitThePlaneFromEitherSideWithinItsSize) {
  VrPanel panel;
  PlaceVrPanel(panel, glm::vec3(0.0f, 1.15f, 0.0f), glm::quat(1, 0, 0, 0));  // centre (0, 1, -1.4)
  struct Case {
    const char* name;
    glm::vec3 origin, direction;
    bool hit;
    glm::vec2 uv;
  };
  // The uv starts at the top left, with v growing downward. The numbers fit a panel 1.2 m wide and
  // 0.675 m high: x = -0.59 is 0.01 m inside the left edge, so u = 0.01 / 1.2 = 0.00833. A hit
  // from behind isn't mirrored: x = 0.3 still gives 0.9 / 1.2 = 0.75. A ray that runs within the
  // plane itself counts as a miss.
  const Case cases[] = {
      {"the centre", {0, 1, 0}, {0, 0, -1}, true, {0.5f, 0.5f}},
      {"top left corner", {-0.59f, 1.33f, 0}, {0, 0, -1}, true, {0.0083333f, 0.0111111f}},
      {"from behind", {0.3f, 1, -3}, {0, 0, 1}, true, {0.75f, 0.5f}},
      {"just off the right edge", {0.61f, 1, 0}, {0, 0, -1}, false, {}},
      {"below it", {0, 0.6f, 0}, {0, 0, -1}, false, {}},
      {"pointing away", {0, 1, 0}, {0, 0, 1}, false, {}},
      {"parallel in its plane", {-1, 1, -1.4f}, {1, 0, 0}, false, {}},
  };
  for (const Case& c : cases) {
    const std::optional<glm::vec2> uv = VrPanelHit(panel, c.origin, glm::normalize(c.direction));
    ASSERT_EQ(uv.has_value(), c.hit) << c.name;
    if (uv) EXPECT_LT(glm::length(*uv - c.uv), 1e-4f) << c.name << ": " << uv->x << " " << uv->y;
  }
}

}  // namespace
}  // namespace qs
