// A whole humanoid ragdoll pushed on the chest, from a nudge to a blow no body survives: it comes
// to rest within seconds and gets up by itself, and however hard the blow no part leaves the floor
// downward or goes faster than the velocity cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <BulletCollision/CollisionShapes/btCapsuleShape.h>
#include <BulletCollision/CollisionShapes/btSphereShape.h>

#include "ragdoll_fixture.h"

namespace qs::test {
namespace {

// The lowest point of a part's capsule or sphere.
float LowestPoint(const btRigidBody& body) {
  const btTransform& t = body.getWorldTransform();
  if (const auto* capsule = dynamic_cast<const btCapsuleShape*>(body.getCollisionShape())) {
    const float axisY = std::abs(t.getBasis().getColumn(1).y());
    return t.getOrigin().y() - capsule->getHalfHeight() * axisY - capsule->getRadius();
  }
  return t.getOrigin().y() - static_cast<const btSphereShape*>(body.getCollisionShape())->getRadius();
}

struct PushRun {
  int restFrame = -1;   // first frame at rest
  int getUpFrame = -1;  // first frame getting up
  float fastest = 0.0f;
  float lowest = 1e9f;
};

// A figure standing on a floor that reaches far beyond where any push throws it.
PushRun Push(glm::vec3 impulse, int frames) {
  RagdollLevel level;
  level.AddBox("Ground", glm::vec3(0, -0.5f, 0), glm::vec3(3000, 0.5f, 3000));
  const Figure f = AddFigure(level.scene, HumanoidBones());
  level.Build();
  RagdollOptions options;
  options.impulse = impulse;
  options.bone = "Chest";
  options.getUpDelay = 1.0f;
  EXPECT_TRUE(level.ragdolls.Start(level.scene, level.world, f.armature, options));
  PushRun run;
  for (int frame = 0; frame < frames && run.getUpFrame < 0; ++frame) {
    level.Frame();
    if (level.ragdolls.State(f.armature) == 2) run.getUpFrame = frame;
    Ragdolls::Instance* r = level.Instance(f.armature);
    if (!r || !r->ragdoll) continue;
    for (size_t i = 0; i < r->ragdoll->bodies.size(); ++i) {
      const btRigidBody& body = *level.Body(f.armature, i);
      run.fastest = std::max(run.fastest, static_cast<float>(body.getLinearVelocity().length()));
      run.lowest = std::min(run.lowest, LowestPoint(body));
    }
    if (run.restFrame < 0 && level.ragdolls.IsSettled(f.armature)) run.restFrame = frame;
  }
  return run;
}

TEST(RagdollPush, APushedBodyComesToRestWithinSecondsAndGetsUpByItself) {
  for (const float impulse : {30.0f, 200.0f}) {
    SCOPED_TRACE(impulse);
    const PushRun run = Push(glm::vec3(impulse, 0, 0), 60 * 14);
    ASSERT_GE(run.restFrame, 0) << "never at rest";
    EXPECT_LT(run.restFrame, 60 * 8) << "at rest after " << run.restFrame / 60.0f << " s, not by the 12 s rule";
    ASSERT_GE(run.getUpFrame, 0) << "never got up";
    EXPECT_LE(run.getUpFrame - run.restFrame, 6 * 60) << "got up " << (run.getUpFrame - run.restFrame) / 60.0f << " s after resting";
    EXPECT_GT(run.lowest, -0.1f) << "a part sank " << -run.lowest << " m into the floor";
  }
}

TEST(RagdollPush, NoBlowSendsAPartThroughTheFloorOrPastTheVelocityCap) {
  for (const float impulse : {1000.0f, 2000.0f}) {
    for (const glm::vec3 direction : {glm::vec3(1, 0, 0), glm::normalize(glm::vec3(1, -1, 0)), glm::vec3(0, -1, 0)}) {
      SCOPED_TRACE(testing::Message() << impulse << " N s toward " << direction.x << ", " << direction.y);
      const PushRun run = Push(direction * impulse, 60 * 6);
      EXPECT_LE(run.fastest, 500.0f + 1e-3f);
      EXPECT_GT(run.lowest, -0.1f) << "a part went " << -run.lowest << " m below the floor's top";
    }
  }
}

}  // namespace
}  // namespace qs::test
