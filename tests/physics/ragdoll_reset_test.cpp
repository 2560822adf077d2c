// The ragdolls' hook into the physics world's resets.
#include <gtest/gtest.h>

#include <memory>

#include "physics/PhysicsWorld.h"
#include "physics/Ragdolls.h"

namespace qs {
namespace {

TEST(Ragdolls, TheResetHookLivesAsLongAsTheRagdolls) {
  PhysicsWorld world;
  world.resetHook = [] { FAIL() << "the hook that Attach replaces must never run"; };
  {
    Ragdolls ragdolls;
    ragdolls.Attach(world);
    ASSERT_TRUE(world.resetHook);
    world.resetHook();  // clears the (empty) ragdoll list
  }
  EXPECT_FALSE(world.resetHook) << "a destroyed ragdoll system must leave the world no hook to call";
}

}  // namespace
}  // namespace qs
