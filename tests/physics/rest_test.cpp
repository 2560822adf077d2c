// When bodies come to rest: slow slides and small swings run on frame by frame as their damping
// says until they really are still, and then sleep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "physics_fixture.h"

namespace qs::test {
namespace {

constexpr float kDt = 1.0f / 60.0f;
constexpr float kDeg = 3.14159265f / 180.0f;

Entity AddSphere(PhysicsLevel& level, const std::string& name, glm::vec3 at, float radius) {
  return level.Add(name, at, BodyKind::Dynamic, ColliderShape::Sphere, CubeGeometry(radius));
}

// A body sent off slowly keeps the speed its damping (0.05 per second) leaves it, 0.3 e^(-0.05 t):
// it neither stops dead nor slows as if dragged. Rolling too: the roll is damped alike.
TEST(RestTest, SlowSlidesAndRollsSlowOnlyAsTheirDampingSays) {
  struct Case {
    const char* what;
    bool ball;
    float friction;  // of both the floor and the body
    float speed;
  };
  const Case cases[] = {
      {"box sliding on ice at 0.3 m/s", false, 0.0f, 0.3f},
      {"box sliding on ice at 0.6 m/s", false, 0.0f, 0.6f},
      {"ball sliding on ice at 0.3 m/s", true, 0.0f, 0.3f},
      {"ball rolling on a rough floor at 0.3 m/s", true, 0.8f, 0.3f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PhysicsLevel level;
    const Entity floor = level.AddFloor();
    level.scene.registry.Get<PhysicsBody>(floor).friction = c.friction;
    const Entity body = c.ball ? AddSphere(level, "Body", glm::vec3(0, 0.25f, 0), 0.25f)
                               : level.AddBox("Body", glm::vec3(0, 0.25f, 0), glm::vec3(0.25f), BodyKind::Dynamic);
    level.scene.registry.Get<PhysicsBody>(body).friction = c.friction;
    level.world.Build(level.scene);
    level.Frames(30);  // settled on the floor
    level.SetVelocity(body, glm::vec3(c.speed, 0, 0));
    if (c.ball && c.friction > 0.0f) level.Body(body)->setAngularVelocity(btVector3(0, 0, -c.speed / 0.25f));
    level.Frames(1);  // entities show the step before the last
    float x = level.Position(body).x;
    for (int f = 1; f <= 300; ++f) {
      level.Frames(1);
      const float t = f * kDt;
      const float expected = c.speed * std::exp(-0.05f * t);
      const float seen = (level.Position(body).x - x) / kDt;
      x = level.Position(body).x;
      ASSERT_NEAR(seen, expected, 0.02f * expected) << "frame " << f;
      ASSERT_LT(std::abs(level.Position(body).z), 0.01f) << "frame " << f << ": it keeps its line";
    }
    EXPECT_TRUE(level.Body(body)->isActive()) << "still moving, so awake";
  }
}

// A ball of 0.1 m on a 2 m string: each swing's turning angle follows its damping's decay
// (e^(-0.025 t) for the amplitude: energy goes at 0.05 per second) for ten seconds.
TEST(RestTest, ASmallSwingGoesOnAsItsDampingSays) {
  for (const float start : {6.0f, 11.0f}) {
    SCOPED_TRACE(start);
    PhysicsLevel level;
    const glm::vec3 anchor(0, 5, 0);
    const float a = start * kDeg;
    const Entity ball = AddSphere(level, "Ball", anchor + 2.0f * glm::vec3(std::sin(a), -std::cos(a), 0), 0.1f);
    Joint j;
    j.type = static_cast<uint32_t>(JointType::Point);
    j.body_a = "Ball";
    j.frame_from_entity = false;
    j.position = anchor;
    const Entity hook = level.scene.CreateEntity("Hook");
    level.scene.registry.Emplace<Joint>(hook, j);
    level.world.Build(level.scene);

    std::vector<float> angles;
    for (int f = 0; f < 600; ++f) {
      level.Frames(1);
      const glm::vec3 d = level.Position(ball) - anchor;
      angles.push_back(std::atan2(d.x, -d.y) / kDeg);
    }
    int turns = 0;
    for (size_t f = 1; f + 1 < angles.size(); ++f) {
      const float m = std::abs(angles[f]);
      if (m < std::abs(angles[f - 1]) || m < std::abs(angles[f + 1])) continue;  // not a turning point
      const float t = (f + 1) * kDt;
      const float expected = start * std::exp(-0.025f * t);
      EXPECT_NEAR(m, expected, 0.1f * expected) << "turning point at " << t << " s";
      ++turns;
    }
    // 2.84 s a period: two turning points each.
    EXPECT_GE(turns, 6) << "it swung to the end";
    EXPECT_TRUE(level.Body(ball)->isActive());
  }
}

// A body pushed and left alone comes to rest and sleeps soon after it is still, not before.
TEST(RestTest, ABodySleepsHalfASecondAfterItStopsAndNotWhileItMoves) {
  PhysicsLevel level;
  level.AddFloor();
  const Entity box = level.AddBox("Box", glm::vec3(0, 0.25f, 0), glm::vec3(0.25f), BodyKind::Dynamic);
  level.world.Build(level.scene);
  level.Frames(30);
  level.SetVelocity(box, glm::vec3(1.0f, 0, 0));  // friction 0.6 stops it in about 0.17 s
  glm::vec3 last = level.Position(box);
  int stillSince = -1;
  for (int f = 1; f <= 180; ++f) {
    level.Frames(1);
    const glm::vec3 p = level.Position(box);
    const bool moved = glm::length(p - last) > 0.03f * kDt;
    last = p;
    if (moved) {
      stillSince = -1;
      ASSERT_TRUE(level.Body(box)->isActive()) << "frame " << f << ": asleep while moving";
    } else if (stillSince < 0) {
      stillSince = f;
    }
    if (!level.Body(box)->isActive()) {
      ASSERT_GE(stillSince, 0);
      EXPECT_GE(f - stillSince, 25) << "asleep " << (f - stillSince) << " frames after it stopped";
      EXPECT_LE(f - stillSince, 45);
      return;
    }
  }
  FAIL() << "it never slept";
}

// However hard a body is thrown, it moves at most 500 m/s and turns at most 47.12389 rad/s in
// every frame, and thrown at the floor it stops on it instead of passing through.
TEST(RestTest, ThrownBodiesKeepToTheVelocityCapsAndStopAtTheFloor) {
  struct Case {
    const char* what;
    bool ball;
    glm::vec3 velocity;
    glm::vec3 spin;
  };
  const Case cases[] = {
      {"a ball thrown down at 2000 m/s", true, {0, -2000, 0}, {0, 0, 0}},
      {"a box thrown down and along at 900 m/s", false, {600, -670, 0}, {0, 0, 0}},
      {"a box spun at 200 rad/s", false, {0, 0, 0}, {0, 200, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PhysicsLevel level;
    level.AddBox("Ground", glm::vec3(0, -0.5f, 0), glm::vec3(3000, 0.5f, 3000));
    const Entity body = c.ball ? AddSphere(level, "Body", glm::vec3(0, 3, 0), 0.1f)
                               : level.AddBox("Body", glm::vec3(0, 3, 0), glm::vec3(0.1f, 0.3f, 0.1f), BodyKind::Dynamic);
    level.world.Build(level.scene);
    level.SetVelocity(body, c.velocity);
    level.Body(body)->setAngularVelocity(btVector3(c.spin.x, c.spin.y, c.spin.z));
    for (int f = 1; f <= 60; ++f) {
      level.Frames(1);
      const btRigidBody& b = *level.Body(body);
      ASSERT_LE(b.getLinearVelocity().length(), 500.0f + 1e-3f) << "frame " << f;
      ASSERT_LE(b.getAngularVelocity().length(), 47.12389f + 1e-3f) << "frame " << f;
      ASSERT_GT(b.getWorldTransform().getOrigin().y(), 0.0f) << "frame " << f << ": through the floor";
    }
  }
}

}  // namespace
}  // namespace qs::test
