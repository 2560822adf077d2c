// Agents of the crowd on procedural floors: joining, walking on their feet, arriving, turning,
// parents, ragdolls, speed changes, a full crowd and the commands' neutral answers.
#include "nav_fixture.h"

#include "physics/SoftBodyComponents.h"

#include <gtest/gtest.h>

#include <cmath>

#include <glm/gtc/quaternion.hpp>

namespace qs::test {
namespace {

// Leaves height out, so a foot offset doesn't count as distance.
float Horizontal(glm::vec3 a, glm::vec3 b) { return std::hypot(a.x - b.x, a.z - b.z); }

glm::vec3 Forward(const glm::quat& q) { return q * glm::vec3(0.0f, 0.0f, -1.0f); }

// The heading about +Y of a forward vector, 0 along -Z, in degrees.
float Heading(glm::vec3 forward) { return glm::degrees(std::atan2(-forward.x, -forward.z)); }

// Positive angles turn left: Yaw(90) takes -Z to -X, which Heading reads back as 90.
glm::quat Yaw(float degrees) { return glm::angleAxis(glm::radians(degrees), glm::vec3(0.0f, 1.0f, 0.0f)); }

TEST(NavigationAgents, AgentsWalkOnTheirFeetAndArriveWithinTheirRadius) {
  // The expected arrival distances fit the larger of 0.3 and 1.5 times the radius: 0.1 gives 0.3,
  // 0.4 gives 0.6 and 2.0 gives 3.0.
  struct Case {
    float radius;
    float halfHeight;  // of the agent's mesh below its origin; 0: no mesh
    float arrival;
  } cases[] = {{0.1f, 0.9f, 0.3f}, {0.4f, 0.9f, 0.6f}, {0.4f, 0.0f, 0.6f},
               {2.0f, 0.0f, 3.0f}};  // wider than the crowd's 1.5: kept as given
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "radius " << c.radius << " half height " << c.halfHeight);
    NavLevel level;
    level.AddFloor(30, 30);
    // The origin starts half a height above the floor, so the mesh's underside touches y = 0.
    // Build then has to find that same distance as the foot offset; without a mesh it is 0.
    const Entity walker = level.AddAgent("Walker", glm::vec3(-5, c.halfHeight, 0), c.radius, c.halfHeight);
    ASSERT_TRUE(level.Build());
    ASSERT_GE(level.Agent(walker).crowd_index, 0);
    EXPECT_NEAR(level.Agent(walker).foot_offset, c.halfHeight, 1e-4f);
    ASSERT_TRUE(level.navigation.MoveTo(level.scene, walker, glm::vec3(5, 0, 0)));
    EXPECT_FALSE(level.navigation.Arrived(level.scene, walker));

    int frames = 0;
    float heightError = 0.0f;
    // 600 frames are ten seconds for a walk of ten metres, and the limit keeps a stuck agent from
    // hanging the test. Single frames matter for the distance check below: arrival is noticed
    // within one frame's walk of the radius.
    while (!level.navigation.Arrived(level.scene, walker) && frames < 600) {
      level.Frames(1);
      ++frames;
      heightError = std::max(heightError, std::fabs(level.TransformOf(walker).position.y - c.halfHeight));
    }
    ASSERT_LT(frames, 600) << "never arrived";
    // The mesh lies within a voxel (0.2 m) of the floor's top.
    EXPECT_LT(heightError, 0.2f) << "the origin stays its foot offset above the floor";
    const float distance = Horizontal(glm::vec3(level.CrowdAgent(walker)->npos[0], 0, level.CrowdAgent(walker)->npos[2]),
                                      level.Agent(walker).target);
    EXPECT_LT(distance, c.arrival);
    EXPECT_GT(distance, c.arrival - 0.1f) << "arrival comes as the agent crosses its radius, not at the goal";
    EXPECT_FALSE(level.Agent(walker).has_target) << "the update drops the target on arrival";
  }
}

TEST(NavigationAgents, TurningKeepsSlowAgentsAndTakesTheShorterArc) {
  // Each start is turned away from the walk along -Z. The last row is the same rotation as
  // Yaw(170) with its sign flipped, so a blend that doesn't pick the nearer of q and -q would go
  // the long way round.
  struct Case {
    const char* what;
    float speed;
    glm::quat start;
    bool turns;
  } cases[] = {
      {"standing still", 0.0f, Yaw(40), false},
      {"at 0.2 m/s", 0.2f, Yaw(40), false},
      {"from behind, left", 3.0f, Yaw(170), true},
      {"from behind, right", 3.0f, Yaw(-170), true},
      {"from behind, negated quaternion", 3.0f, -Yaw(170), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NavLevel level;
    level.AddFloor(30, 30);
    const Entity walker = level.AddAgent("Walker", glm::vec3(0, 0, 5));
    level.TransformOf(walker).rotation = c.start;
    // Set before Build, so the agent joins the crowd with this speed already stored.
    level.navigation.SetAgentSpeed(level.scene, walker, c.speed);
    ASSERT_TRUE(level.Build());
    ASSERT_TRUE(level.navigation.MoveTo(level.scene, walker, glm::vec3(0, 0, -5)));  // along -Z: heading 0
    const float startHeading = Heading(Forward(c.start));
    if (!c.turns) {
      level.Frames(60);
      const glm::quat now = level.TransformOf(walker).rotation;
      // Compared exactly: below the turning speed the rotation must be left untouched, not even
      // normalised again.
      EXPECT_EQ(now.x, c.start.x);
      EXPECT_EQ(now.y, c.start.y);
      EXPECT_EQ(now.z, c.start.z);
      EXPECT_EQ(now.w, c.start.w);
      continue;
    }
    // The agent needs some frames to pick up enough speed to turn. The loop stops at the first
    // changed rotation, so the checks below see a single step.
    int frames = 0;
    while (level.TransformOf(walker).rotation == c.start && frames++ < 60) level.Frames(1);
    const float heading = Heading(Forward(level.TransformOf(walker).rotation));
    // One step of min(1, 8 dt) toward 0 along the shorter arc moves the heading toward 0 without crossing 180.
    EXPECT_LT(std::fabs(heading), std::fabs(startHeading)) << heading;
    // A positive product means the heading kept its side. Turning through 180 would have changed
    // its sign.
    EXPECT_GT(heading * startHeading, 0.0f) << heading;
    // At 60 frames a second one step covers 8/60 of the angle, so 170 degrees become about 147.3.
    EXPECT_NEAR(std::fabs(heading), std::fabs(startHeading) * (1.0f - 8.0f / 60.0f), 2.0f);
    // Each step leaves 52/60 of the angle, so after 60 more steps 147 degrees have shrunk to well
    // under one.
    level.Frames(60);
    EXPECT_NEAR(Heading(Forward(level.TransformOf(walker).rotation)), 0.0f, 2.0f) << "it faces where it walks";
  }
}

TEST(NavigationAgents, AParentedAgentIsPlacedAndTurnedInItsParentsFrame) {
  NavLevel level;
  level.AddFloor(30, 30);
  Transform carrierPose;
  carrierPose.position = glm::vec3(2, 0, 3);
  carrierPose.rotation = Yaw(90);
  const Entity carrier = level.scene.CreateEntity("Carrier", carrierPose);
  // This position is in the carrier's frame. Turned by 90 degrees and moved by (2, 0, 3), it puts
  // the walker at (2, 0, 4) in the world.
  const Entity walker = level.AddAgent("Walker", glm::vec3(-1, 0, 0));
  level.scene.registry.Emplace<Parent>(walker, Parent{carrier});
  ASSERT_TRUE(level.Build());
  // The target is given in world space, unlike the walker's own position.
  ASSERT_TRUE(level.navigation.MoveTo(level.scene, walker, glm::vec3(10, 0, 3)));
  level.Frames(90);
  const dtCrowdAgent* agent = level.CrowdAgent(walker);
  const glm::mat4 world = level.scene.WorldMatrix(walker);
  // The crowd works in world space, so its position is compared with the translation of the world
  // matrix. The heights match as well because an agent without a mesh has no foot offset.
  EXPECT_NEAR(world[3].x, agent->npos[0], 1e-3f);
  EXPECT_NEAR(world[3].y, agent->npos[1], 1e-3f);
  EXPECT_NEAR(world[3].z, agent->npos[2], 1e-3f);
  EXPECT_GT(world[3].x, 3.0f) << "it walked toward +X";
  // The world heading follows the walk; the parent's 90 degrees are taken out of the local one.
  const float walkHeading = Heading(glm::vec3(agent->vel[0], 0.0f, agent->vel[2]));
  EXPECT_NEAR(Heading(Forward(RotationOf(world))), walkHeading, 2.0f);
  // For turns about one axis the world heading is the parent's plus the local one. Walking toward
  // +X is a heading near -90, so about -180 is expected locally.
  float local = Heading(Forward(level.TransformOf(walker).rotation)) - (walkHeading - 90.0f);
  // Near 180 degrees the measured angle may come out with either sign: 179 - (-180) is 359, which
  // the remainder brings back to -1.
  local = std::remainder(local, 360.0f);
  EXPECT_NEAR(local, 0.0f, 2.0f);
}

TEST(NavigationAgents, ARagdolledAgentIsLeftAloneAndResetPutsItBackWithoutATarget) {
  NavLevel level;
  level.AddFloor(30, 30);
  const Entity walker = level.AddAgent("Walker", glm::vec3(-5, 0, 0));
  ASSERT_TRUE(level.Build());
  ASSERT_TRUE(level.navigation.MoveTo(level.scene, walker, glm::vec3(8, 0, 0)));
  // Gets the agent moving first, so the frames after the ragdoll begins would show any movement
  // still written to it.
  level.Frames(20);
  level.scene.registry.Emplace<Ragdolled>(walker);
  // A copy, not a reference, so it keeps the pose from the moment the ragdoll took over.
  const Transform lying = level.TransformOf(walker);
  level.Frames(60);
  EXPECT_EQ(level.TransformOf(walker).position, lying.position);
  EXPECT_EQ(level.TransformOf(walker).rotation, lying.rotation);

  // It gets up two metres to the side.
  level.scene.registry.Remove<Ragdolled>(walker);
  level.TransformOf(walker).position = glm::vec3(-2, 0, 2);
  // The position was written directly, so the world transforms have to be refreshed before
  // ResetAgent puts the agent back at its new place.
  level.scene.UpdateWorldTransforms();
  level.navigation.ResetAgent(level.scene, walker);
  ASSERT_GE(level.Agent(walker).crowd_index, 0);
  EXPECT_FALSE(level.Agent(walker).has_target);
  // Without a target an agent counts as arrived.
  EXPECT_TRUE(level.navigation.Arrived(level.scene, walker));
  EXPECT_LT(Horizontal(glm::vec3(level.CrowdAgent(walker)->npos[0], 0, level.CrowdAgent(walker)->npos[2]),
                       glm::vec3(-2, 0, 2)),
            0.05f);
  level.Frames(60);
  EXPECT_LT(Horizontal(level.TransformOf(walker).position, glm::vec3(-2, 0, 2)), 0.05f) << "no target: it stays";
}

TEST(NavigationAgents, ASpeedSetBeforeJoiningAppliesWhenTheAgentJoins) {
  NavLevel level;
  level.AddFloor(30, 30);
  ASSERT_TRUE(level.Build());
  // Created after Build, so it is not in the crowd yet, which is the state this test needs.
  const Entity walker = level.AddAgent("Walker", glm::vec3(-5, 0, 0));
  level.navigation.SetAgentSpeed(level.scene, walker, 1.25f);
  EXPECT_EQ(level.Agent(walker).max_speed, 1.25f);
  EXPECT_EQ(level.Agent(walker).crowd_index, -1) << "setting a speed does not join";
  ASSERT_TRUE(level.navigation.MoveTo(level.scene, walker, glm::vec3(8, 0, 0))) << "MoveTo joins first";
  // The stored speed must reach the crowd's own parameters on joining, not just the component.
  EXPECT_EQ(level.CrowdAgent(walker)->params.maxSpeed, 1.25f);
  float fastest = 0.0f;
  for (int i = 0; i < 120; ++i) {
    level.Frames(1);
    fastest = std::max(fastest, glm::length(level.navigation.AgentVelocity(level.scene, walker)));
  }
  EXPECT_GT(fastest, 1.0f);
  // The small margin allows for float rounding in the velocity's length.
  EXPECT_LE(fastest, 1.25f + 1e-3f);
  level.navigation.SetAgentSpeed(level.scene, walker, 2.5f);
  EXPECT_EQ(level.CrowdAgent(walker)->params.maxSpeed, 2.5f) << "an agent of the crowd changes at once";
}

TEST(NavigationAgents, AFullCrowdRefusesTheNextAgentUntilThereIsRoom) {
  NavLevel level;
  level.AddFloor(60, 60);
  std::vector<Entity> agents;
  // One more agent than the crowd takes, in rows of 16 spaced 3 m apart. The last, i = 256, stands
  // at (-24, 24), so they all fit on a floor that reaches 30 m from its centre.
  for (int i = 0; i < 257; ++i) agents.push_back(level.AddAgent("A", glm::vec3(-24 + (i % 16) * 3, 0, -24 + (i / 16) * 3)));
  ASSERT_TRUE(level.Build());
  Entity last = NullEntity;
  int joined = 0;
  // Finds the agent left out by its index of -1, without assuming that it is the last one created.
  for (Entity e : agents) {
    if (level.Agent(e).crowd_index >= 0) {
      ++joined;
    } else {
      last = e;
    }
  }
  EXPECT_EQ(joined, 256);
  ASSERT_NE(last, NullEntity);
  // agents[0] is removed below to free a place, so it must be in the crowd. Just one agent is
  // outside, so after the swap agents[0] is a member.
  if (last == agents[0]) std::swap(agents[0], agents[1]);
  // Both ways in are refused while the crowd is full: joining directly, and MoveTo, which joins
  // first.
  EXPECT_FALSE(level.navigation.AddAgent(level.scene, last));
  EXPECT_FALSE(level.navigation.MoveTo(level.scene, last, glm::vec3(0, 0, 0)));
  level.navigation.RemoveAgent(level.scene, agents[0]);
  EXPECT_EQ(level.Agent(agents[0]).crowd_index, -1);
  EXPECT_TRUE(level.navigation.MoveTo(level.scene, last, glm::vec3(0, 0, 0))) << "the next MoveTo joins";
  EXPECT_GE(level.Agent(last).crowd_index, 0);
}

TEST(NavigationAgents, CommandsWithoutACrowdOrAnAgentAreNeutral) {
  NavLevel level;
  level.AddFloor(30, 30);
  const Entity walker = level.AddAgent("Walker", glm::vec3(0, 0, 0));
  const Entity crate = level.AddBox("Crate", glm::vec3(3, 0.5f, 0), glm::vec3(0.5f));
  Navigation& nav = level.navigation;
  // No crowd yet.
  EXPECT_FALSE(nav.AddAgent(level.scene, walker));
  EXPECT_FALSE(nav.MoveTo(level.scene, walker, glm::vec3(1, 0, 0)));
  // True rather than false, so something waiting for arrival doesn't wait for an agent that can't
  // walk.
  EXPECT_TRUE(nav.Arrived(level.scene, walker));
  EXPECT_EQ(nav.AgentVelocity(level.scene, walker), glm::vec3(0.0f));
  nav.SetAgentSpeed(level.scene, walker, 4.0f);
  EXPECT_EQ(level.Agent(walker).max_speed, 4.0f) << "the speed is stored even without a crowd";
  // A step before any Build has no crowd to move and must simply return.
  nav.Update(level.scene, nullptr, 1.0f / 60.0f);

  ASSERT_TRUE(level.Build());
  // The crate is a real entity without a NavAgent and NullEntity is none at all. Both get the same
  // neutral answers, and the last three calls are only required to return.
  for (Entity e : {crate, NullEntity}) {
    EXPECT_FALSE(nav.AddAgent(level.scene, e));
    EXPECT_FALSE(nav.MoveTo(level.scene, e, glm::vec3(1, 0, 0)));
    EXPECT_TRUE(nav.Arrived(level.scene, e));
    nav.Stop(level.scene, e);
    nav.ResetAgent(level.scene, e);
    nav.RemoveAgent(level.scene, e);
  }
  EXPECT_FALSE(nav.AddAgent(level.scene, walker)) << "already in the crowd";
  ASSERT_TRUE(nav.MoveTo(level.scene, walker, glm::vec3(5, 0, 5)));
  // A second build frees the crowd: its agents join the new one afresh, without their targets.
  ASSERT_TRUE(level.Build());
  // The index alone could be left over from the freed crowd, so the lookup two lines down also
  // checks that the new crowd has an active agent there.
  EXPECT_GE(level.Agent(walker).crowd_index, 0);
  EXPECT_FALSE(level.Agent(walker).has_target);
  EXPECT_NE(level.CrowdAgent(walker), nullptr);

  // A target off the mesh is refused and the previous one stays.
  ASSERT_TRUE(nav.MoveTo(level.scene, walker, glm::vec3(5, 0, 5)));
  // Same x and z as the accepted target but ten metres above the floor, so height counts when a
  // target is matched to the mesh.
  EXPECT_FALSE(nav.MoveTo(level.scene, walker, glm::vec3(5, 10, 5)));
  EXPECT_TRUE(level.Agent(walker).has_target);
  EXPECT_NEAR(level.Agent(walker).target.x, 5.0f, 1e-3f);
  nav.Stop(level.scene, walker);
  EXPECT_FALSE(level.Agent(walker).has_target);
  // Stopping drops the target at once, but the agent gets a second to slow down before its speed
  // is checked.
  level.Frames(60);
  EXPECT_LT(glm::length(nav.AgentVelocity(level.scene, walker)), 0.1f) << "a stopped agent comes to rest";
}

}  // namespace
}  // namespace qs::test
