// Moving with the hands: what holds, grabbing and re-arming, the climbing hand passing on, letting
// go with the throw, and the glide.
#include <gtest/gtest.h>

#include <cmath>

#include <glm/geometric.hpp>

#include "xr/VrHandMeshes.h"
#include "xr/VrLocomotion.h"

namespace qs {
namespace {

// A world of axis-aligned planes the rays can hit: a wall at x = 1 facing -X, a floor at y = 0, and
// optionally a dynamic crate face at z = -1.
struct Planes {
  bool wall = true, floor = true, crate = false;
  // Returns the nearest hit along the ray or nothing. The planes have no edges and are hit from
  // either side, always with the same normal. t is a distance only when d has length 1.
  std::optional<VrReachHit> operator()(glm::vec3 o, glm::vec3 d, float length) const {
    std::optional<VrReachHit> best;
    auto plane = [&](int axis, float at, glm::vec3 normal, bool dynamic) {
      // A ray parallel to the plane never meets it, and dividing by its near-zero component would
      // give a huge or undefined t.
      if (std::fabs(d[axis]) < 1e-6f) return;
      const float t = (at - o[axis]) / d[axis];
      // Drops hits behind the start, past the ray's end, or no nearer than the best so far. On a
      // tie the plane tried first stays, so the wall wins over the floor.
      if (t < 0.0f || t > length || (best && t >= best->distance)) return;
      best = VrReachHit{o + t * d, normal, t, dynamic};
    };
    if (wall) plane(0, 1.0f, {-1, 0, 0}, false);
    if (floor) plane(1, 0.0f, {0, 1, 0}, false);
    if (crate) plane(2, -1.0f, {0, 0, 1}, true);
    return best;
  }
};

TEST(VrHolds, WhatCanBeHeld) {
  struct Case {
    const char* name;
    Planes world;
    glm::vec3 hand;
    bool on_ground;
    bool holds;
    glm::vec3 normal;
  };
  // The flags in braces are wall, floor and crate. A hand 0.1 m from the wall holds and one 0.25 m
  // away doesn't. In the corner case the wall is 0.05 m away and the floor 0.15 m, so the wall's
  // normal is expected. Rows that don't hold leave the normal empty, as it isn't read.
  const Case cases[] = {
      {"a wall within reach", {true, false, false}, {0.9f, 1.0f, 0.0f}, true, true, {-1, 0, 0}},
      {"a wall out of reach", {true, false, false}, {0.75f, 1.0f, 0.0f}, true, false, {}},
      {"the floor while standing on it", {false, true, false}, {0.0f, 0.1f, 0.0f}, true, false, {}},
      {"the floor from the air", {false, true, false}, {0.0f, 0.1f, 0.0f}, false, true, {0, 1, 0}},
      {"the nearer of wall and floor", {true, true, false}, {0.95f, 0.15f, 0.0f}, false, true, {-1, 0, 0}},
      {"a dynamic crate never", {false, false, true}, {0.0f, 1.0f, -0.9f}, false, false, {}},
  };
  for (const Case& c : cases) {
    const Planes world = c.world;
    const std::optional<VrReachHit> hold = FindVrHold(c.hand, world, c.on_ground);
    ASSERT_EQ(hold.has_value(), c.holds) << c.name;
    if (hold) EXPECT_LT(glm::length(hold->normal - c.normal), 1e-5f) << c.name;
  }
}

// Frames of two hands by a wall, in the air.
struct Climber {
  // Carries over from one Step to the next, as does the frame: a test changes only what differs in
  // the coming frame.
  VrClimbState state;
  Planes world{true, false, false};
  VrClimbFrame frame;
  Climber() {
    frame.dt = 1.0f / 60.0f;
    frame.climb_allowed = true;
    // Captures this, so a Climber mustn't be copied or moved: the copy's rays would still go to
    // the first one's world.
    frame.ray = [this](glm::vec3 o, glm::vec3 d, float l) { return world(o, d, l); };
    for (VrClimbHandFrame& h : frame.hands) {
      h.grip_valid = true;
      h.position = {0.0f, 1.0f, 0.0f};  // away from the wall
    }
  }
  VrClimbResult Step() { return StepVrClimbing(state, frame); }
};

TEST(VrClimbing, AHandGrabsOnlyAfterBeingAwayFromEverySurface) {
  Climber c;
  // 0.1 m from the wall in the very first frame, near enough to hold, but the hand hasn't yet been
  // seen away from it.
  c.frame.hands[1].position = {0.9f, 1.0f, 0.0f};
  VrClimbResult r = c.Step();
  EXPECT_TRUE(r.grabbed.empty()) << "not re-armed since the start";
  EXPECT_TRUE(c.state.hands[1].touching);

  c.frame.hands[1].position = {0.75f, 1.0f, 0.0f};  // 0.25 m from the wall: re-armed
  // Being away counts only if a step sees it. Without this one the hand would seem never to have
  // left the wall.
  c.Step();
  c.frame.hands[1].position = {0.9f, 1.0f, 0.0f};
  r = c.Step();
  ASSERT_EQ(r.grabbed, std::vector<int>{1});
  EXPECT_TRUE(c.state.hands[1].climbing);
  EXPECT_EQ(c.state.climbing_hand, 1);
  // The hold point lies on the wall at x = 1, not at the hand, which is at x = 0.9.
  EXPECT_EQ(c.state.hands[1].hold_point, glm::vec3(1.0f, 1.0f, 0.0f));

  // Torn off (more than 0.25 m from the anchor): it lets go, and brushing the wall again holds
  // nothing until it has been away.
  c.frame.hands[1].position = {0.9f, 1.3f, 0.0f};
  r = c.Step();
  EXPECT_FALSE(c.state.hands[1].climbing);
  EXPECT_TRUE(r.launch.has_value()) << "the last climbing hand throws";
  // 0.15 m from the wall, so it still counts as touching and stays unarmed.
  c.frame.hands[1].position = {0.85f, 1.3f, 0.0f};
  r = c.Step();
  EXPECT_TRUE(r.grabbed.empty());
  EXPECT_TRUE(c.state.hands[1].touching);
}

TEST(VrClimbing, LettingGoThrowsByTheRecentSpeed) {
  struct Case {
    const char* name;
    glm::vec3 smoothed, best;
    float timer;
    glm::vec3 thrown;  // before the 22 m/s cap
  };
  // The speed is raised by a factor that grows with it: 3 m/s x 1.5 = 4.5, 20 m/s x 1.9 = 38. In
  // the second row the best velocity of 3 is thrown instead of the smoothed 1.
  const Case cases[] = {
      {"pulling down at 3 m/s", {0, 3, 0}, {0, 1, 0}, 0.2f, {0, 4.5f, 0}},
      {"a fresh best speed", {0, 1, 0}, {0, 3, 0}, 0.1f, {0, 4.5f, 0}},
      {"fast: at most 1.9 times", {20, 0, 0}, {0, 0, 0}, 0.2f, {38, 0, 0}},
  };
  for (const Case& k : cases) {
    Climber c;
    c.state.hands[0].climbing = true;
    // The anchor is where the hand is, so the distance can't tear it off and lost tracking is the
    // only reason to let go.
    c.state.hands[0].anchor = c.frame.hands[0].position;
    c.state.climbing_hand = 0;
    c.state.smoothed_velocity = k.smoothed;
    c.state.best_velocity = k.best;
    c.state.velocity_timer = k.timer;
    c.frame.hands[0].grip_valid = false;  // tracking lost: the hand lets go with the throw
    const VrClimbResult r = c.Step();
    ASSERT_TRUE(r.launch.has_value()) << k.name;
    EXPECT_EQ(r.launch->first, 0);
    EXPECT_LT(glm::length(r.launch->second - k.thrown), 1e-4f) << k.name;
  }
  // The step returns the throw uncapped, 38 in the last row, and the cap is applied separately. It
  // shortens the velocity to 22 along the same direction and leaves slower ones unchanged.
  EXPECT_LT(glm::length(CapVrLaunch({38, 0, 0}) - glm::vec3(22, 0, 0)), 1e-4f);
  EXPECT_EQ(CapVrLaunch({0, 4.5f, 0}), glm::vec3(0, 4.5f, 0));
}

TEST(VrClimbing, TheSecondHandTornOffReleasesWithoutAThrow) {
  Climber c;
  for (int i = 0; i < 2; ++i) {
    c.state.hands[i].climbing = true;
    c.state.hands[i].anchor = {0.9f, 1.0f, i == 0 ? -0.2f : 0.2f};
    c.frame.hands[i].position = c.state.hands[i].anchor;
  }
  c.state.climbing_hand = 0;
  // 0.3 m from its anchor while hand 0 stays put, so only hand 1 is torn off. Hand 0 still carries
  // the body, hence no throw.
  c.frame.hands[1].position += glm::vec3(0.0f, 0.3f, 0.0f);
  VrClimbResult r = c.Step();
  EXPECT_FALSE(c.state.hands[1].climbing);
  EXPECT_TRUE(c.state.hands[0].climbing);
  EXPECT_EQ(c.state.climbing_hand, 0);
  EXPECT_FALSE(r.launch.has_value());

  // The climbing hand letting go while the other holds passes it on from where that hand is.
  c.state.hands[1].climbing = true;
  // 0.1 m above the anchor it still has from before, which is within the limit, so it keeps its
  // hold.
  c.frame.hands[1].position = {0.9f, 1.1f, 0.2f};
  c.frame.hands[0].squeeze = 0.0f;
  c.frame.hands[0].holds_item = true;
  r = c.Step();
  EXPECT_EQ(c.state.climbing_hand, 1);
  // The anchor moves to the hand's present place. With the old one at y = 1.0 the body would be
  // shifted by the 0.1 m between them as soon as this hand took over.
  EXPECT_EQ(c.state.hands[1].anchor, glm::vec3(0.9f, 1.1f, 0.2f)) << "the body doesn't jump";
  EXPECT_FALSE(r.launch.has_value());

  // No climbing allowed (a held frame, a vehicle): everything lets go without a throw.
  c.frame.climb_allowed = false;
  r = c.Step();
  EXPECT_FALSE(c.state.hands[1].climbing);
  // -1 stands for no climbing hand.
  EXPECT_EQ(c.state.climbing_hand, -1);
  EXPECT_FALSE(r.launch.has_value());
}

TEST(VrClimbingHand, LiesOnItsHoldWithThePalmFourMillimetresOff) {
  struct Case {
    const char* name;
    glm::vec3 normal;
    glm::quat q;
    float side;
  };
  // In the last row the fingers point along -Z, straight against the normal, and so have no part
  // along the surface to go by. The pose must still come out with the fingers flat on the wall.
  const Case cases[] = {
      {"right hand on a wall", {-1, 0, 0}, glm::quat(1, 0, 0, 0), 1.0f},
      {"left hand on a ledge top", {0, 1, 0}, glm::angleAxis(0.7f, glm::vec3(0, 1, 0)), -1.0f},
      {"fingers straight into the wall", {0, 0, 1}, glm::angleAxis(1.5707964f, glm::vec3(1, 0, 0)), 1.0f},
  };
  for (const Case& c : cases) {
    const glm::vec3 hold(1.0f, 2.0f, 3.0f);
    const auto [position, rotation] = PoseVrClimbingHand(hold, c.normal, c.q, c.side);
    // The returned rotation is the grip's, so the hand frame is reached by applying GripRotation
    // first.
    const glm::quat w = rotation * GripRotation(c.side);  // the hand frame
    EXPECT_LT(glm::length(w * glm::vec3(0, 0, 1) + c.normal), 1e-5f) << c.name << ": the palm faces the surface";
    EXPECT_NEAR(glm::dot(w * glm::vec3(0, 1, 0), c.normal), 0.0f, 1e-5f) << c.name << ": fingers along it";
    // The palm point is fixed in the hand frame, so this works back from the pose to where the
    // palm ends up. For the wall with normal (-1, 0, 0) it must be (0.996, 2, 3).
    const glm::vec3 palm = position + w * glm::vec3(0.0f, -0.035f, -0.019f);
    EXPECT_LT(glm::length(palm - (hold + 0.004f * c.normal)), 1e-5f) << c.name;
  }
}

TEST(VrGliding, SpeedAndSinkByHowFarThePlayerLooksDown) {
  struct Case {
    float pitch;  // degrees, negative down
    float forward, sink;
  };
  // The rows fit a rise with the sine of the downward angle: at 30 degrees that is 0.5, giving 11
  // + 9 x 0.5 = 15.5 forward and 2.5 + 12 x 0.5 = 8.5 down. Looking up is the same as looking
  // level.
  const Case cases[] = {{0.0f, 11.0f, 2.5f}, {-30.0f, 15.5f, 8.5f}, {20.0f, 11.0f, 2.5f}};
  for (const Case& c : cases) {
    const float p = glm::radians(c.pitch);
    const glm::vec3 v = VrGlideVelocity({std::cos(p), std::sin(p), 0.0f});  // looking east
    // The full forward speed lies along the heading although the look direction's level part is
    // shorter than 1, so the heading must be normalised.
    EXPECT_NEAR(v.x, c.forward, 1e-4f) << c.pitch;
    EXPECT_NEAR(v.z, 0.0f, 1e-4f);
    EXPECT_NEAR(v.y, -c.sink, 1e-4f) << c.pitch;
  }
  // The level part is zero here and can't be normalised, so a fixed direction takes its place. The
  // sine is 1, giving 11 + 9 = 20.
  const glm::vec3 straightDown = VrGlideVelocity({0.0f, -1.0f, 0.0f});
  EXPECT_NEAR(straightDown.z, -20.0f, 1e-4f) << "no heading: along -Z";

  const glm::vec3 head(0.0f, 1.6f, 0.0f);
  // The pose that counts: 0.75 m out and 0.2 m below the head. Each line after it changes one
  // thing: tracking, the distance out, or the height, at 0.7 m below and 0.35 m above the head.
  EXPECT_TRUE(VrArmSpread(true, {0.75f, 1.4f, 0.0f}, head));
  EXPECT_FALSE(VrArmSpread(false, {0.75f, 1.4f, 0.0f}, head)) << "untracked";
  EXPECT_FALSE(VrArmSpread(true, {0.3f, 1.4f, 0.0f}, head)) << "close to the body";
  EXPECT_FALSE(VrArmSpread(true, {0.75f, 0.9f, 0.0f}, head)) << "hanging down";
  EXPECT_FALSE(VrArmSpread(true, {0.75f, 1.95f, 0.0f}, head)) << "raised";
}

}  // namespace
}  // namespace qs
