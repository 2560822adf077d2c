// The grapple's rope on the character: its length holds, its pull is capped and taken out of the
// velocity, reeling shortens it to the path + 1 m, and it wraps around (and off) a pillar.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "physics_fixture.h"

namespace qs::test {
namespace {

// The tests attach a rope to a character, step the physics and read the rope back as its length
// and its list of points. RopeLevel supplies the character and the rope's end on it. Start must
// run before AttachGrapple, since the rope needs a character and several anchors are measured from
// RopePoint. Input then drives the character by a walking velocity or by moveTo targets, and each
// check compares distances after one or more steps of 1/60 s.
constexpr float kRopeHeight = 1.3f;

struct RopeLevel : PhysicsLevel {
  Entity player = NullEntity;
  // Call this after the test has added its boxes, because the world is built from the scene here.
  // The five frames run before a rope exists, so anchors are measured from a character that has
  // already been stepped.
  void Start(glm::vec3 feet) {
    player = scene.CreateEntity("Player", Transform{});
    world.Build(scene);
    world.CreateCharacter(feet, player);
    Frames(5);
  }
  // Reads the live position on each call, so a value kept from before Frames shows where the
  // character was, not where it is.
  glm::vec3 RopePoint() { return world.Internals().character->Position() + glm::vec3(0, kRopeHeight, 0); }
};

TEST(PhysicsGrappleTest, ATwentyMetreRopeStopsTheWalkAtTwentyMetres) {
  RopeLevel level;
  level.AddFloor();
  level.Start(glm::vec3(15.0f, 0.02f, 0.0f));
  // The anchor is level with the rope's end, so the distance is purely horizontal. It starts at 15
  // m, which leaves 5 m of slack to walk through before the rope acts.
  const glm::vec3 anchor = level.RopePoint() - glm::vec3(15.0f, 0.0f, 0.0f);
  level.world.AttachGrapple(anchor, 20.0f, NullEntity);
  ASSERT_TRUE(level.world.IsGrappling());
  level.input.desiredVelocity = glm::vec3(4.5f, 0.0f, 0.0f);
  float farthest = 0.0f, nearest = 100.0f;
  for (int i = 0; i < 180; ++i) {
    level.Frames(1);
    const float d = glm::length(level.RopePoint() - anchor);
    farthest = std::max(farthest, d);
    // At 4.5 m/s the 5 m of slack is used up after about 1.1 s, or 67 frames, so from frame 120 on
    // the rope must be taut.
    if (i >= 120) nearest = std::min(nearest, d);
  }
  EXPECT_LT(farthest, 20.1f);
  EXPECT_GT(nearest, 19.9f) << "held at the rope's length for the last second, still walking outwards";
  // An unwrapped rope lists its anchor alone; the character's end is not part of the list.
  EXPECT_EQ(level.world.GrappleRopePoints(), std::vector<glm::vec3>{anchor});
}

TEST(PhysicsGrappleTest, FromOneMetreBeyondTheRopePullsAtThirtyAndTheCorrectionLeavesTheVelocity) {
  RopeLevel level;
  level.AddFloor();
  level.Start(glm::vec3(21.0f, 0.02f, 0.0f));
  const glm::vec3 anchor = level.RopePoint() - glm::vec3(21.0f, 0.0f, 0.0f);
  level.world.AttachGrapple(anchor, 20.0f, NullEntity);
  const float before = level.RopePoint().x;
  level.Frames(1);
  // One metre too far asks for exactly the cap of 30 m/s, so the step covers 0.5 m and half of the
  // excess is still left.
  EXPECT_NEAR(before - level.RopePoint().x, 30.0f / 60.0f, 0.01f) << "min(30, 1 x 0.5 x 60) m/s for one step";
  // If the pull stayed in the velocity, the character would keep flying inwards on later steps
  // after the rope had gone slack.
  EXPECT_NEAR(level.world.CharacterVelocity().x, 0.0f, 0.01f);
}

TEST(PhysicsGrappleTest, ReelingShortensByAStepsShareAndStopsAMetreBeyondThePath) {
  RopeLevel level;
  level.AddFloor();
  level.Start(glm::vec3(10.0f, 0.02f, 0.0f));
  const glm::vec3 anchor = level.RopePoint() - glm::vec3(10.0f, 0.0f, 0.0f);
  // The rope is as long as the distance, so it is taut from the first step and reeling moves the
  // character at once.
  level.world.AttachGrapple(anchor, 10.0f, NullEntity);
  level.world.SetGrappleReel(5.0f);
  level.Frames(1);
  EXPECT_NEAR(level.world.GrappleLength(), 10.0f - 5.0f / 60.0f, 1e-4f);
  EXPECT_LE(level.world.CharacterVelocity().x, -5.0f + 1e-3f) << "inward at the reel speed at least";
  // Four seconds at 5 m/s could take in 20 m, far more than the 9 m available, so the length must
  // have stopped at its lower limit.
  level.Frames(240);
  EXPECT_NEAR(level.world.GrappleLength(), 1.0f, 1e-3f) << "the path (0) + 1 m";
  EXPECT_LT(glm::length(level.RopePoint() - anchor), 1.05f);

  // Paying out grows it, up to 500 m; the setter clamps to 1..500.
  level.world.SetGrappleReel(-6.0f);
  level.Frames(1);
  // A negative reel pays out: 6 / 60 = 0.1 m in one step, added to the 1 m left by reeling in.
  EXPECT_NEAR(level.world.GrappleLength(), 1.1f, 1e-4f);
  level.world.SetGrappleLength(900.0f);
  EXPECT_EQ(level.world.GrappleLength(), 500.0f);
  level.world.SetGrappleLength(0.2f);
  EXPECT_EQ(level.world.GrappleLength(), 1.0f);
}

// Distance from a point to the pillar's vertical sides (half width 0.5 around the Y axis).
float OffPillar(glm::vec3 p) {
  // Beside a face only one axis counts: x = 0.54, z = 0.2 gives 0.04. Past a corner both do: 0.53
  // and 0.53 give about 0.042. A point inside gives 0, which fails the 0.04 check below.
  const float dx = std::max(std::abs(p.x) - 0.5f, 0.0f), dz = std::max(std::abs(p.z) - 0.5f, 0.0f);
  return std::sqrt(dx * dx + dz * dz);
}

TEST(PhysicsGrappleTest, TheRopeWrapsAPillarOffItsSurfaceAndUnwrapsSwingingBack) {
  RopeLevel level;
  level.AddBox("Pillar", glm::vec3(0.0f, 5.0f, 0.0f), glm::vec3(0.5f, 5.0f, 0.5f));
  level.Start(glm::vec3(4.0f, 0.0f, 0.0f));
  const glm::vec3 anchor(0.0f, kRopeHeight, -6.0f);
  // With 50 m of rope the length never limits the swing, so only the wrapping is tested.
  level.world.AttachGrapple(anchor, 50.0f, NullEntity);
  auto circle = [&](float degrees) {
    const float a = glm::radians(degrees);
    level.input.moveTo = true;
    level.input.moveToPoint = glm::vec3(4.0f * std::cos(a), 0.0f, 4.0f * std::sin(a));
    level.Frames(1);
  };
  // At 120 degrees the character is at about (-2, 3.5) in x and z, and the straight line to the
  // anchor clears the pillar again on its far side. The rope is still wrapped only because the
  // sweep carried it across the pillar, so jumping straight to the last angle would not test the
  // same thing.
  for (float d = 0.0f; d <= 120.0f; d += 2.0f) circle(d);
  const std::vector<glm::vec3> points = level.world.GrappleRopePoints();
  ASSERT_GE(points.size(), 2u) << "anchor and a wrap point";
  for (size_t i = 1; i < points.size(); ++i) {
    EXPECT_NEAR(OffPillar(points[i]), 0.04f, 0.005f);
    EXPECT_NEAR(points[i].y, kRopeHeight, 0.05f);
  }
  for (float d = 120.0f; d >= 0.0f; d -= 2.0f) circle(d);
  EXPECT_EQ(level.world.GrappleRopePoints().size(), 1u) << "swung back, unwrapped";
}

TEST(PhysicsGrappleTest, TheRopeNeverWrapsAroundADynamicBody) {
  // The static case is the control: it proves that this line does hit the column, so the single
  // point in the dynamic case means the body was ignored.
  for (const BodyKind kind : {BodyKind::Static, BodyKind::Dynamic}) {
    RopeLevel level;
    level.AddFloor();
    level.AddBox("Column", glm::vec3(0.0f, 1.5f, 0.0f), glm::vec3(0.5f, 1.5f, 0.5f), kind, glm::quat(1, 0, 0, 0), 50.0f);
    level.Start(glm::vec3(0.3f, 0.02f, 4.0f));
    // The anchor lands at x = 0, z = -6, so the line from (0.3, 4) enters the column at about x =
    // 0.2, inside its half width of 0.5.
    level.world.AttachGrapple(level.RopePoint() + glm::vec3(-0.3f, 0.0f, -10.0f), 50.0f, NullEntity);
    level.Frames(1);
    EXPECT_EQ(level.world.GrappleRopePoints().size(), kind == BodyKind::Static ? 2u : 1u) << int(kind);
  }
}

TEST(PhysicsGrappleTest, WhileReelingAWrapPointWithinAMetreAndAFifthIsDropped) {
  RopeLevel level;
  level.AddBox("Pillar", glm::vec3(0.0f, 5.0f, 0.0f), glm::vec3(0.5f, 5.0f, 0.5f));
  level.Start(glm::vec3(4.0f, 0.0f, 0.0f));
  level.world.AttachGrapple(glm::vec3(0.0f, kRopeHeight, -6.0f), 50.0f, NullEntity);
  for (float d = 0.0f; d <= 120.0f; d += 2.0f) {
    level.input.moveTo = true;
    level.input.moveToPoint = glm::vec3(4.0f * std::cos(glm::radians(d)), 0.0f, 4.0f * std::sin(glm::radians(d)));
    level.Frames(1);
  }
  ASSERT_GE(level.world.GrappleRopePoints().size(), 2u);
  // Reel in: the rope pulls the character to its last wrap point, which goes once it is near.
  level.input.moveTo = false;
  level.world.SetGrappleLength(level.world.GrappleLength());
  level.world.SetGrappleReel(6.0f);
  bool dropped = false;
  for (int i = 0; i < 300 && !dropped; ++i) {
    const std::vector<glm::vec3> before = level.world.GrappleRopePoints();
    // Measured before the step, because after a drop the last point in the list is a different
    // one.
    const float near = glm::length(level.RopePoint() - before.back());
    level.Frames(1);
    if (level.world.GrappleRopePoints().size() < before.size()) {
      dropped = true;
      EXPECT_LT(near, 1.2f + 0.35f) << "dropped only once within 1.2 m (plus this step's pull)";
    } else {
      EXPECT_GE(glm::length(level.RopePoint() - before.back()), 1.2f - 1e-3f);
    }
  }
  EXPECT_TRUE(dropped);
}

TEST(PhysicsGrappleTest, AHookOnABodyFollowsItAndLetsGoWhenItsBodyGoes) {
  RopeLevel level;
  level.AddFloor();
  const Entity platform = level.Add("Platform", glm::vec3(0.0f, 5.0f, 0.0f), BodyKind::Kinematic, ColliderShape::Box,
                                    CubeGeometry(0.5f));
  level.Start(glm::vec3(3.0f, 0.02f, 0.0f));
  // The hook is 0.5 m below the platform's centre, and that offset has to survive the move: x goes
  // from 0 to 1 while y stays 4.5.
  level.world.AttachGrapple(glm::vec3(0.0f, 4.5f, 0.0f), 30.0f, platform);
  level.scene.registry.Get<Transform>(platform).position.x = 1.0f;
  level.Frames(2);
  EXPECT_NEAR(level.world.GrappleRopePoints()[0].x, 1.0f, 1e-3f);
  EXPECT_NEAR(level.world.GrappleRopePoints()[0].y, 4.5f, 1e-3f);
  level.world.RemoveEntity(platform);
  level.Frames(1);
  EXPECT_FALSE(level.world.IsGrappling());
  // Hooked to no body this time, so losing a body cannot be what ends the rope. No frame runs
  // before the check either: the teleport itself must unhook.
  level.world.AttachGrapple(glm::vec3(0.0f, 4.5f, 0.0f), 30.0f, NullEntity);
  level.world.TeleportCharacter(glm::vec3(0.0f, 0.02f, 0.0f));
  EXPECT_FALSE(level.world.IsGrappling()) << "a teleport unhooks";
}

}  // namespace
}  // namespace qs::test
