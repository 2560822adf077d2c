// The player's character on small worlds: standing, ramps, stairs, crates, jumps, air steering,
// set velocities, crouching, sitting, moving platforms, touched bodies and trigger zones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <glm/gtc/quaternion.hpp>

#include "physics/CharacterVirtual.h"
#include "physics_fixture.h"

namespace qs::test {
namespace {

// Runs the player's character through small hand-built scenes and checks where it ends up and how
// fast it moves. Each level adds its shapes first, and Start then builds the physics world from
// the scene and places the character by its feet. Tests drive it through the level's input and
// advance it with Frames, where a plain Frames(1) is expected to run one fixed step of 1/60 s.
// Most checks read the feet through Feet(), while those that measure the travel of a single step
// read the current position from Internals(). Many tests run some frames first, so that the
// landing stays out of the measurement.
constexpr float kDt = 1.0f / 60.0f;

// A physics level with a player. It adds no floor of its own, so a test without AddFloor has only
// the shapes it adds itself. Shapes must be in the scene before Start, because Start calls Build;
// an entity made later needs world.AddEntity as well.
struct CharacterLevel : PhysicsLevel {
  Entity player = NullEntity;
  void Start(glm::vec3 feet) {
    player = scene.CreateEntity("Player", Transform{});
    world.Build(scene);
    world.CreateCharacter(feet, player);
  }
  glm::vec3 Feet() { return world.CharacterPosition(); }
};

// Floor, six 0.2 m steps 0.3 m deep from x = 1, and a 1.2 m platform beyond them.
void AddStairs(PhysicsLevel& level) {
  level.AddFloor();
  for (int i = 1; i <= 6; ++i) {
    // Each step is a solid box standing on the floor, so the flight has no gaps beneath it. For i
    // = 1 it spans x 1.0 to 1.3 and is 0.2 high; for i = 6 it spans 2.5 to 2.8 and is 1.2 high.
    const float x0 = 1.0f + 0.3f * (i - 1), h = 0.2f * i;
    level.AddBox("Step", glm::vec3(x0 + 0.15f, h * 0.5f, 0.0f), glm::vec3(0.15f, h * 0.5f, 1.5f));
  }
  // Spans x = 8.8 - 6 = 2.8 to 14.8 with its top at 1.2, flush with the last step in both
  // directions.
  level.AddBox("Platform", glm::vec3(8.8f, 0.6f, 0.0f), glm::vec3(6.0f, 0.6f, 1.5f));
}

TEST(PhysicsCharacterTest, StandingStillTheFeetStayAtOneHeightAboveTheFloor) {
  CharacterLevel level;
  level.AddFloor();
  level.Start(glm::vec3(0.0f, 0.5f, 0.0f));
  level.Frames(60);
  const float at1 = level.Feet().y;
  EXPECT_TRUE(level.world.IsOnGround());
  // The baseline is taken after a second of settling from the 0.5 m drop; the next second may then
  // vary by less than a millimetre in total.
  float lowest = at1, highest = at1;
  for (int i = 0; i < 60; ++i) {
    level.Frames(1);
    lowest = std::min(lowest, level.Feet().y);
    highest = std::max(highest, level.Feet().y);
  }
  EXPECT_LT(highest - lowest, 1e-3f);
  EXPECT_GE(lowest, 0.0f) << "not below the floor";
  EXPECT_LT(highest, 0.05f);
  EXPECT_NEAR(level.Feet().x, 0.0f, 1e-4f);
}

TEST(PhysicsCharacterTest, WalkableRampsHoldTheCharacterSteepOnesLetItSlide) {
  struct Case {
    float degrees;
    bool slides;
  };
  for (const Case c : {Case{30.0f, false}, Case{45.0f, false}, Case{60.0f, true}}) {
    CharacterLevel level;
    const float a = glm::radians(c.degrees);
    level.AddBox("Ramp", glm::vec3(0.0f), glm::vec3(40.0f, 0.5f, 2.0f), BodyKind::Static,
                 glm::angleAxis(a, glm::vec3(0, 0, 1)));
    // The ramp turns about the origin, so over x = 0 its top face lies at half its thickness
    // divided by the cosine: at 60 degrees 0.5 / 0.5 = 1.0, and the feet start at 1.05.
    level.Start(glm::vec3(0.0f, 0.5f / std::cos(a) + 0.05f, 0.0f));
    level.Frames(15);
    const glm::vec3 start = level.Feet();
    level.Frames(120);
    const float moved = glm::length(level.Feet() - start);
    if (c.slides) {
      EXPECT_GT(moved, 0.5f) << c.degrees;
      EXPECT_LT(level.Feet().y, start.y - 0.4f) << "down the slope";
    } else {
      EXPECT_LT(moved, 0.1f) << c.degrees;
      EXPECT_TRUE(level.world.IsOnGround()) << c.degrees;
    }
  }
}

TEST(PhysicsCharacterTest, UpAWalkableSlopeTheWalkIsSlowerByItsCosineAndDownItKeepsItsPace) {
  for (const float degrees : {20.0f, 45.0f, 49.0f}) {
    SCOPED_TRACE(degrees);
    CharacterLevel level;
    const float a = glm::radians(degrees);
    level.AddBox("Ramp", glm::vec3(0.0f), glm::vec3(40.0f, 0.5f, 2.0f), BodyKind::Static,
                 glm::angleAxis(a, glm::vec3(0, 0, 1)));
    // The ramp rises towards +x, so at x = -6 its surface is 6 * tan(a) lower than over the
    // origin. At 45 degrees that is 0.707 - 6 = -5.293, plus 0.05 for the feet.
    level.Start(glm::vec3(-6.0f, 0.5f / std::cos(a) - 6.0f * std::tan(a) + 0.05f, 0.0f));
    level.Frames(15);
    level.input.desiredVelocity = glm::vec3(4.5f, 0.0f, 0.0f);
    level.Frames(10);
    glm::vec3 at = level.world.Internals().currentCharacterPosition;
    // Speed along the slope, not over the ground: at 45 degrees 4.5 * 0.707 = 3.18 m/s. The climb
    // is therefore measured with the full 3D distance.
    const float expected = 4.5f * std::cos(a);
    for (int i = 0; i < 60; ++i) {
      level.Frames(1);
      const glm::vec3 now = level.world.Internals().currentCharacterPosition;
      EXPECT_NEAR(glm::length(now - at) / kDt, expected, 0.05f * expected) << "frame " << i;
      EXPECT_TRUE(level.world.IsOnGround()) << "frame " << i;
      at = now;
    }
    // Back down: the feet follow the slope at the walking speed over the ground, never hopping.
    level.input.desiredVelocity = glm::vec3(-4.5f, 0.0f, 0.0f);
    // The frames in which the character turns round are left out of the measurement.
    level.Frames(10);
    at = level.world.Internals().currentCharacterPosition;
    for (int i = 0; i < 60; ++i) {
      level.Frames(1);
      const glm::vec3 now = level.world.Internals().currentCharacterPosition;
      // Downhill only x and z count. Holding 4.5 m/s over the ground at 45 degrees means about
      // 6.36 m/s along the slope, so the 3D length used for the climb would fail here.
      EXPECT_NEAR(glm::length(glm::vec2(now.x - at.x, now.z - at.z)) / kDt, 4.5f, 0.05f * 4.5f) << "frame " << i;
      EXPECT_TRUE(level.world.IsOnGround()) << "frame " << i;
      at = now;
    }
  }
}

TEST(PhysicsCharacterTest, WalkingForwardClimbsTheStairsOntoThePlatform) {
  CharacterLevel level;
  AddStairs(level);
  level.Start(glm::vec3(0.0f, 0.02f, 0.0f));
  level.Frames(10);
  level.input.desiredVelocity = glm::vec3(4.5f, 0.0f, 0.0f);
  // Two seconds at 4.5 m/s cover at most 9 m, which keeps the character short of the platform's
  // far end at 14.8.
  level.Frames(120);
  EXPECT_NEAR(level.Feet().y, 1.2f, 0.05f);
  EXPECT_GT(level.Feet().x, 3.0f);
  EXPECT_TRUE(level.world.IsOnGround());

  // Back down: the floor sticking keeps it on the steps instead of hopping off each one.
  level.input.desiredVelocity = glm::vec3(-4.5f, 0.0f, 0.0f);
  int airborne = 0;
  for (int i = 0; i < 120; ++i) {
    level.Frames(1);
    if (!level.world.IsOnGround()) ++airborne;
  }
  EXPECT_GE(level.Feet().y, 0.0f);
  EXPECT_LT(level.Feet().y, 0.03f);
  EXPECT_LT(level.Feet().x, 0.5f);
  // A few airborne frames out of the 120 are tolerated, but not a hop at every step.
  EXPECT_LT(airborne, 10);
}

TEST(PhysicsCharacterTest, TwoRunsOfTheSameWalkEndAtTheSamePlace) {
  glm::vec3 ends[2];
  // Each run gets a fresh level, and the reference stores its end position in the array. The crate
  // stands in the way of the walk, so contact with a moving body is part of what has to repeat.
  for (glm::vec3& end : ends) {
    CharacterLevel level;
    AddStairs(level);
    level.AddCrate("Crate", glm::vec3(1.0f, 0.5f, 1.0f), 5.0f);
    level.Start(glm::vec3(0.0f, 0.3f, 0.5f));
    level.input.desiredVelocity = glm::vec3(3.0f, 0.0f, 0.4f);
    level.Frames(150);
    end = level.Feet();
  }
  // Exact equality on purpose: a tolerance would hide small differences between the runs.
  EXPECT_EQ(ends[0], ends[1]);
}

// Long frames, as on a loaded machine, run several fixed steps each: the climb is the same walk.
TEST(PhysicsCharacterTest, FramesOfSeveralStepsClimbTheStairsAsSingleSteps) {
  glm::vec3 single(0.0f);
  // The 1 must come first, since that pass fills in the reference the others are compared with.
  // All three counts divide 12, 90 and 24, so each pass runs 126 steps; with 6 steps a frame that
  // is 2 + 15 + 4 = 21 frames.
  for (const int stepsPerFrame : {1, 3, 6}) {
    CharacterLevel level;
    AddStairs(level);
    level.Start(glm::vec3(0.0f, 0.02f, 0.0f));
    const float dt = stepsPerFrame * kDt;
    level.Frames(12 / stepsPerFrame, dt);
    level.input.desiredVelocity = glm::vec3(4.5f, 0.0f, 0.0f);
    level.Frames(90 / stepsPerFrame, dt);
    // Letting it come to rest keeps the walking motion out of the compared positions.
    level.input.desiredVelocity = glm::vec3(0.0f);
    level.Frames(24 / stepsPerFrame, dt);
    EXPECT_EQ(level.world.StepCount(), 126u) << stepsPerFrame << " steps a frame";
    EXPECT_NEAR(level.Feet().y, 1.2f, 0.05f) << stepsPerFrame << " steps a frame: on the platform";
    if (stepsPerFrame == 1) single = level.Feet();
    EXPECT_NEAR(glm::length(level.Feet() - single), 0.0f, 1e-4f) << stepsPerFrame << " steps a frame";
  }
}

TEST(PhysicsCharacterTest, ACapsuleWithoutStairWalkingStopsAtTheFirstStep) {
  // A plain PhysicsLevel, so that no player is created and the character below is the only one.
  PhysicsLevel level;
  AddStairs(level);
  level.world.Build(level.scene);
  // Bullet's capsule height is the distance between the centres of the two round ends, so the
  // whole capsule is 1.2 + 2 * 0.3 = 1.8 m tall; the 0.9 passed below is half of that.
  btCapsuleShape capsule(0.3f, 1.2f);
  CharacterVirtual character(CharacterVirtual::Settings{}, *level.world.System(), &capsule, 0.9f,
                             glm::vec3(0.0f, 0.02f, 0.0f));
  CharacterVirtual::ExtendedSettings noStairs;
  noStairs.walkStairsStepUp = glm::vec3(0.0f);
  for (int i = 0; i < 120; ++i) {
    glm::vec3 v = character.LinearVelocity();
    // Horizontal speed is set anew each step, so a blocked step doesn't weaken the push of the
    // next. The vertical part carries over and gains 9.81 / 60, about 0.16 m/s, downwards.
    v = glm::vec3(4.5f, v.y - 9.81f * kDt, 0.0f);
    character.SetLinearVelocity(v);
    character.ExtendedUpdate(kDt, glm::vec3(0, -9.81f, 0), noStairs, {});
  }
  EXPECT_LT(character.Position().y, 0.05f);
  // Its round bottom rests against the first step's edge, 0.2 m up.
  EXPECT_LT(character.Position().x, 1.0f - std::sqrt(0.3f * 0.3f - 0.1f * 0.1f) + 0.01f);
  // The lower bound proves that it walked up to the step: the centre of its round end is 0.3 up,
  // the edge 0.2, so they touch at x = 1 - 0.283 = 0.717.
  EXPECT_GT(character.Position().x, 0.6f);
}

TEST(PhysicsCharacterTest, ALightCrateIsPushedAHeavyOneHolds) {
  struct Case {
    float mass;
    float minMoved, maxMoved;
  };
  // Both bounds are strict, so the heavy crate too has to shift by some tiny amount, but by less
  // than 5 cm.
  for (const Case c : {Case{5.0f, 0.5f, 100.0f}, Case{500.0f, 0.0f, 0.05f}}) {
    CharacterLevel level;
    level.AddFloor();
    const Entity crate = level.AddCrate("Crate", glm::vec3(1.5f, 0.5f, 0.0f), c.mass);
    level.Start(glm::vec3(0.0f, 0.02f, 0.0f));
    level.Frames(20);
    const glm::vec3 before = level.Position(crate);
    level.world.SetOwnershipTracking(true);
    level.input.desiredVelocity = glm::vec3(2.0f, 0.0f, 0.0f);
    level.Frames(120);
    const float moved = glm::length(level.Position(crate) - before);
    EXPECT_GT(moved, c.minMoved) << c.mass;
    EXPECT_LT(moved, c.maxMoved) << c.mass;
    const std::vector<Entity> touched = level.world.TakeTouchedByPlayer();
    EXPECT_NE(std::find(touched.begin(), touched.end(), crate), touched.end()) << c.mass;
    // The crate's near face is at 1.5 - 0.5 = 1.0, and the capsule's radius keeps the feet 0.3
    // short of it, at 0.7. The light crate gives way, so this holds only for the heavy one.
    if (c.mass > 100.0f) EXPECT_LT(level.Feet().x, 1.5f - 0.5f - 0.3f + 0.01f) << "the character is held back";
  }
}

TEST(PhysicsCharacterTest, AJumpRisesByItsSpeedAndAnEyeRayHitsTheFloorNotThePlayer) {
  CharacterLevel level;
  const Entity floor = level.AddFloor();
  level.Start(glm::vec3(0.0f, 0.02f, 0.0f));
  level.Frames(30);
  const float ground = level.Feet().y;

  // The ray starts at eye height, within the player's own capsule, and names no entity to ignore,
  // so the player must be left out without being asked for.
  const PhysicsWorld::RayHit eye =
      level.world.Raycast(level.Feet() + glm::vec3(0, 1.65f, 0), glm::vec3(0, -1, 0), 10.0f, NullEntity);
  ASSERT_TRUE(eye.hit);
  EXPECT_EQ(eye.entity, floor);
  EXPECT_NEAR(eye.distance, 1.65f + ground, 1e-3f);

  level.input.jumpRequest = true;
  level.Frames(1);
  EXPECT_FALSE(level.input.jumpRequest) << "taken";
  float top = ground;
  for (int i = 0; i < 90; ++i) {
    level.Frames(1);
    top = std::max(top, level.Feet().y);
  }
  // Speed squared over twice gravity: 30.25 / 19.62 = 1.54 m. The flight lasts about 2 * 5.5 /
  // 9.81 = 1.12 s, or 67 steps, so the 90 frames include the landing.
  EXPECT_NEAR(top - ground, 5.5f * 5.5f / (2.0f * 9.81f), 0.25f);
  EXPECT_NEAR(level.Feet().y, ground, 1e-3f) << "back down";
}

TEST(PhysicsCharacterTest, AJumpPressedInTheAirIsTakenAtTheLandingStep) {
  CharacterLevel level;
  level.AddFloor();
  // Falling 0.1 m takes about 0.14 s, or between eight and nine steps. The first two steps are
  // thus still in the air, and the eight of the long frame reach the floor.
  level.Start(glm::vec3(0.0f, 0.1f, 0.0f));
  level.Frames(1);
  level.input.jumpRequest = true;
  level.Frames(1);
  EXPECT_TRUE(level.input.jumpRequest) << "still in the air: the request waits";
  level.Frames(1, 8.0f / 60.0f);  // one frame of several steps; a later one lands
  EXPECT_FALSE(level.input.jumpRequest);
  // Shows that the request became a jump and wasn't merely dropped; the few steps after the
  // take-off cost about 0.16 m/s each.
  EXPECT_GT(level.world.CharacterVelocity().y, 4.0f);
}

TEST(PhysicsCharacterTest, AJumpPressedInAFrameWithoutAStepIsTakenByTheNextFramesStep) {
  CharacterLevel level;
  level.AddFloor();
  level.Start(glm::vec3(0.0f, 0.02f, 0.0f));
  level.Frames(30);
  // Frames at 240 Hz: the frame that asks for the jump runs no fixed step.
  level.Frames(1, 1.0f / 240.0f);
  level.input.jumpRequest = true;
  level.Frames(1, 1.0f / 240.0f);
  ASSERT_LT(level.world.CharacterVelocity().y, 1.0f) << "no step ran in that frame";
  level.input.jumpRequest = false;  // each frame's input starts afresh
  // Four frames of 1/240 s make one step. With the two before, these three bring the total to
  // five, so the step falls here, after the flag was cleared, and the world must have kept the
  // request.
  for (int i = 0; i < 3; ++i) level.Frames(1, 1.0f / 240.0f);
  EXPECT_GT(level.world.CharacterVelocity().y, 4.0f) << "the next step took the jump";
}

TEST(PhysicsCharacterTest, InTheAirInputSteersByAFifteenthOrAfterALaunchBySeventyFifth) {
  struct Case {
    bool launched;
    float first, second;  // horizontal speed after the first and second step of steering
  };
  // Without a launch each step closes a fifteenth of the gap to the wanted 15 m/s: 0 to 1, then 1
  // + 14 / 15 = 1.93. After a launch the wanted speed's seventy-fifth is added, 75 / 75 = 1,
  // giving 6, 7, 8; a share of the gap would give 6.92.
  const float a = 15.0f / 15.0f, b = a + (15.0f - a) / 15.0f;
  for (const Case c : {Case{false, a, b}, Case{true, 7.0f, 8.0f}}) {
    CharacterLevel level;
    level.Start(glm::vec3(0.0f, 50.0f, 0.0f));
    if (c.launched) {
      level.world.SetCharacterVelocity(glm::vec3(6.0f, 0.0f, 0.0f));
      // The set velocity rules this step, so steering is only asked for afterwards.
      level.Frames(1);
      ASSERT_NEAR(level.world.CharacterVelocity().x, 6.0f, 1e-5f);
      level.input.desiredVelocity = glm::vec3(75.0f, 0.0f, 0.0f);
    } else {
      level.input.desiredVelocity = glm::vec3(15.0f, 0.0f, 0.0f);
    }
    level.Frames(1);
    EXPECT_NEAR(level.world.CharacterVelocity().x, c.first, 1e-4f) << c.launched;
    level.Frames(1);
    EXPECT_NEAR(level.world.CharacterVelocity().x, c.second, 1e-4f) << c.launched;
  }
}

TEST(PhysicsCharacterTest, SetCharacterVelocityMovesExactlyThatFastForOneStep) {
  CharacterLevel level;
  level.AddFloor();
  level.Start(glm::vec3(0.0f, 0.02f, 0.0f));
  level.input.desiredVelocity = glm::vec3(3.0f, 0.0f, 0.0f);  // ignored for that step
  level.Frames(20);
  const glm::vec3 before = level.world.Internals().currentCharacterPosition;
  level.world.SetCharacterVelocity(glm::vec3(0.0f, 10.0f, 0.0f));
  level.Frames(1);
  const glm::vec3 after = level.world.Internals().currentCharacterPosition;
  // The full 10 / 60 = 0.167 m: gravity takes nothing off in the step that uses the set velocity.
  EXPECT_NEAR(after.y - before.y, 10.0f / 60.0f, 1e-4f);
  EXPECT_NEAR(after.x - before.x, 0.0f, 1e-5f);
  EXPECT_NEAR(level.world.CharacterVelocity().y, 10.0f, 1e-4f);
  level.Frames(1);
  EXPECT_NEAR(level.world.CharacterVelocity().y, 10.0f - 9.81f / 60.0f, 1e-3f) << "gravity acts again";
}

TEST(PhysicsCharacterTest, StandingUpUnderALowCeilingIsRefused) {
  CharacterLevel level;
  level.AddFloor();
  level.AddBox("Ceiling", glm::vec3(0.0f, 1.75f, 0.0f), glm::vec3(2.0f, 0.25f, 2.0f));
  level.Start(glm::vec3(0.0f, 0.02f, 0.0f));
  // SetCrouching returns whether the character is crouched after the call, not whether the request
  // succeeded, so a refused stand-up returns true as well.
  EXPECT_TRUE(level.world.SetCrouching(true));
  level.Frames(20);
  EXPECT_TRUE(level.world.SetCrouching(false)) << "the standing capsule would reach into the ceiling";
  const auto& w = level.world.Internals();
  // The inner body must keep the shape that matches the character's state, so the check compares
  // the shape pointers themselves.
  EXPECT_EQ(w.ids.Body(w.innerBody)->getCollisionShape(), w.crouchingCapsule.get());
  // The ceiling reaches only to x = 2, with its underside at 1.5; at x = 5 nothing is overhead.
  level.world.TeleportCharacter(glm::vec3(5.0f, 0.02f, 0.0f));
  EXPECT_FALSE(level.world.SetCrouching(false)) << "in the open it stands";
  EXPECT_EQ(w.ids.Body(w.innerBody)->getCollisionShape(), w.standingCapsule.get());
}

TEST(PhysicsCharacterTest, AMovingPlatformCarriesThePlayer) {
  CharacterLevel level;
  const Entity platform = level.Add("Platform", glm::vec3(0.0f, -0.25f, 0.0f), BodyKind::Kinematic,
                                    ColliderShape::Box, BoxGeometry(glm::vec3(-3, -0.25f, -3), glm::vec3(3, 0.25f, 3)));
  level.Start(glm::vec3(0.0f, 0.02f, 0.0f));
  level.Frames(10);
  const glm::vec3 start = level.Feet();
  for (int i = 0; i < 120; ++i) {
    // The platform is moved through its scene transform before the frame runs, 1/60 m a frame or 1
    // m/s, which makes 2 m in 120 frames. Its top is at y = 0 and there is no other ground.
    level.scene.registry.Get<Transform>(platform).position.x += 1.0f / 60.0f;
    level.Frames(1);
  }
  EXPECT_NEAR(level.Feet().x - start.x, 2.0f, 0.1f);
  EXPECT_NEAR(level.Feet().y, start.y, 0.02f);
}

TEST(PhysicsCharacterTest, SeatedTheCharacterIsFrozenAndItsInnerBodyTouchesNothing) {
  CharacterLevel level;
  level.AddFloor();
  const Entity crate = level.AddCrate("Crate", glm::vec3(0.0f, 3.0f, 0.0f));
  level.Start(glm::vec3(0.0f, 0.02f, 0.0f));
  level.Frames(60);
  // On the floor the crate's centre would be at about 0.5, so this height means that it rests on
  // the player's head.
  EXPECT_GT(level.Position(crate).y, 1.8f) << "a crate lands on the standing player";
  level.world.SetSeated(true);
  EXPECT_TRUE(level.world.IsSeated());
  // In mid-air, so that any gravity applied while seated would show in the exact comparison below.
  level.world.TeleportCharacter(glm::vec3(10.0f, 5.0f, 0.0f));
  level.world.SetBodyTransform(crate, glm::vec3(10.0f, 7.0f, 0.0f), glm::quat(1, 0, 0, 0));
  level.Frames(90);
  EXPECT_EQ(level.Feet(), glm::vec3(10.0f, 5.0f, 0.0f)) << "no step update while seated";
  EXPECT_LT(level.Position(crate).y, 1.0f) << "the crate fell through the seated player";
  level.world.SetSeated(false);
  level.Frames(90);
  EXPECT_LT(level.Feet().y, 1.5f) << "it falls again (onto the crate)";
}

TEST(PhysicsCharacterTest, StandingInATriggerEntersOnceAndLeavingLeavesOnce) {
  CharacterLevel level;
  level.AddFloor();
  // A scripted zone lying on the floor: it must not report the floor.
  const Entity zone = level.AddBox("Zone", glm::vec3(0.0f, 0.9f, 0.0f), glm::vec3(1.0f, 1.0f, 1.0f), BodyKind::Trigger);
  level.scene.registry.Emplace<Script>(zone);
  level.Start(glm::vec3(5.0f, 0.02f, 0.0f));
  std::vector<PhysicsWorld::SensorEvent> events;
  // Takes the events after each frame and appends them, so the list keeps their order across the
  // whole run.
  auto run = [&](int frames) {
    for (int i = 0; i < frames; ++i) {
      level.Frames(1);
      for (const auto& e : level.world.TakeSensorEvents()) events.push_back(e);
    }
  };
  run(20);
  EXPECT_TRUE(events.empty()) << "a zone at rest on the floor reports nothing";
  level.world.TeleportCharacter(glm::vec3(0.0f, 0.02f, 0.0f));
  run(30);
  level.world.TeleportCharacter(glm::vec3(5.0f, 0.02f, 0.0f));
  run(30);
  // One event on entering and one on leaving: the 30 frames spent inside add none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].sensor, zone);
  EXPECT_EQ(events[0].other, level.player);
  EXPECT_TRUE(events[0].entered);
  EXPECT_EQ(events[1].other, level.player);
  EXPECT_FALSE(events[1].entered);

  // A crate dropped into the zone still enters it.
  const Entity crate = level.AddCrate("Crate", glm::vec3(0.0f, 4.0f, 0.0f));
  // The crate was made after Start had built the world, so it has to be added by hand.
  ASSERT_TRUE(level.world.AddEntity(level.scene, crate));
  events.clear();
  // Long enough for the crate to fall into the zone and settle on the floor inside it, so it
  // enters once and doesn't leave.
  run(90);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].other, crate);
}

}  // namespace
}  // namespace qs::test
