// The world end to end: a level of crates and balls settling on a floor, the build's log line,
// determinism across runs, the fixed step's counts and the kinematic follow.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "physics_fixture.h"
#include "support/LogCapture.h"

namespace qs::test {
namespace {

void BuildCratesAndBalls(PhysicsLevel& level) {
  level.AddFloor();
  for (int i = 0; i < 5; ++i) {
    level.AddCrate("Crate." + std::to_string(i), glm::vec3(-4.0f + 2.0f * i, 2.0f + i, 0.3f * i));
    level.AddBall("Ball." + std::to_string(i), glm::vec3(-4.0f + 2.0f * i, 4.0f + i, 3.0f));
  }
  // A crate landing on another one.
  level.AddCrate("Crate.stacked", glm::vec3(0.0f, 8.0f, 0.6f));
  level.world.Build(level.scene);
}

TEST(PhysicsWorldTest, CratesAndBallsFallAndComeToRestOnTheFloor) {
  LogCapture log;
  PhysicsLevel level;
  BuildCratesAndBalls(level);
  EXPECT_TRUE(log.Has("info ", "Physics: 12 bodies, 0 vehicles"));
  EXPECT_EQ(level.world.BodyCount(), 12u);

  level.Frames(600);
  int resting = 0;
  level.scene.registry.View<PhysicsBody, NameComponent>().Each([&](Entity e, PhysicsBody& pb, NameComponent& name) {
    if (pb.kind != static_cast<uint32_t>(BodyKind::Dynamic)) return;
    const glm::vec3 p = level.Position(e);
    const float expected = name.name == "Crate.2" || name.name == "Crate.stacked" ? -1.0f : 0.5f;
    if (expected > 0.0f) EXPECT_NEAR(p.y, expected, 0.03f) << name.name;
    EXPECT_GT(p.y, 0.45f) << name.name << " sank into the floor";
    btRigidBody* body = level.Body(e);
    EXPECT_LT(body->getLinearVelocity().length(), 0.05f) << name.name;
    ++resting;
  });
  EXPECT_EQ(resting, 11);
  // The stacked crate lies on the one below it, one crate height up.
  const Entity stacked = level.scene.FindByName("Crate.stacked");
  EXPECT_NEAR(level.Position(stacked).y, 1.5f, 0.05f);
}

TEST(PhysicsWorldTest, TwoRunsOfTheSameLevelEndAtIdenticalPositions) {
  PhysicsLevel a, b;
  BuildCratesAndBalls(a);
  BuildCratesAndBalls(b);
  a.Frames(300);
  b.Frames(300);
  const auto& ea = a.scene.registry.FindStorage<PhysicsBody>()->Entities();
  const auto& eb = b.scene.registry.FindStorage<PhysicsBody>()->Entities();
  ASSERT_EQ(ea.size(), eb.size());
  bool anyMoved = false;
  for (size_t i = 0; i < ea.size(); ++i) {
    const Transform& ta = a.scene.registry.Get<Transform>(ea[i]);
    const Transform& tb = b.scene.registry.Get<Transform>(eb[i]);
    EXPECT_TRUE(ta == tb) << "body " << i;
    if (ta.position.y < 1.0f && a.scene.registry.Get<PhysicsBody>(ea[i]).kind == 1) anyMoved = true;
  }
  EXPECT_TRUE(anyMoved);
}

TEST(PhysicsWorldTest, StepCountFollowsTheFrameTime) {
  struct Case {
    float dt;
    uint64_t steps;
  };
  const Case cases[] = {{0.001f, 0}, {1.0f / 60.0f, 1}, {0.1f, 6}, {1.0f, 24}, {0.5f, 24}, {0.0f, 0}};
  for (const Case& c : cases) {
    PhysicsLevel level;
    level.world.Build(level.scene);
    level.world.Step(c.dt, level.scene, level.input);
    EXPECT_EQ(level.world.StepCount(), c.steps) << "dt " << c.dt;
    EXPECT_LT(level.world.InterpolationAlpha(), 1.0f) << "dt " << c.dt;
  }
}

TEST(PhysicsWorldTest, At144FramesASecondTheAlphaAdvancesBetweenSteps) {
  PhysicsLevel level;
  level.world.Build(level.scene);
  const float dt = 1.0f / 144.0f;
  level.world.Step(dt, level.scene, level.input);
  EXPECT_EQ(level.world.StepCount(), 0u);
  EXPECT_NEAR(level.world.InterpolationAlpha(), 5.0f / 12.0f, 1e-4f);
  level.world.Step(dt, level.scene, level.input);
  EXPECT_NEAR(level.world.InterpolationAlpha(), 10.0f / 12.0f, 1e-4f);
  level.world.Step(dt, level.scene, level.input);
  EXPECT_EQ(level.world.StepCount(), 1u);
  EXPECT_NEAR(level.world.InterpolationAlpha(), 3.0f / 12.0f, 1e-4f);
}

TEST(PhysicsWorldTest, InterpolationDrawsADynamicBodyOneStepBehind) {
  PhysicsLevel level;
  const Entity ball = level.AddBall("Ball", glm::vec3(0.0f, 10.0f, 0.0f));
  level.world.Build(level.scene);
  level.Frames(10);
  const auto& record = level.world.Internals().bodies.at(ball);
  EXPECT_LT(record.currentPosition.y, record.previousPosition.y);
  // With dt = 1/60 alpha stays near 0: the entity is at the previous step's pose.
  EXPECT_NEAR(level.Position(ball).y, record.previousPosition.y, 1e-4f);
}

TEST(PhysicsWorldTest, KinematicBodyFollowsItsAnimatedEntity) {
  PhysicsLevel level;
  const Entity platform = level.Add("Platform", glm::vec3(0.0f, 1.0f, 0.0f), BodyKind::Static,
                                    ColliderShape::Box, BoxGeometry(glm::vec3(-1, -0.1f, -1), glm::vec3(1, 0.1f, 1)));
  AnimationClip clip;
  AnimationChannel channel;
  channel.target = platform;
  clip.channels.push_back(channel);
  level.scene.clips.push_back(clip);
  level.world.Build(level.scene);
  ASSERT_EQ(level.KindOf(platform), static_cast<uint32_t>(BodyKind::Kinematic));

  Transform& t = level.scene.registry.Get<Transform>(platform);
  // 2 m in a frame of four steps (30 m/s) is followed smoothly and arrives at the last step.
  t.position.x = 2.0f;
  level.scene.UpdateWorldTransforms();
  level.world.Step(4.0f / 60.0f, level.scene, level.input);
  btRigidBody* body = level.Body(platform);
  EXPECT_NEAR(body->getWorldTransform().getOrigin().x(), 2.0f, 1e-4f);
  EXPECT_NEAR(body->getLinearVelocity().x(), 30.0f, 0.5f);

  // 5 m in four steps (75 m/s) is jumped at the first step, with no velocity.
  t.position.x = 7.0f;
  level.scene.UpdateWorldTransforms();
  level.world.Step(4.0f / 60.0f, level.scene, level.input);
  EXPECT_NEAR(body->getWorldTransform().getOrigin().x(), 7.0f, 1e-4f);
  EXPECT_NEAR(body->getLinearVelocity().length(), 0.0f, 1e-4f);

  // A crate resting on the platform is carried along by it.
  const Entity crate = level.AddCrate("Crate", glm::vec3(7.0f, 1.6f, 0.0f));
  ASSERT_TRUE(level.world.AddEntity(level.scene, crate));
  level.Frames(60);
  for (int i = 0; i < 60; ++i) {
    level.scene.registry.Get<Transform>(platform).position.x += 0.02f;
    level.Frames(1);
  }
  EXPECT_NEAR(level.Body(platform)->getWorldTransform().getOrigin().x(), 8.2f, 1e-3f);
  EXPECT_GT(level.Position(crate).x, 7.8f);
  EXPECT_NEAR(level.Position(crate).y, 1.6f, 0.05f);
}

// A crate 2 cm from a kinematic body: a bar that follows its entity, or the player's capsule.
TEST(PhysicsWorldTest, ACrateBesideAStillKinematicBodySleepsAndWakesWhenTheBodyMoves) {
  for (const bool player : {false, true}) {
    SCOPED_TRACE(player ? "beside the player" : "beside a kinematic bar");
    PhysicsLevel level;
    level.AddFloor();
    const Entity crate = level.AddCrate("Crate", glm::vec3(0.0f, 0.52f, 0.0f), 5.0f);
    const Entity bar = player ? NullEntity
                              : level.AddBox("Bar", glm::vec3(0.62f, 0.5f, 0.0f), glm::vec3(0.1f, 0.5f, 1.0f),
                                             BodyKind::Kinematic);
    level.world.Build(level.scene);
    if (player) level.world.CreateCharacter(glm::vec3(0.82f, 0.02f, 0.0f), level.scene.CreateEntity("Player"));
    int asleepAt = -1;
    glm::vec3 rest(0.0f);
    for (int i = 0; i < 5 * 60; ++i) {
      level.Frames(1);
      if (asleepAt < 0 && !level.Body(crate)->isActive()) {
        asleepAt = i;
        rest = level.Position(crate);
      }
      if (asleepAt >= 0) EXPECT_EQ(level.Position(crate), rest) << "asleep, it stays put (frame " << i << ")";
    }
    ASSERT_GE(asleepAt, 0) << "the crate never slept";
    EXPECT_LT(asleepAt, 3 * 60) << "asleep within three seconds";
    EXPECT_NEAR(rest.y, 0.5f, 0.02f);

    // Moving in, the neighbour wakes the crate and shoves it along.
    if (player) level.input.desiredVelocity = glm::vec3(-1.0f, 0.0f, 0.0f);
    for (int i = 0; i < 60; ++i) {
      if (!player) level.scene.registry.Get<Transform>(bar).position.x -= 0.01f;
      level.Frames(1);
    }
    EXPECT_TRUE(level.Body(crate)->isActive());
    EXPECT_LT(level.Position(crate).x, rest.x - 0.4f);
  }
}

// A ball dropped 2 m onto a pad of the same restitution: its bounces may keep their height, never
// gain it (and without damping a bounce of restitution 1 keeps it). Each apex is read from the
// recorded path, frame by frame.
TEST(PhysicsWorldTest, NoBounceRisesAboveTheHeightItFellFrom) {
  struct Case {
    float restitution;
    float damping;  // the level's default, or none
  };
  for (const Case c : {Case{1.0f, 0.05f}, Case{1.0f, 0.0f}, Case{0.8f, 0.05f}, Case{0.5f, 0.05f}}) {
    SCOPED_TRACE("restitution " + std::to_string(c.restitution) + ", damping " + std::to_string(c.damping));
    PhysicsLevel level;
    const Entity pad = level.AddBox("Pad", glm::vec3(0.0f, -0.5f, 0.0f), glm::vec3(2.0f, 0.5f, 2.0f));
    level.scene.registry.Get<PhysicsBody>(pad).restitution = c.restitution;
    const Entity ball = level.AddBall("Ball", glm::vec3(0.0f, 2.5f, 0.0f));  // radius 0.5: 2 m above the pad
    PhysicsBody& body = level.scene.registry.Get<PhysicsBody>(ball);
    body.restitution = c.restitution;
    body.damping = c.damping;
    level.world.Build(level.scene);
    std::vector<float> apexes = {2.0f};
    float previous = 2.0f, before = 2.0f;
    for (int i = 0; i < 20 * 60 && apexes.size() < 11; ++i) {
      level.Frames(1);
      const float height = level.world.Internals().bodies.at(ball).currentPosition.y - 0.5f;
      if (previous > height && previous >= before && i > 1) apexes.push_back(previous);
      before = previous;
      previous = height;
    }
    ASSERT_GE(apexes.size(), c.restitution == 1.0f ? 11u : 3u) << "it bounced";
    for (size_t k = 1; k < apexes.size(); ++k) {
      EXPECT_LE(apexes[k], apexes[k - 1] * 1.01f) << "bounce " << k << " from " << apexes[k - 1];
      if (c.restitution == 1.0f && c.damping == 0.0f) {
        EXPECT_GE(apexes[k], apexes[k - 1] * 0.99f) << "bounce " << k << " from " << apexes[k - 1];
      }
    }
  }
}

}  // namespace
}  // namespace qs::test
