// Hair every frame: strands hang under gravity from roots that follow their object, keep their
// length, collide with bodies, teleport with a jump, change level of detail, and are written as
// camera-facing ribbons.
#include <cmath>

#include <gtest/gtest.h>

#include "hair_fixture.h"
#include "support/LogCapture.h"

namespace qs {
namespace {

using test::HairLevel;

// Mean height of the roots minus mean height of the tips, so it is positive once the strands hang.
// The instance is dereferenced unchecked: call it only after Start has built the hair.
float Droop(HairLevel& level, Entity e) {
  const HairInstance& h = *level.Instance(e);
  return HairLevel::MeanAt(h, false).y - HairLevel::MeanAt(h, true).y;
}

TEST(HairSim, LimpStrandsHangFromTheirRootsAndKeepTheirLength) {
  HairLevel level;
  const Entity e = level.AddGroom("Head", glm::vec3(0, 2, 0), test::StraightGroom(12, 8, 0.05f));
  level.Start();
  ASSERT_NE(level.Instance(e), nullptr);
  EXPECT_NEAR(Droop(level, e), 0.0f, 1e-5f) << "straight out at the start";
  level.Frames(180);
  const HairInstance& h = *level.Instance(e);
  EXPECT_GT(Droop(level, e), 0.1f);
  EXPECT_NEAR(HairLevel::MeanAt(h, false).y, 2.0f, 1e-5f) << "roots stay on the head";
  for (const HairSettings::SStrand& s : h.settings->mRenderStrands) {
    // The root has no point before it, so the walk begins one past mStartVtx; mEndVtx is
    // exclusive. The tolerance of 0.002 allows 4% stretch of a 0.05 segment.
    for (uint32_t i = s.mStartVtx + 1; i < s.mEndVtx; ++i) {
      EXPECT_NEAR(glm::distance(h.worldPoints[i], h.worldPoints[i - 1]), 0.05f, 0.002f) << "stretch holds";
    }
  }
  EXPECT_GT(level.Groom(e).swing, 0.02f);
  EXPECT_EQ(level.Groom(e).points, h.worldPoints);
  EXPECT_EQ(level.Groom(e).sim_points, h.points);
  const PhysicsWorld::Stats& stats = level.world.stats;
  EXPECT_EQ(stats.hairs, 1);
  // The hair has to be counted at exactly one level. Which one depends on the camera, so only the
  // sum is fixed.
  EXPECT_EQ(stats.hair_full + stats.hair_reduced + stats.hair_frozen, 1);
}

TEST(HairSim, StiffHairDroopsLessThanLimpHair) {
  HairLevel level;
  // One groom is copied from the other, so stiffness is the only property that can make them droop
  // differently.
  HairGroom limp = test::StraightGroom(1, 8, 0.05f), stiff = limp;
  stiff.stiffness = 1.0f;
  const Entity a = level.AddGroom("Limp", glm::vec3(0, 2, 0), limp);
  const Entity b = level.AddGroom("Stiff", glm::vec3(3, 2, 0), stiff);
  // The camera stands midway between x = 0 and x = 3, equally far from both heads, so distance
  // can't give them different levels of detail.
  level.LookFrom(glm::vec3(1.5f, 2, 1));
  level.Start();
  level.Frames(120);
  EXPECT_GT(Droop(level, a), Droop(level, b) + 0.05f);
}

TEST(HairSim, StrandsRestOnABodyBelowThem) {
  // The run without collision is the control: a strand has 7 segments of 0.05, so from a root at y
  // = 0.05 it can reach about y = -0.3, well below the shelf's top.
  for (bool collide : {true, false}) {
    SCOPED_TRACE(collide);
    HairLevel level;
    level.AddBox("Shelf", glm::vec3(0.5f, -0.5f, 0), glm::vec3(1.0f, 0.5f, 1.0f));  // top at y = 0
    HairGroom groom = test::StraightGroom(3, 8, 0.05f);
    groom.collide = collide;
    const Entity e = level.AddGroom("Head", glm::vec3(0, 0.05f, 0), groom);
    level.LookFrom(glm::vec3(0.2f, 0.5f, 0.5f));
    level.Start();
    level.Frames(120);
    float lowest = 1e9f;
    for (const glm::vec3& p : level.Instance(e)->worldPoints) lowest = std::min(lowest, p.y);
    if (collide) EXPECT_GT(lowest, -0.01f) << "on the shelf";
    else EXPECT_LT(lowest, -0.1f) << "through it";
  }
}

TEST(HairSim, RootsFollowTheObjectAndAJumpPastTwoMetresTeleports) {
  struct Case {
    float jump;
    bool teleports;
  };
  // The two cases sit on either side of the limit: a jump of exactly 2 m still counts as motion,
  // and only more than that teleports.
  for (const Case& c : std::vector<Case>{{2.0f, false}, {2.01f, true}}) {
    SCOPED_TRACE(c.jump);
    HairLevel level;
    const Entity e = level.AddGroom("Head", glm::vec3(0, 2, 0), test::StraightGroom(2, 4, 0.05f));
    level.LookFrom(glm::vec3(0, 2, 1));
    level.Start();
    level.scene.registry.Get<Transform>(e).position.x += c.jump;
    // The camera makes the same jump, so the distance to the hair, and with it the level of
    // detail, stays as it was.
    level.LookFrom(glm::vec3(c.jump, 2, 1));
    level.Frames(1, 0.0f);  // no step: nothing simulated, the flag stays for the next update
    const HairInstance& h = *level.Instance(e);
    EXPECT_EQ(h.hair->IsTeleported(), c.teleports);
    EXPECT_NEAR(h.position.x, c.jump, 1e-5f);
    EXPECT_NEAR(h.worldPoints[0].x, c.jump, 1e-5f) << "the drawn points moved with it";
    level.Frames(1);
    EXPECT_FALSE(level.Instance(e)->hair->IsTeleported()) << "used by the update";
    EXPECT_NEAR(level.Instance(e)->hair->SimPositions()[0].x, c.jump, 1e-5f) << "the simulated root is there";
  }
}

TEST(HairSim, AFrameWithoutAStepMovesAndRelevelsButDoesNotSimulate) {
  HairLevel level;
  const Entity e = level.AddGroom("Head", glm::vec3(0, 2, 0), test::StraightGroom(2, 6, 0.05f));
  level.LookFrom(glm::vec3(0, 2, 1));
  level.Start();
  level.Frames(10);
  HairInstance* h = level.Instance(e);
  ASSERT_EQ(h->lod, 0);
  // Both states are copied by value, because the frames that follow write to the same hair.
  const std::vector<glm::vec3> before = h->points;
  const std::vector<glm::vec4> simulated = h->hair->SimPositions();
  level.scene.registry.Get<Transform>(e).position.y += 0.5f;
  level.LookFrom(glm::vec3(0, 2.5f, 4.0f));  // far enough for the reduced level
  level.Frames(1, 0.0f);
  h = level.Instance(e);
  EXPECT_EQ(h->points, before) << "not simulated";
  EXPECT_EQ(h->lod, 1);
  EXPECT_EQ(h->settings->mNumIterationsPerSecond, 180u);
  EXPECT_NEAR(h->worldPoints[0].y, 2.5f, 1e-5f);
  // Points with w = 0 are the pinned roots, which may follow the object even without a step. The
  // free points must be exactly equal, not just near, since no arithmetic may have touched them.
  for (size_t i = 0; i < simulated.size(); ++i) {
    if (simulated[i].w != 0.0f) EXPECT_EQ(h->hair->SimPositions()[i], simulated[i]);
  }
  level.LookFrom(glm::vec3(0, 2.5f, 400.0f));
  level.Frames(1);
  EXPECT_EQ(level.Instance(e)->lod, 2);
  // The iteration rate drops to 180 only at the reduced level; the frozen level goes back to 360.
  EXPECT_EQ(level.Instance(e)->settings->mNumIterationsPerSecond, 360u);
  level.LookFrom(glm::vec3(0, 2.5f, 1.0f));
  // A frame of zero length again, because a simulating update would use up the teleport flag
  // before it could be checked.
  level.Frames(1, 0.0f);
  EXPECT_EQ(level.Instance(e)->lod, 0);
  EXPECT_TRUE(level.Instance(e)->hair->IsTeleported()) << "leaving the frozen level snaps it to its place";
}

TEST(HairSim, FrozenHairSkipsItsRibbonsUntilTheViewTurns) {
  HairLevel level;
  const Entity e = level.AddGroom("Head", glm::vec3(0, 2, 0), test::StraightGroom(2, 4, 0.05f));
  level.LookFrom(glm::vec3(0, 2, 400));
  level.Start();
  level.Frames(2);
  ASSERT_EQ(level.Instance(e)->lod, 2);
  // The revision stands for the ribbon's vertices: while it holds still, the mesh was not written
  // again.
  const uint32_t revision = level.Instance(e)->mesh->revision;
  level.Frames(2);
  EXPECT_EQ(level.Instance(e)->mesh->revision, revision) << "unchanged";
  level.LookFrom(glm::vec3(0, 2, 390));
  level.Frames(1);
  EXPECT_EQ(level.Instance(e)->mesh->revision, revision) << "closer along the same line";
  // Seen from the head at (0, 2, 0) the camera moves 20 sideways at a depth of 390, and atan(20 /
  // 390) is about 2.9 degrees. The earlier move from 400 to 390 left the direction unchanged.
  level.LookFrom(glm::vec3(20, 2, 390));
  level.Frames(1);
  EXPECT_EQ(level.Instance(e)->mesh->revision, revision + 1) << "turned by about 3 degrees";
}

TEST(HairSim, RibbonsFaceTheCameraWithTheirWidths) {
  HairLevel level;
  HairGroom vertical = test::StraightGroom(1, 2, 0.2f, glm::vec3(0, -1, 0));
  vertical.width = 0.01f;
  vertical.tip = 0.5f;
  // Without gravity the strand stays straight down, so the expected sides and tangent are exact.
  vertical.gravity_factor = 0.0f;
  const Entity e = level.AddGroom("Head", glm::vec3(0, 2, 0), vertical);
  // Here the view runs along the strand, so their cross product vanishes and gives no side
  // direction; the ribbon has to take one from a fixed axis.
  level.LookFrom(glm::vec3(0, 2.5f, 0));  // straight above the strand
  level.Start();
  const std::vector<Vertex>& v = level.Instance(e)->mesh->vertices;
  // Two vertices per point, root first: 0 and 1 are the sides of the root, 2 and 3 those of the
  // tip. In the uv, x runs across the ribbon and y from root to tip.
  ASSERT_EQ(v.size(), 4u);
  const glm::vec3 rootSide = v[1].position - v[0].position, tipSide = v[3].position - v[2].position;
  EXPECT_NEAR(glm::length(rootSide), 0.01f, 1e-6f);
  EXPECT_NEAR(glm::length(tipSide), 0.005f, 1e-6f) << "width x tip";
  EXPECT_NEAR(std::abs(rootSide.z), 0.01f, 1e-6f) << "the side from the x axis fall-back";
  EXPECT_EQ(v[0].uv, glm::vec2(0, 0));
  EXPECT_EQ(v[1].uv, glm::vec2(1, 0));
  EXPECT_EQ(v[3].uv, glm::vec2(1, 1));
  EXPECT_EQ(glm::vec3(v[0].tangent), glm::vec3(0, -1, 0));

  level.LookFrom(glm::vec3(0, 2, 3));  // from the side: the ribbon spans x
  level.Frames(1, 0.0f);
  const glm::vec3 side = level.Instance(e)->mesh->vertices[1].position - level.Instance(e)->mesh->vertices[0].position;
  EXPECT_NEAR(std::abs(side.x), 0.01f, 1e-6f);
  EXPECT_GT(glm::dot(level.Instance(e)->mesh->vertices[0].normal, glm::vec3(0, 0, 1)), 0.3f) << "towards the eye";
}

TEST(HairSim, FollowersMoveWithTheirSimulatedStrand) {
  HairLevel level;
  HairGroom groom = test::StraightGroom(4, 6, 0.05f);
  // A quarter of 4 strands leaves 1 simulated; the other three take their motion from it.
  groom.simulated_share = 0.25f;
  const Entity e = level.AddGroom("Head", glm::vec3(0, 2, 0), groom);
  level.LookFrom(glm::vec3(0, 2, 1));
  level.Start();
  level.Frames(60);
  const HairInstance& h = *level.Instance(e);
  ASSERT_EQ(h.settings->mSimStrands.size(), 1u);
  for (uint32_t s = 1; s < 4; ++s) {
    for (uint32_t j = 0; j < 6; ++j) {
      // Strands lie 0.02 apart in z, so strand 3 must keep an offset of (0, 0, 0.06) at each of
      // its points.
      const glm::vec3 offset = h.worldPoints[6 * s + j] - h.worldPoints[j];
      EXPECT_NEAR(glm::distance(offset, glm::vec3(0, 0, 0.02f * float(s))), 0.0f, 1e-5f);
    }
  }
  // A hair that had not moved would pass the offset checks too; this rules that out.
  EXPECT_GT(Droop(level, e), 0.05f);
}

TEST(HairSim, HairGoesWithItsGroomAndACopyBuildsItsOwn) {
  HairLevel level;
  const Entity a = level.AddGroom("A", glm::vec3(0, 2, 0), test::StraightGroom(1, 3, 0.05f));
  const Entity b = level.AddGroom("B", glm::vec3(2, 2, 0), test::StraightGroom(1, 3, 0.05f));
  level.Start();
  // Read before the removal, since the component that holds it is gone afterwards.
  const Entity ribbonA = level.Groom(a).render_entity;
  level.scene.registry.Remove<HairGroom>(a);
  HairGroom copy = level.Groom(b);
  // The copied component carries B's references. Only attached is cleared; render_entity still
  // names B's ribbon, so the check below shows that C gets one of its own.
  copy.attached = NullEntity;
  const Entity c = level.AddGroom("C", glm::vec3(4, 2, 0), copy);
  level.Frames(1);
  EXPECT_FALSE(level.scene.registry.Valid(ribbonA)) << "its ribbon went";
  EXPECT_EQ(level.Instance(a), nullptr);
  ASSERT_NE(level.Instance(c), nullptr);
  EXPECT_NE(level.Groom(c).render_entity, level.Groom(b).render_entity);
  EXPECT_EQ(level.Soft().hairs.size(), 2u);
}

}  // namespace
}  // namespace qs
