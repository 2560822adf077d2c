// Joints on the physics world: the limits each type gets, what the constraints hold, breaking
// (alone and along a rope), bodies that leave and come back, the waiting and same-body warnings,
// and joints that refuse non-finite frames.
#include <gtest/gtest.h>

#include <cmath>

#include <BulletDynamics/ConstraintSolver/btConeTwistConstraint.h>
#include <BulletDynamics/ConstraintSolver/btGeneric6DofSpring2Constraint.h>
#include <BulletDynamics/ConstraintSolver/btHingeConstraint.h>
#include <BulletDynamics/ConstraintSolver/btSliderConstraint.h>

#include "physics/DistanceConstraint.h"
#include "physics/Joints.h"
#include "physics/Rope.h"
#include "physics_fixture.h"
#include "support/LogCapture.h"

namespace qs::test {
namespace {

// Each test builds a small level in code, steps it, and compares joints with angles, distances,
// impulses, counts and log lines worked out by hand. Between fills a Joint, the test changes the
// fields it is about, AddJoint puts it on an entity, and world.Build turns it into a constraint.
// Frames then steps the world, and results come back through the Joint component, JointsOf, body
// positions or the captured log. Bodies and joints go in before Build, except where a test is
// about a body that arrives late. Gravity is likewise changed before Build.
constexpr float kDeg = 3.14159265f / 180.0f;

// A joint on an entity of its own with its frame given, not taken from the entity.
Entity AddJoint(PhysicsLevel& level, const std::string& name, Joint joint) {
  // The parameter is a copy, so the caller's joint keeps its own flag. With the flag left at its
  // default, Build would overwrite the position and axes a test gives with the entity's own, as
  // the last test shows.
  joint.frame_from_entity = false;
  const Entity e = level.scene.CreateEntity(name);
  level.scene.registry.Emplace<Joint>(e, joint);
  return e;
}

// Fields not set here keep the Joint defaults, so a test states only the axes, range, motor or
// strength it is about. The anchor is a world-space point: 5.5 holds a crate centred at height 5
// from half a metre above its centre.
Joint Between(JointType type, const std::string& a, const std::string& b, glm::vec3 at) {
  Joint j;
  j.type = static_cast<uint32_t>(type);
  j.body_a = a;
  j.body_b = b;
  j.position = at;
  return j;
}

// Ask for it again after each Build instead of keeping the reference, because a new build uses a
// fresh set of joints.
Joints& JointsOf(PhysicsLevel& level) { return *level.world.Internals().joints; }

TEST(PhysicsJointsTest, RangesAreClampedAsEachTypeCanHoldThem) {
  struct Case {
    const char* what;
    JointType type;
    float lo, hi;       // the range given (degrees or metres), or the swing in lo
    float wantLo, wantHi;  // what the constraint holds (radians or metres)
  };
  // Hinge and slider ranges are stretched to include zero, the pose the joint is made in: 10 to 40
  // becomes 0 to 40, and -0.5 to -0.2 becomes -0.5 to 0. Ends given backwards are swapped, so 40
  // to -20 becomes -20 to 40. A hinge end stops at a half turn, and a cone's swing is held between
  // 0 and 179 degrees.
  const Case cases[] = {
      {"hinge past a half turn", JointType::Hinge, -200, 30, -180 * kDeg, 30 * kDeg},
      {"hinge not around zero", JointType::Hinge, 10, 40, 0, 40 * kDeg},
      {"hinge given backwards", JointType::Hinge, 40, -20, -20 * kDeg, 40 * kDeg},
      {"slider not around zero", JointType::Slider, 0.2f, 0.5f, 0, 0.5f},
      {"slider below zero", JointType::Slider, -0.5f, -0.2f, -0.5f, 0},
      {"cone past a half turn", JointType::Cone, 200, 0, 179 * kDeg, 0},
      {"cone below zero", JointType::Cone, -10, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PhysicsLevel level;
    level.AddCrate("Box", glm::vec3(0, 5, 0));
    Joint j = Between(c.type, "Box", "", glm::vec3(0, 5.5f, 0));
    // The same two numbers go into the angular, linear and swing fields below. The type and these
    // flags decide which of them count, so one loop body serves all three joint types.
    j.has_angular_range = c.type == JointType::Hinge;
    j.angular_low = c.lo;
    j.angular_high = c.hi;
    j.has_linear_range = c.type == JointType::Slider;
    j.linear_low = c.lo;
    j.linear_high = c.hi;
    j.swing = c.lo;
    const Entity e = AddJoint(level, "J", j);
    level.world.Build(level.scene);
    btTypedConstraint* made = JointsOf(level).ConstraintOf(e);
    ASSERT_NE(made, nullptr);
    if (auto* hinge = dynamic_cast<btHingeConstraint*>(made)) {
      // Bullet counts the angle the other way round and keeps a limit as a centre and half range
      // (so a half turn may read back as either sign).
      EXPECT_NEAR(hinge->getLowerLimit(), -c.wantHi, 1e-4f);
      // For 40 to -20, held as -20 to 40, Bullet's lower limit is -40 degrees and its upper is 20.
      // Taking absolute values lets -180 read back as either half turn; the lower limit above is
      // still compared with its sign.
      EXPECT_NEAR(std::abs(hinge->getUpperLimit()), std::abs(c.wantLo), 1e-4f);
    } else if (auto* slider = dynamic_cast<btSliderConstraint*>(made)) {
      EXPECT_NEAR(slider->getLowerLinLimit(), c.wantLo, 1e-6f);
      EXPECT_NEAR(slider->getUpperLinLimit(), c.wantHi, 1e-6f);
    } else if (auto* cone = dynamic_cast<btConeTwistConstraint*>(made)) {
      // One swing value opens the cone equally both ways, so both spans are compared with wantLo
      // and the case's wantHi is not read.
      EXPECT_NEAR(cone->getSwingSpan1(), c.wantLo, 1e-5f);
      EXPECT_NEAR(cone->getSwingSpan2(), c.wantLo, 1e-5f);
    } else {
      ADD_FAILURE() << "wrong constraint type";
    }
  }
}

TEST(PhysicsJointsTest, APlankHingedAtOneEndSwingsDownOrRestsAtItsLimit) {
  struct Case {
    bool limited;
    float drop;  // how far the plank's middle gets below the hinge
  };
  // The plank's middle is 1 m from the hinge. Resting at 45 degrees it is sin 45 = 0.707 m lower;
  // swinging freely it passes straight below the hinge, 1 m down.
  for (const Case c : {Case{true, 0.707f}, Case{false, 1.0f}}) {
    SCOPED_TRACE(c.limited ? "limited" : "free");
    PhysicsLevel level;
    // A 2 m plank along X, hinged at x = 0 about Z (the binormal of axis X and normal Y).
    const Entity plank = level.AddBox("Plank", glm::vec3(1, 5, 0), glm::vec3(1, 0.05f, 0.2f), BodyKind::Dynamic);
    Joint j = Between(JointType::Hinge, "Plank", "", glm::vec3(0, 5, 0));
    j.axis = glm::vec3(1, 0, 0);
    j.normal = glm::vec3(0, 1, 0);
    j.binormal = glm::vec3(0, 0, 1);
    j.has_angular_range = c.limited;
    j.angular_low = -45;
    j.angular_high = 45;
    AddJoint(level, "Hinge", j);
    level.world.Build(level.scene);
    float deepest = 0.0f;
    for (int i = 0; i < 300; ++i) {
      // Stepping one frame at a time catches the lowest point of the swing and checks the hinge at
      // every step, which a look at the final pose would miss.
      level.Frames(1);
      const glm::vec3 middle = level.Position(plank);
      deepest = std::max(deepest, 5.0f - middle.y);
      ASSERT_NEAR(glm::length(middle - glm::vec3(0, 5, 0)), 1.0f, 0.02f) << "the hinge holds its end";
    }
    EXPECT_NEAR(deepest, c.drop, 0.03f);
    // Only the limited plank has a resting place to compare. The free one may still be swinging
    // after 5 s, so only its deepest point is checked.
    if (c.limited) EXPECT_NEAR(5.0f - level.Position(plank).y, c.drop, 0.03f) << "it rests at its limit";
  }
}

TEST(PhysicsJointsTest, AHingeAngleCountsTheBodyTurningRightHandedAboutItsAxis) {
  struct Case {
    float lo, hi;
    // The middle is 1 m out, so a turn of 40 degrees lowers it by sin 40 = 0.643 m. With 0 to 40
    // the turn gravity asks for lies outside the range, and the plank stays level with a drop of
    // 0.
    float drop;  // of the plank's middle below the hinge once it rests
  };
  // Gravity turns a plank lying along +X about -Z: negative about the hinge axis +Z.
  for (const Case c : {Case{0, 40, 0.0f}, Case{-40, 0, 0.643f}}) {
    SCOPED_TRACE(testing::Message() << "[" << c.lo << ", " << c.hi << "]");
    PhysicsLevel level;
    const Entity plank = level.AddBox("Plank", glm::vec3(1, 5, 0), glm::vec3(1, 0.05f, 0.2f), BodyKind::Dynamic);
    Joint j = Between(JointType::Hinge, "Plank", "", glm::vec3(0, 5, 0));
    j.axis = glm::vec3(1, 0, 0);
    j.normal = glm::vec3(0, 1, 0);
    j.binormal = glm::vec3(0, 0, 1);
    j.has_angular_range = true;
    j.angular_low = c.lo;
    j.angular_high = c.hi;
    AddJoint(level, "Hinge", j);
    level.world.Build(level.scene);
    level.Frames(240);
    EXPECT_NEAR(5.0f - level.Position(plank).y, c.drop, 0.03f);
  }
}

TEST(PhysicsJointsTest, ADistanceJointWithoutRangeKeepsItsReachAndLetsTheBodiesClose) {
  PhysicsLevel level;
  // Without gravity the ball moves only as the velocities set below and the joint make it.
  level.scene.settings.gravity = glm::vec3(0.0f);
  const Entity ball = level.AddBall("Ball", glm::vec3(2, 5, 0));
  const Entity e = AddJoint(level, "Tether", Between(JointType::Distance, "Ball", "", glm::vec3(0, 5, 0)));
  level.world.Build(level.scene);
  auto* made = dynamic_cast<DistanceConstraint*>(JointsOf(level).ConstraintOf(e));
  ASSERT_NE(made, nullptr);
  // With no range given, the distance at build time becomes the maximum: the ball at x = 2 and the
  // anchor at x = 0 give 2 m. The minimum stays 0, so the joint pulls but does not push.
  EXPECT_NEAR(made->Maximum(), 2.0f, 1e-5f);
  EXPECT_EQ(made->Minimum(), 0.0f);

  level.SetVelocity(ball, glm::vec3(-3, 0, 0));  // towards the anchor
  // 20 frames at 3 m/s cover 1 m, which brings the ball from 2 m to about 1 m from the anchor.
  level.Frames(20);
  EXPECT_LT(glm::distance(level.Position(ball), glm::vec3(0, 5, 0)), 1.2f) << "nothing keeps them apart";
  level.SetVelocity(ball, glm::vec3(4, 1, 0));  // away again
  float farthest = 0.0f;
  for (int i = 0; i < 90; ++i) {
    level.Frames(1);
    farthest = std::max(farthest, glm::distance(level.Position(ball), glm::vec3(0, 5, 0)));
  }
  // This shows the ball really got to the end of its reach; without it the upper bound below would
  // also pass for a ball that stopped short.
  EXPECT_GT(farthest, 1.95f);
  EXPECT_LT(farthest, 2.05f) << "the reach it was made with holds";
}

TEST(PhysicsJointsTest, JoinedBodiesTouchOnlyWhenTheyMayCollide) {
  for (const bool collide : {false, true}) {
    SCOPED_TRACE(collide ? "collide" : "no collide");
    PhysicsLevel level;
    level.scene.settings.gravity = glm::vec3(0.0f);
    const Entity a = level.AddCrate("A", glm::vec3(0, 5, 0));
    const Entity b = level.AddCrate("B", glm::vec3(0.8f, 5, 0));  // overlapping A
    Joint j = Between(JointType::Point, "A", "B", glm::vec3(0.4f, 5, 0));
    j.collide = collide;
    AddJoint(level, "Pair", j);
    level.world.Build(level.scene);
    level.world.SetOwnershipTracking(true);
    level.Frames(10);
    bool touched = false;
    for (const auto& pair : level.world.TakeContactPairs()) {
      // A contact pair may name the two bodies in either order, so both are tried.
      touched |= (pair.a == a && pair.b == b) || (pair.a == b && pair.b == a);
    }
    EXPECT_EQ(touched, collide);
    BodyId ia = level.world.Internals().bodies.at(a).body, ib = level.world.Internals().bodies.at(b).body;
    // The bodies are passed in the opposite order to the joint's A and B, so the lookup must not
    // depend on order.
    EXPECT_EQ(JointsOf(level).IgnoresContact(ib, ia), !collide);
  }
}

TEST(PhysicsJointsTest, BreaksHappenPastTheStrengthOfEnabledJointsOnly) {
  struct Case {
    const char* what;
    // The impulse in N s the joint bears in one step. The box loads it with 50 * 9.81 / 60 = 8.2,
    // so 5 breaks and 20 holds, while 0 sets no limit.
    float strength;
    bool enabled;
    bool breaks;
  };
  // A 50 kg box hangs on its joint: about 8 N s a step.
  const Case cases[] = {
      {"weak", 5, true, true}, {"strong", 20, true, false}, {"unbreakable", 0, true, false},
      {"disabled", 5, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    PhysicsLevel level;
    level.AddFloor();
    const Entity box = level.AddCrate("Box", glm::vec3(0, 3, 0), 50.0f);
    Joint j = Between(JointType::Point, "Box", "", glm::vec3(0, 3.5f, 0));
    j.break_strength = c.strength;
    j.enabled = c.enabled;
    const Entity e = AddJoint(level, "Hook", j);
    level.world.Build(level.scene);
    // This holds for the disabled case too: its constraint is made and counted although it carries
    // nothing.
    EXPECT_TRUE(log.Has("info ", "Joints: 1 made (1 in all)"));
    std::vector<Entity> broken;
    for (int i = 0; i < 120; ++i) {
      level.Frames(1);
      // Events are collected after every frame and the total is compared below, so a joint that
      // was reported broken more than once would show up.
      for (Entity b : level.world.TakeBrokenJoints()) broken.push_back(b);
    }
    const Joint& after = level.scene.registry.Get<Joint>(e);
    EXPECT_EQ(after.broken != 0, c.breaks);
    EXPECT_EQ(broken.size(), c.breaks ? 1u : 0u);
    // A broken joint leaves the count, while a disabled one stays in it.
    EXPECT_EQ(JointsOf(level).MadeCount(), c.breaks ? 0u : 1u);
    if (c.breaks) {
      EXPECT_TRUE(log.Has("info ", "Joint Hook (point) broke: 8 N s (it holds 5)"));
      EXPECT_LT(level.Position(box).y, 0.6f) << "it fell to the floor";
    } else if (c.enabled) {
      EXPECT_NEAR(after.impulse, 50.0f * 9.81f / 60.0f, 0.3f) << "what holds the box is measured";
      EXPECT_GT(level.Position(box).y, 2.8f) << "it hangs";
    } else {
      EXPECT_EQ(after.impulse, 0.0f) << "a disabled joint is not measured";
      EXPECT_LT(level.Position(box).y, 0.6f) << "nothing holds it";
    }
  }
}

// A ball hangs 1 m under its anchor: its weight over one step is 1.6 N s. Every joint that holds
// it feels that load from its first step on, not a catch after a step of free fall.
TEST(PhysicsJointsTest, EachJointCarriesItsRealLoadFromTheFirstStep) {
  constexpr float kLoad = 1.6f;
  // Solved from load = mass * 9.81 / 60, which gives about 9.8 kg for 1.6 N s a step.
  const float mass = kLoad * 60.0f / 9.81f;
  for (const JointType type : {JointType::Distance, JointType::Point, JointType::Fixed, JointType::Cone}) {
    for (const float rating : {3.0f, 1.0f}) {
      SCOPED_TRACE(std::string(JointTypeName(static_cast<uint32_t>(type))) + " rated " + std::to_string(rating));
      PhysicsLevel level;
      const Entity ball = level.AddBall("Ball", glm::vec3(0, 4, 0), mass);
      Joint j = Between(type, "Ball", "", glm::vec3(0, 5, 0));
      j.axis = glm::vec3(0, -1, 0);  // the cone's twist axis along the hanging line
      j.normal = glm::vec3(1, 0, 0);
      j.break_strength = rating;
      const Entity e = AddJoint(level, "Hook", j);
      level.world.Build(level.scene);
      const bool holds = rating > kLoad;
      float lowest = 4.0f, highestLoad = 0.0f;
      for (int i = 0; i < 60; ++i) {
        level.Frames(1);
        const Joint& now = level.scene.registry.Get<Joint>(e);
        // The joint rated 1 is checked here as well, so the component must still show the load
        // that broke it after the first step.
        if (i == 0) EXPECT_NEAR(now.impulse, kLoad, 0.15f) << "the first step's load";
        // Steps after a break are left out, so the maximum covers only those in which the joint
        // held.
        if (!now.broken) highestLoad = std::max(highestLoad, now.impulse);
        lowest = std::min(lowest, level.Position(ball).y);
      }
      const Joint& after = level.scene.registry.Get<Joint>(e);
      EXPECT_EQ(after.broken != 0, !holds);
      if (holds) {
        EXPECT_LT(highestLoad, kLoad + 0.15f) << "no step carries more than the weight";
        EXPECT_GT(lowest, 4.0f - 0.01f) << "the ball never dropped";
      } else {
        // There is no floor here. A second of free fall is about 4.9 m, so a released ball ends
        // far below 2.
        EXPECT_LT(lowest, 2.0f) << "it fell once the joint broke";
      }
    }
  }
}

TEST(PhysicsJointsTest, ABodyDisabledAndEnabledAgainGetsItsJointBack) {
  LogCapture log;
  PhysicsLevel level;
  const Entity box = level.AddCrate("Box", glm::vec3(0, 5, 0));
  const Entity e = AddJoint(level, "Hook", Between(JointType::Point, "Box", "", glm::vec3(0, 5.5f, 0)));
  level.world.Build(level.scene);
  ASSERT_EQ(JointsOf(level).MadeCount(), 1u);

  level.world.SetBodyEnabled(box, false);
  EXPECT_EQ(JointsOf(level).MadeCount(), 0u) << "the constraint leaves with the body";
  // 130 frames take the joint past the 120 attempts after which a waiting joint warns.
  level.Frames(130);
  EXPECT_EQ(log.Count("Joint Hook: still waiting for its bodies (Box, the world): do both have a body?"), 1)
      << "a long pause warns once";
  level.world.SetBodyEnabled(box, true);
  // Enabling the body does not bring the constraint back by itself; the joint is made again during
  // the next frame.
  level.Frames(1);
  EXPECT_EQ(JointsOf(level).MadeCount(), 1u);
  EXPECT_TRUE(log.Has("info ", "Joints: 1 made (1 in all)"));
  level.Frames(60);
  EXPECT_NEAR(level.Position(box).y, 5.0f, 0.05f) << "it hangs again";

  // A body whose entity goes takes the joint with it for good.
  level.world.RemoveEntity(box);
  level.scene.registry.Destroy(box);
  level.Frames(2);
  // A disabled body still has its entity, so its joint waits and is made again. Once the entity is
  // destroyed the joint is marked broken instead, and no break event is sent because nothing was
  // overloaded.
  EXPECT_TRUE(level.scene.registry.Get<Joint>(e).broken) << "given up";
  EXPECT_TRUE(level.world.TakeBrokenJoints().empty()) << "without an event";
}

TEST(PhysicsJointsTest, WaitingAndSameBodyJointsWarnOnce) {
  LogCapture log;
  PhysicsLevel level;
  level.AddCrate("Box", glm::vec3(0, 5, 0));
  AddJoint(level, "Lost", Between(JointType::Point, "Ghost", "", glm::vec3(0)));
  AddJoint(level, "Same", Between(JointType::Point, "Box", "Box", glm::vec3(0)));
  AddJoint(level, "Nothing", Between(JointType::Point, "", "", glm::vec3(0)));
  level.world.Build(level.scene);
  // Even if Build counts as the first attempt, 1 + 118 = 119 stays below the 120th.
  level.Frames(118);
  EXPECT_FALSE(log.Contains("still waiting")) << "nothing before the 120th attempt";
  // This makes 318 frames in all, enough for a warning repeated every 120 attempts to be counted
  // more than once.
  level.Frames(200);
  EXPECT_EQ(log.Count("Joint Lost: still waiting for its bodies (Ghost, the world): do both have a body?"), 1);
  EXPECT_EQ(log.Count("Joint Nothing: still waiting for its bodies (, the world): do both have a body?"), 1);
  EXPECT_EQ(log.Count("Joint Same: both ends are the same body"), 1);
  EXPECT_EQ(JointsOf(level).MadeCount(), 0u);
}

TEST(PhysicsJointsTest, ABodyAddedLaterIsJoinedWithoutAWarning) {
  LogCapture log;
  PhysicsLevel level;
  level.AddCrate("Box", glm::vec3(0, 5, 0));
  AddJoint(level, "Late", Between(JointType::Point, "Box", "Crane", glm::vec3(0, 5.5f, 0)));
  level.world.Build(level.scene);
  // Half a second of waiting stays well under the 120 attempts that would bring the warning. The
  // box falls freely meanwhile, so the test checks that the joint is made, not where the box
  // hangs.
  level.Frames(30);
  EXPECT_EQ(JointsOf(level).MadeCount(), 0u);
  const Entity crane = level.AddBox("Crane", glm::vec3(0, 6, 0), glm::vec3(0.5f));
  ASSERT_TRUE(level.world.AddEntity(level.scene, crane));
  level.Frames(1);
  EXPECT_EQ(JointsOf(level).MadeCount(), 1u);
  EXPECT_FALSE(log.Contains("still waiting"));
}

TEST(PhysicsJointsTest, ABrokenRopeLinkTakesTheReachJointsBeyondIt) {
  PhysicsLevel level;
  const Entity rope = level.scene.CreateEntity("Rope");
  RopeDesc desc;
  desc.points = {glm::vec3(0, 5, 0), glm::vec3(0.75f, 5, 0)};
  ASSERT_EQ(BuildRope(level.scene, rope, desc), 5u);
  level.world.Build(level.scene);
  // The five pieces have 4 links between neighbours, 1 pin at the start and 5 reach joints, one
  // for each piece: 10 in all.
  ASSERT_EQ(JointsOf(level).MadeCount(), 4u + 1u + 5u);

  const Entity link = level.scene.FindByName("Rope.joint002");
  ASSERT_TRUE(level.world.BreakJoint(level.scene, link));
  EXPECT_FALSE(level.world.BreakJoint(level.scene, link)) << "broken already";
  for (int k = 0; k < 5; ++k) {
    // Breaking joint002 cuts off pieces 3 and 4. Their reach joints would still tie them to the
    // start across the gap, so those two break as well, while 0 to 2 stay.
    const Joint& reach = level.scene.registry.Get<Joint>(level.scene.FindByName("Rope.reach00" + std::to_string(k)));
    EXPECT_EQ(reach.broken != 0, k > 2) << "reach joint " << k;
  }
  // The links beyond the break stay whole, so the part that comes off remains one piece of rope.
  EXPECT_FALSE(level.scene.registry.Get<Joint>(level.scene.FindByName("Rope.joint003")).broken);
  EXPECT_EQ(level.world.TakeBrokenJoints(), std::vector<Entity>{link}) << "only the link is reported";
  // No frame has been stepped since BreakJoint, so the link and the two reach joints must leave
  // the count at once: 10 - 1 - 2 = 7.
  EXPECT_EQ(JointsOf(level).MadeCount(), 10u - 1u - 2u);
}

TEST(PhysicsJointsTest, AMotorReachesItsSpeed) {
  struct Case {
    JointType type;
    float limit;  // the motor's torque limit; 0 unlimited
    float share;  // of the target speed reached after half a second
  };
  for (const Case c : {Case{JointType::Motor, 0.0f, 0.99f}, Case{JointType::Hinge, 0.0f, 0.99f},
                       Case{JointType::Motor, 0.05f, 0.0f}}) {
    SCOPED_TRACE(testing::Message() << JointTypeName(static_cast<uint32_t>(c.type)) << " limit " << c.limit);
    PhysicsLevel level;
    level.scene.settings.gravity = glm::vec3(0.0f);
    const Entity wheel = level.AddCrate("Wheel", glm::vec3(0, 5, 0), 10.0f);
    // A motor turns about axis, a hinge about binormal: both about +Y here.
    Joint j = Between(c.type, "Wheel", "", glm::vec3(0, 5, 0));
    if (c.type == JointType::Motor) {
      j.axis = glm::vec3(0, 1, 0);
      j.normal = glm::vec3(1, 0, 0);
    } else {
      j.axis = glm::vec3(1, 0, 0);
      // +X cross -Z is +Y, so these two axes put the binormal, about which a hinge turns, on the
      // same line as the motor's axis above.
      j.normal = glm::vec3(0, 0, -1);
    }
    // Turning motors take degrees per second while GetSpin gives radians per second: 90 becomes
    // 1.571.
    j.motor_target = 90.0f;
    j.motor_max = c.limit;
    AddJoint(level, "Motor", j);
    level.world.Build(level.scene);
    level.Frames(30);
    const glm::vec3 spin = level.world.GetSpin(wheel);
    const float target = 90.0f * kDeg;
    EXPECT_NEAR(spin.x, 0.0f, 1e-3f);
    EXPECT_NEAR(spin.z, 0.0f, 1e-3f);
    if (c.share > 0.0f) {
      // A share of 0.99 allows an error of 1 percent, about 0.016 rad/s. A share of 0 takes the
      // other branch, where the wheel need only be turning at less than half the target.
      EXPECT_NEAR(spin.y, target, target * (1.0f - c.share));
    } else {
      EXPECT_GT(spin.y, 0.0f);
      EXPECT_LT(spin.y, 0.5f * target) << "a weak motor is still speeding up";
    }
  }
}

TEST(PhysicsJointsTest, ASliderMotorDrivesAlongItsAxis) {
  PhysicsLevel level;
  level.scene.settings.gravity = glm::vec3(0.0f);
  const Entity box = level.AddCrate("Box", glm::vec3(0, 5, 0));
  Joint j = Between(JointType::Slider, "Box", "", glm::vec3(0, 5, 0));
  j.axis = glm::vec3(0, 1, 0);
  j.normal = glm::vec3(1, 0, 0);
  // For a slider the target is metres per second, not degrees. 30 frames at 1 m/s lift the box by
  // 0.5 m, from 5 to 5.5.
  j.motor_target = 1.0f;
  AddJoint(level, "Lift", j);
  level.world.Build(level.scene);
  level.Frames(30);
  EXPECT_NEAR(level.world.GetVelocity(box).y, 1.0f, 0.01f);
  EXPECT_NEAR(level.Position(box).y, 5.5f, 0.03f);
}

TEST(PhysicsJointsTest, AGenericJointAtItsDefaultsConstrainsNothing) {
  PhysicsLevel level;
  const Entity held = level.AddCrate("Held", glm::vec3(0, 5, 0));
  // This crate has no joint and serves as the control. Both get the same velocity and fall alike,
  // so if the joint does nothing they stay exactly 3 m apart and no path has to be computed.
  const Entity free = level.AddCrate("Free", glm::vec3(3, 5, 0));
  const Entity e = AddJoint(level, "Loose", Between(JointType::Generic, "Held", "", glm::vec3(0, 5, 0)));
  level.world.Build(level.scene);
  ASSERT_NE(JointsOf(level).ConstraintOf(e), nullptr);
  level.SetVelocity(held, glm::vec3(1, 2, 0.5f));
  level.SetVelocity(free, glm::vec3(1, 2, 0.5f));
  level.Frames(40);
  EXPECT_NEAR(glm::distance(level.Position(held) + glm::vec3(3, 0, 0), level.Position(free)), 0.0f, 1e-3f);

  // Locked on every axis, the same joint holds the box where it is.
  PhysicsLevel locked;
  const Entity box = locked.AddCrate("Held", glm::vec3(0, 5, 0));
  Joint j = Between(JointType::Generic, "Held", "", glm::vec3(0, 5, 0));
  // Equal lower and upper limits lock an axis, and all six are set to 0 here. Gravity is on, so a
  // box left free would drop more than 2 m in these 40 frames.
  j.linear_lower = j.linear_upper = j.angular_lower = j.angular_upper = glm::vec3(0.0f);
  AddJoint(locked, "Tight", j);
  locked.world.Build(locked.scene);
  locked.Frames(40);
  EXPECT_NEAR(glm::distance(locked.Position(box), glm::vec3(0, 5, 0)), 0.0f, 0.01f);
}

TEST(PhysicsJointsTest, ASliderAndAPistonMoveAlongTheirAxisOnly) {
  for (const JointType type : {JointType::Slider, JointType::Piston}) {
    SCOPED_TRACE(JointTypeName(static_cast<uint32_t>(type)));
    PhysicsLevel level;
    const Entity box = level.AddCrate("Box", glm::vec3(0, 5, 0));
    Joint j = Between(type, "Box", "", glm::vec3(0, 5, 0));
    j.axis = glm::vec3(0, 1, 0);  // a vertical rail
    j.normal = glm::vec3(1, 0, 0);
    j.has_linear_range = true;
    j.linear_low = -1.0f;
    j.linear_high = 0.0f;
    AddJoint(level, "Rail", j);
    level.world.Build(level.scene);
    // The sideways push gives the rail something to resist; a box that only fell straight down
    // would pass the x and z checks without any joint.
    level.SetVelocity(box, glm::vec3(2, 0, 1));
    level.Frames(90);
    const glm::vec3 p = level.Position(box);
    EXPECT_NEAR(p.x, 0.0f, 0.01f);
    EXPECT_NEAR(p.z, 0.0f, 0.01f);
    // The axis points up, so the low end of -1 lies 1 m below the start: 5 - 1 = 4. Falling that
    // far takes under half a second of the 1.5 s run.
    EXPECT_NEAR(p.y, 4.0f, 0.03f) << "it falls along the rail to its lower limit";
  }
}

TEST(PhysicsJointsTest, AJointWithNonFiniteNumbersIsRefused) {
  struct Case {
    const char* what;
    void (*spoil)(Joint&);
  };
  // Each case spoils one number in a different group of fields, with NaN and both infinities among
  // them, so a check that covers only the anchor or only NaN fails here.
  const Case cases[] = {
      {"anchor", [](Joint& j) { j.position.x = NAN; }},
      {"axis", [](Joint& j) { j.axis.y = INFINITY; }},
      {"limit", [](Joint& j) { j.angular_high = NAN; }},
      {"spring", [](Joint& j) { j.spring_stiffness.z = -INFINITY; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    PhysicsLevel level;
    level.AddCrate("Box", glm::vec3(0, 5, 0));
    Joint j = Between(JointType::Hinge, "Box", "", glm::vec3(0, 5.5f, 0));
    c.spoil(j);
    const Entity e = AddJoint(level, "Bad", j);
    level.world.Build(level.scene);
    // Further frames show that a refused joint is not tried again: it is marked broken, and the
    // message is logged just once.
    level.Frames(3);
    EXPECT_EQ(JointsOf(level).MadeCount(), 0u);
    EXPECT_EQ(log.Count("Joint Bad: its frame or limits are not finite numbers; it is not made"), 1);
    EXPECT_TRUE(level.scene.registry.Get<Joint>(e).broken);
  }
}

TEST(PhysicsJointsTest, AFrameFromTheJointEntityAndAWorldReset) {
  PhysicsLevel level;
  const Entity box = level.AddCrate("Box", glm::vec3(0, 5, 0));
  Transform t;
  t.position = glm::vec3(0, 5.5f, 0);
  t.rotation = glm::angleAxis(90.0f * kDeg, glm::vec3(0, 0, 1));  // X turned onto Y
  const Entity e = level.scene.CreateEntity("Hinge", t);
  Joint j;
  j.type = static_cast<uint32_t>(JointType::Hinge);
  j.body_a = "Box";
  level.scene.registry.Emplace<Joint>(e, j);
  // Build takes this joint's frame from its entity, so the world transforms are brought up to date
  // first.
  level.scene.UpdateWorldTransforms();
  level.world.Build(level.scene);
  // Build writes what it worked out back into the component, both the frame and the body found by
  // name, and the checks below read it there.
  const Joint& made = level.scene.registry.Get<Joint>(e);
  EXPECT_NEAR(glm::distance(made.position, glm::vec3(0, 5.5f, 0)), 0.0f, 1e-5f);
  EXPECT_NEAR(glm::distance(made.axis, glm::vec3(0, 1, 0)), 0.0f, 1e-5f);
  // The frame comes from the entity's own axes: axis is its X, normal its -Z and binormal its Y.
  // Turned 90 degrees about Z, X becomes Y, -Z stays, and Y becomes -X.
  EXPECT_NEAR(glm::distance(made.normal, glm::vec3(0, 0, -1)), 0.0f, 1e-5f);
  EXPECT_NEAR(glm::distance(made.binormal, glm::vec3(-1, 0, 0)), 0.0f, 1e-5f);
  EXPECT_EQ(made.entity_a, box);

  // A new build makes the joint again, from a fresh set of joints.
  level.world.Build(level.scene);
  // The count is 1 and not 2, so nothing is carried over from the first build, and a joint already
  // marked built is made again.
  EXPECT_EQ(JointsOf(level).MadeCount(), 1u);
  EXPECT_TRUE(level.scene.registry.Get<Joint>(e).built);
}

}  // namespace
}  // namespace qs::test
