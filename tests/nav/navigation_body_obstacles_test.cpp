// Resting bodies carved into the mesh: a settled crate carves, pebbles and ignored bodies never
// do, a moving crate keeps its carve, a crate that rests elsewhere is carved again, and picking it
// up lifts the carve.
#include "nav_fixture.h"

#include "physics/PhysicsWorld.h"
#include "physics/PhysicsWorldImpl.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qs::test {
namespace {

struct CrateLevel : NavLevel {
  PhysicsWorld physics;
  PhysicsWorld::CharacterInput input;

  Entity AddBody(const std::string& name, glm::vec3 centre, float half, bool navIgnore = false) {
    const Entity e = AddBox(name, centre, glm::vec3(half), 1);
    PhysicsBody& body = scene.registry.Get<PhysicsBody>(e);
    body.shape = 2;
    body.nav_ignore = navIgnore;
    return e;
  }
  // Frames of physics then navigation, as the frame loop runs them.
  void Run(int n) {
    for (int i = 0; i < n; ++i) {
      scene.UpdateWorldTransforms();
      physics.Step(1.0f / 60.0f, scene, input);
      Frames(1, &physics);
    }
  }
  // How far the mesh's nearest point to the spot lies from it, horizontally.
  float Clearance(glm::vec3 spot) {
    const std::optional<glm::vec3> p = navigation.NearestPoint(spot);
    return p ? std::hypot(p->x - spot.x, p->z - spot.z) : 1e9f;
  }
  btRigidBody* Body(Entity e) {
    const auto& w = physics.Internals();
    return w.ids.Body(w.bodies.at(e).body);
  }
};

TEST(NavigationBodyObstacles, ASettledCrateCarvesAndPebblesNeverDo) {
  CrateLevel level;
  level.AddFloor(20, 20);
  const Entity crate = level.AddBody("Crate", glm::vec3(3, 0.5f, 0), 0.5f);
  level.AddBody("Pebble", glm::vec3(-3, 0.1f, 0), 0.1f);
  level.AddBody("Ignored", glm::vec3(-3, 0.5f, 4), 0.5f, true);
  const Entity slab = level.AddBody("Slab", glm::vec3(0, 0.5f, -4), 0.15f);  // exactly 0.3 wide
  ASSERT_TRUE(level.Build());
  level.physics.Build(level.scene);
  ASSERT_TRUE(level.physics.HasBody(crate));
  EXPECT_LT(level.Clearance(glm::vec3(3, 0, 0)), 0.05f) << "the floor is whole before anything rests";

  level.Run(30);
  const auto& entries = level.State().bodyObstacles;
  EXPECT_EQ(level.navigation.BodyObstacleCount(), 2u);
  EXPECT_EQ(entries.count(crate), 1u);
  EXPECT_EQ(entries.count(slab), 1u) << "0.3 wide is wide enough";
  // The carve reaches 0.35 beyond the crate's sides.
  EXPECT_GT(level.Clearance(glm::vec3(3, 0, 0)), 0.8f);
  EXPECT_LT(level.Clearance(glm::vec3(-3, 0, 0)), 0.05f) << "the pebble's spot stays walkable";
  EXPECT_LT(level.Clearance(glm::vec3(-3, 0, 4)), 0.05f) << "a nav-ignored body does not carve";
}

TEST(NavigationBodyObstacles, AMovingCrateKeepsItsCarveUntilItRestsElsewhereAndGrabbingLiftsIt) {
  CrateLevel level;
  level.AddFloor(20, 20);
  const Entity crate = level.AddBody("Crate", glm::vec3(3, 0.5f, 0), 0.5f);
  ASSERT_TRUE(level.Build());
  level.physics.Build(level.scene);
  level.Run(30);
  auto& entries = level.State().bodyObstacles;
  ASSERT_EQ(entries.count(crate), 1u);
  const uint32_t first = entries.at(crate).obstacle;

  // Pushed at 2 m/s and 1 m along: the old carve stays while it moves.
  level.Body(crate)->setLinearVelocity(btVector3(2, 0, 0));
  level.MoveTo(crate, glm::vec3(4, 0.5f, 0));
  level.Frames(1, &level.physics);
  EXPECT_EQ(entries.at(crate).obstacle, first);
  EXPECT_NEAR(entries.at(crate).centre.x, 3.0f, 0.05f);

  // At rest 0.1 away: not worth a rebuild. At rest 1 m away: carved again there.
  level.Body(crate)->setLinearVelocity(btVector3(0, 0, 0));
  level.MoveTo(crate, glm::vec3(3.1f, 0.5f, 0));
  level.Frames(1, &level.physics);
  EXPECT_EQ(entries.at(crate).obstacle, first);
  level.MoveTo(crate, glm::vec3(4, 0.5f, 0));
  level.Frames(10, &level.physics);
  ASSERT_EQ(entries.count(crate), 1u);
  EXPECT_NE(entries.at(crate).obstacle, first);
  EXPECT_NEAR(entries.at(crate).centre.x, 4.0f, 0.05f);
  EXPECT_GT(level.Clearance(glm::vec3(4, 0, 0)), 0.8f);
  EXPECT_LT(level.Clearance(glm::vec3(2.2f, 0, 0)), 0.05f) << "the old place is walkable again";

  // Picked up: the carve goes.
  ASSERT_TRUE(level.physics.Grab(crate));
  level.Frames(10, &level.physics);
  EXPECT_EQ(level.navigation.BodyObstacleCount(), 0u);
  EXPECT_LT(level.Clearance(glm::vec3(4, 0, 0)), 0.05f);

  // Without a physics world nothing is carved or lifted.
  level.physics.Drop(glm::vec3(0.0f));
  level.Frames(10);
  EXPECT_EQ(level.navigation.BodyObstacleCount(), 0u);
}

TEST(NavigationBodyObstacles, CarvesAndRemovalsTheTileCacheRefusesAreTriedAgain) {
  CrateLevel level;
  level.AddFloor(40, 40);
  std::vector<Entity> crates;
  for (int i = 0; i < 70; ++i) {
    crates.push_back(level.AddBody("Crate", glm::vec3(-17 + (i % 10) * 3.5f, 0.5f, -17 + (i / 10) * 3.5f), 0.5f));
  }
  ASSERT_TRUE(level.Build());
  level.physics.Build(level.scene);
  // The tile cache queues 64 requests and takes new ones only once its tile rebuilds are done;
  // the refused ones come back on later frames.
  auto settle = [&](size_t expected) {
    for (int frame = 0; frame < 600 && level.navigation.BodyObstacleCount() != expected; ++frame) {
      level.Frames(1, &level.physics);
    }
    return level.navigation.BodyObstacleCount();
  };
  level.Frames(1, &level.physics);
  EXPECT_EQ(level.navigation.BodyObstacleCount(), 64u);
  EXPECT_EQ(settle(70), 70u);

  for (Entity e : crates) {
    level.physics.RemoveEntity(e);
    level.scene.registry.Destroy(e);
  }
  level.Frames(1, &level.physics);
  EXPECT_GT(level.navigation.BodyObstacleCount(), 0u) << "refused removals are kept";
  EXPECT_EQ(settle(0), 0u);
  EXPECT_LT(level.Clearance(glm::vec3(-17, 0, -17)), 0.05f) << "every carve is gone from the mesh";
}

}  // namespace
}  // namespace qs::test
