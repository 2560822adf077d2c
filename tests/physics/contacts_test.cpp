// Trigger enters and leaves, impact strengths and contact pairs, as the step hands them out.
#include <gtest/gtest.h>

#include "physics_fixture.h"

namespace qs::test {
namespace {

// The ball starts above the trigger and falls through it with no floor below, so one enter and one
// leave are due, in that order.
TEST(PhysicsContactsTest, ABodyPassingThroughATriggerEntersOnceAndLeavesOnce) {
  PhysicsLevel level;
  const Entity trigger = level.Add("Trigger", glm::vec3(0.0f, 5.0f, 0.0f), BodyKind::Trigger, ColliderShape::Mesh,
                                   BoxGeometry(glm::vec3(-2, -1, -2), glm::vec3(2, 1, 2)));
  const Entity ball = level.AddBall("Ball", glm::vec3(0.0f, 9.0f, 0.0f));
  level.world.Build(level.scene);
  std::vector<PhysicsWorld::SensorEvent> events;
  for (int i = 0; i < 120; ++i) {
    level.Frames(1);
    // Drained after each frame and appended, so the list keeps the order in which the events
    // happened.
    for (const auto& e : level.world.TakeSensorEvents()) events.push_back(e);
  }
  // Checked before the count: the trigger spans y 4 to 6, so a ball below 2 is well clear and its
  // leave must have been reported.
  ASSERT_LT(level.Position(ball).y, 2.0f) << "the ball fell through the trigger";
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].sensor, trigger);
  EXPECT_EQ(events[0].other, ball);
  EXPECT_TRUE(events[0].entered);
  EXPECT_EQ(events[1].other, ball);
  EXPECT_FALSE(events[1].entered);
  // The loop has already taken both events, and taking them empties the list.
  EXPECT_TRUE(level.world.TakeSensorEvents().empty());
}

TEST(PhysicsContactsTest, StaticTriggersMeetNoStaticWallButAScriptedOneSweepingDoes) {
  PhysicsLevel level;
  level.Add("Wall", glm::vec3(0.0f), BodyKind::Static, ColliderShape::Box, CubeGeometry(1.0f));
  // Both fixed triggers overlap the wall and each other from the start, so a report between any of
  // these three would push the count above two.
  level.Add("StaticTrigger", glm::vec3(0.5f, 0.0f, 0.0f), BodyKind::Trigger, ColliderShape::Box, CubeGeometry(1.0f));
  level.Add("OtherTrigger", glm::vec3(0.6f, 0.0f, 0.0f), BodyKind::Trigger, ColliderShape::Box, CubeGeometry(1.0f));
  const Entity sweeper = level.Add("Sweeper", glm::vec3(-6.0f, 0.0f, 0.0f), BodyKind::Trigger, ColliderShape::Box,
                                   CubeGeometry(0.5f));
  // The script goes on before Build. It is what sets this trigger apart from the two fixed ones,
  // and the check after Build shows that it is still a trigger.
  level.scene.registry.Emplace<Script>(sweeper);
  level.world.Build(level.scene);
  ASSERT_EQ(level.KindOf(sweeper), static_cast<uint32_t>(BodyKind::Trigger));
  std::vector<PhysicsWorld::SensorEvent> events;
  for (int i = 0; i < 120; ++i) {
    // 120 frames of 0.1 m take it from x = -6 to 6, past the wall and the other triggers and clear
    // of them on the far side.
    level.scene.registry.Get<Transform>(sweeper).position.x += 0.1f;  // 6 m/s across the wall
    level.Frames(1);
    for (const auto& e : level.world.TakeSensorEvents()) events.push_back(e);
  }
  // The sweeper enters and leaves the wall; triggers never report each other.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].sensor, sweeper);
  EXPECT_EQ(events[0].other, level.scene.FindByName("Wall"));
  EXPECT_TRUE(events[0].entered);
  EXPECT_FALSE(events[1].entered);
}

// The floor does not move, so the reduced mass is the crate's own mass: the cases give 20, 5 and
// 50 N s, and 5 is too weak to be recorded.
TEST(PhysicsContactsTest, ImpactStrengthIsSpeedTimesReducedMass) {
  struct Case {
    float mass;
    float speed;
    bool recorded;
  };
  const Case cases[] = {{10.0f, 2.0f, true}, {10.0f, 0.5f, false}, {50.0f, 1.0f, true}};
  for (const Case& c : cases) {
    PhysicsLevel level;
    level.AddFloor();
    // The crate's underside starts about 5 mm above the floor, so it lands almost at once with
    // close to the speed it was given.
    const Entity crate = level.AddCrate("Crate", glm::vec3(0.0f, 0.505f, 0.0f), c.mass);
    level.world.Build(level.scene);
    level.SetVelocity(crate, glm::vec3(0.0f, -c.speed, 0.0f));
    std::vector<PhysicsWorld::Impact> impacts;
    for (int i = 0; i < 30; ++i) {
      level.Frames(1);
      for (const auto& im : level.world.TakeImpacts()) impacts.push_back(im);
    }
    if (!c.recorded) {
      EXPECT_TRUE(impacts.empty()) << c.mass << " kg at " << c.speed;
      continue;
    }
    // Exactly one over 30 frames: the crate resting on the floor afterwards is no further impact.
    ASSERT_EQ(impacts.size(), 1u) << c.mass << " kg at " << c.speed;
    const Entity floor = level.scene.FindByName("Floor");
    // The order of the two entities in an impact is left open, so both ways round pass.
    EXPECT_TRUE((impacts[0].a == crate && impacts[0].b == floor) || (impacts[0].a == floor && impacts[0].b == crate));
    // The crate may fall one more step before the contact is found: up to g/60 faster.
    EXPECT_GE(impacts[0].impulse, 0.98f * c.mass * c.speed);
    // For 10 kg at 2 m/s the accepted range is 19.6 to about 22.07 N s.
    EXPECT_LE(impacts[0].impulse, 1.02f * c.mass * (c.speed + 9.81f / 60.0f));
    EXPECT_NEAR(impacts[0].point.y, 0.0f, 0.05f);
  }
}

TEST(PhysicsContactsTest, TwoBallsMeetingHeadOnUseTheReducedMass) {
  // 15 N s at 30 m/s means a reduced mass of 0.5 kg, as two 1 kg balls have: 1 * 1 / (1 + 1). At
  // 16 m/s the same balls give 8.
  for (float closing : {30.0f, 16.0f}) {
    PhysicsLevel level;
    // Without gravity the closing speed alone sets the strength.
    level.scene.settings.gravity = glm::vec3(0.0f);
    const Entity a = level.AddBall("A", glm::vec3(-0.6f, 5.0f, 0.0f));
    const Entity b = level.AddBall("B", glm::vec3(0.6f, 5.0f, 0.0f));
    level.world.Build(level.scene);
    level.SetVelocity(a, glm::vec3(closing / 2, 0.0f, 0.0f));
    level.SetVelocity(b, glm::vec3(-closing / 2, 0.0f, 0.0f));
    // Two frames are enough: the gap is about 0.2 m, and even 16 m/s closes 0.27 m in a frame.
    level.Frames(2);
    const auto impacts = level.world.TakeImpacts();
    if (closing > 20.0f) {
      ASSERT_EQ(impacts.size(), 1u);
      EXPECT_NEAR(impacts[0].impulse, 15.0f, 0.5f);
    } else {
      EXPECT_TRUE(impacts.empty()) << "8 N s is below the threshold";
    }
  }
}

TEST(PhysicsContactsTest, ContactPairsAreRecordedOnlyWhileTrackingIsOn) {
  PhysicsLevel level;
  level.scene.settings.gravity = glm::vec3(0.0f);
  const Entity a = level.AddBall("A", glm::vec3(-0.6f, 5.0f, 0.0f));
  const Entity b = level.AddBall("B", glm::vec3(0.6f, 5.0f, 0.0f));
  level.world.Build(level.scene);
  level.SetVelocity(a, glm::vec3(1.0f, 0.0f, 0.0f));
  level.Frames(10);
  EXPECT_TRUE(level.world.TakeContactPairs().empty());

  // The result is not simply the previous state: the first switch on answers false, the repeat
  // true, and the switch off below false although tracking was on.
  EXPECT_FALSE(level.world.SetOwnershipTracking(true));
  EXPECT_TRUE(level.world.SetOwnershipTracking(true));
  level.SetVelocity(a, glm::vec3(-3.0f, 0.0f, 0.0f));
  level.SetVelocity(b, glm::vec3(3.0f, 0.0f, 0.0f));
  // Parting at 6 m/s for half a second opens about 3 m. The 45 frames back cover about 4.5 m,
  // enough to close that and the first gap.
  level.Frames(30);  // they part ...
  level.SetVelocity(a, glm::vec3(3.0f, 0.0f, 0.0f));
  level.SetVelocity(b, glm::vec3(-3.0f, 0.0f, 0.0f));
  level.Frames(45);  // ... and meet again
  const auto pairs = level.world.TakeContactPairs();
  ASSERT_FALSE(pairs.empty());
  EXPECT_TRUE((pairs[0].a == a && pairs[0].b == b) || (pairs[0].a == b && pairs[0].b == a));
  EXPECT_FALSE(level.world.SetOwnershipTracking(false));
  EXPECT_TRUE(level.world.TakeContactPairs().empty());
}

TEST(PhysicsContactsTest, RayFromInsideATriggerHitsTheWallBehindIt) {
  PhysicsLevel level;
  level.Add("Trigger", glm::vec3(0.0f), BodyKind::Trigger, ColliderShape::Box, CubeGeometry(2.0f));
  const Entity wall = level.Add("Wall", glm::vec3(0.0f, 0.0f, -6.0f), BodyKind::Static, ColliderShape::Box,
                                BoxGeometry(glm::vec3(-3, -3, -0.5f), glm::vec3(3, 3, 0.5f)));
  level.world.Build(level.scene);
  // The direction is 5 long on purpose. The distance must still come out in metres, 5.5 to the
  // wall's near face at z = -5.5, and not as 1.1 lengths of the direction.
  const auto hit = level.world.Raycast(glm::vec3(0.0f), glm::vec3(0.0f, 0.0f, -5.0f), 10.0f, NullEntity);
  ASSERT_TRUE(hit.hit);
  EXPECT_EQ(hit.entity, wall);
  EXPECT_NEAR(hit.distance, 5.5f, 1e-3f);
  EXPECT_NEAR(hit.point.z, -5.5f, 1e-3f);
  // The normal faces back towards the ray's origin.
  EXPECT_NEAR(hit.normal.z, 1.0f, 1e-3f);
  // With the wall passed as the entity to ignore nothing is left to hit, so the trigger around the
  // origin does not count either.
  EXPECT_FALSE(level.world.Raycast(glm::vec3(0.0f), glm::vec3(0, 0, -1), 10.0f, wall).hit);
}

}  // namespace
}  // namespace qs::test
