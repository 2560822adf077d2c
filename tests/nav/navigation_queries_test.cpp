// Path, nearest-point and random-point queries on procedural levels.
#include "nav_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qs::test {
namespace {

// A 40 m floor split along X = 0 by a wall whose only opening, around Z = 0, holds a kinematic door.
void AddWallWithDoor(NavLevel& level) {
  level.AddFloor(40, 40);
  // The southern wall covers Z -20 to -1.5 and the northern one 1.5 to 20. The door's half width
  // of 1.5 fills the gap exactly, so while it is closed there is no way across.
  level.AddBox("WallSouth", glm::vec3(0, 1.5f, -10.75f), glm::vec3(0.25f, 1.5f, 9.25f));
  level.AddBox("WallNorth", glm::vec3(0, 1.5f, 10.75f), glm::vec3(0.25f, 1.5f, 9.25f));
  level.AddBox("Door", glm::vec3(0, 1.0f, 0), glm::vec3(0.1f, 1.0f, 1.5f), 2);
}

TEST(NavigationQueries, PathsGoRoundWallsAndStopShortOfClosedDoors) {
  // The plain wall ends at Z 12. From Z 0 the path has to bend round that end, which takes at
  // least three points; at Z 16 the line is clear and must give exactly two. Behind the door a
  // partial path is expected, not an empty one.
  struct Case {
    const char* what;
    bool door;
    glm::vec3 start, end;
    size_t minPoints, maxPoints;
    bool reachesEnd;
  } cases[] = {
      {"round the wall's end", false, {-5, 0, 0}, {5, 0, 0}, 3, 256, true},
      {"through the open gap", false, {-5, 0, 16}, {5, 0, 16}, 2, 2, true},
      {"behind a closed door", true, {-5, 0, 0}, {5, 0, 0}, 2, 256, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NavLevel level;
    if (c.door) {
      AddWallWithDoor(level);
    } else {
      level.AddFloor(40, 40);
      level.AddBox("Wall", glm::vec3(0, 1.5f, -4), glm::vec3(0.25f, 1.5f, 16));  // Z from -20 to 12
    }
    ASSERT_TRUE(level.Build());
    // If the door were not closed, the path would run through and the last case would test
    // nothing.
    if (c.door) ASSERT_EQ(level.navigation.ClosedObstacleCount(), 1u);
    const std::vector<glm::vec3> path = level.navigation.FindPath(c.start, c.end);
    ASSERT_GE(path.size(), c.minPoints);
    EXPECT_LE(path.size(), c.maxPoints);
    EXPECT_NEAR(path.front().x, c.start.x, 0.05f);
    EXPECT_NEAR(path.front().z, c.start.z, 0.05f);
    const glm::vec3 last = path.back();
    if (c.reachesEnd) {
      EXPECT_NEAR(last.x, c.end.x, 0.05f);
      EXPECT_NEAR(last.z, c.end.z, 0.05f);
    } else {
      // The corridor ends on the near side, at its closest point to the goal: by the door.
      EXPECT_LT(last.x, 0.0f);
      EXPECT_GT(last.x, -1.5f);
      EXPECT_LT(std::fabs(last.z), 1.6f);
    }
  }
}

TEST(NavigationQueries, TwoPointsOnOnePolygonGiveATwoPointPath) {
  NavLevel level;
  level.AddFloor(8, 8);
  ASSERT_TRUE(level.Build());
  Navigation::Impl& s = level.State();
  glm::vec3 a, b;
  // Snap returns the polygon and writes the snapped position. FindPath must return exactly these
  // positions, not the raw points it was given.
  const dtPolyRef pa = s.Snap(glm::vec3(-1, 0, -1), a);
  const dtPolyRef pb = s.Snap(glm::vec3(1, 0, 1.5f), b);
  ASSERT_NE(pa, 0u);
  ASSERT_EQ(pa, pb) << "the fixture's two points share a polygon";
  const std::vector<glm::vec3> path = level.navigation.FindPath(glm::vec3(-1, 0, -1), glm::vec3(1, 0, 1.5f));
  ASSERT_EQ(path.size(), 2u);
  EXPECT_EQ(path[0], a);
  EXPECT_EQ(path[1], b);
}

TEST(NavigationQueries, PointsOutsideTheSnappingBoxFindNothing) {
  NavLevel level;
  level.AddFloor(20, 20);
  Navigation& nav = level.navigation;
  // Without a mesh.
  EXPECT_TRUE(nav.FindPath(glm::vec3(0), glm::vec3(1, 0, 1)).empty());
  EXPECT_FALSE(nav.NearestPoint(glm::vec3(0)));
  EXPECT_FALSE(nav.RandomPoint(std::nullopt, 10));
  ASSERT_TRUE(level.Build());

  // 11.25 lies 1.85 m beyond the mesh's edge and is found; 11.75 lies 2.35 m beyond and is not.
  // Vertically 3.5 m is still within reach, above or below, and 5 m is not.
  struct Case {
    glm::vec3 point;
    bool found;
  } cases[] = {// the floor's mesh ends at 9.4 after the agent radius: 2 m further still snaps
               {{2, 3.5f, 2}, true}, {{2, 5, 2}, false}, {{2, -3.5f, 2}, true}, {{11.25f, 0, 2}, true},
               {{11.75f, 0, 2}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.point.x << " " << c.point.y << " " << c.point.z);
    const std::optional<glm::vec3> nearest = nav.NearestPoint(c.point);
    EXPECT_EQ(nearest.has_value(), c.found);
    if (nearest) EXPECT_LT(std::fabs(nearest->y), 0.25f) << "on the floor";
    // A point that cannot be snapped empties the path whether it is the goal or the start.
    EXPECT_EQ(nav.FindPath(glm::vec3(-3, 0, -3), c.point).empty(), !c.found);
    EXPECT_EQ(nav.FindPath(c.point, glm::vec3(-3, 0, -3)).empty(), !c.found);
    EXPECT_EQ(nav.RandomPoint(c.point, 3).has_value(), c.found);
  }
}

TEST(NavigationQueries, TheSameSeedDrawsTheSamePoints) {
  NavLevel level;
  level.AddFloor(30, 30);
  ASSERT_TRUE(level.Build());
  // Reseeds, then draws six points: even draws from the whole mesh, odd ones around (4, 0, 4) with
  // radius 3. A failed draw is stored as 1e9, so it also fails the range checks below.
  auto draw = [&](uint32_t seed) {
    level.navigation.SeedRandom(seed);
    std::vector<glm::vec3> points;
    for (int i = 0; i < 6; ++i) {
      const std::optional<glm::vec3> p =
          level.navigation.RandomPoint(i % 2 ? std::optional<glm::vec3>(glm::vec3(4, 0, 4)) : std::nullopt, 3);
      EXPECT_TRUE(p.has_value());
      points.push_back(p.value_or(glm::vec3(1e9f)));
    }
    return points;
  };
  const std::vector<glm::vec3> first = draw(7);
  // The generator has already advanced by six draws here, so equality shows that seeding resets it
  // fully.
  EXPECT_EQ(draw(7), first);
  EXPECT_NE(draw(8), first);
  for (size_t i = 0; i < first.size(); ++i) {
    // The floor is 30 m wide and centred on the origin, so no point may lie beyond 15. The check
    // after the loop compares draws 0 and 2 because both come from the whole mesh.
    EXPECT_LE(std::fabs(first[i].x), 15.0f);
    EXPECT_LE(std::fabs(first[i].z), 15.0f);
    EXPECT_LT(std::fabs(first[i].y), 0.25f);
  }
  // The points spread over the floor rather than repeating one.
  EXPECT_NE(first[0], first[2]);
}

}  // namespace
}  // namespace qs::test
