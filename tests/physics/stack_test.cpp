// Stacks of boxes stand where they were put: frame by frame no box leaves the stack's line or
// bounces, and the whole stack falls asleep within seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "physics_fixture.h"

namespace qs::test {
namespace {

TEST(StackTest, AStackOfBoxesStandsOnItsLineAndSleepsWithinFiveSeconds) {
  struct Case {
    const char* what;
    int boxes;
    float size;         // m, each box's edge
    glm::vec2 at;       // the stack's line on the floor
    bool meshFloor;     // the level's floor mesh, else a static box
  };
  const Case cases[] = {
      {"20 boxes of 0.5 m", 20, 0.5f, {0, 0}, true},
      {"20 boxes of 0.5 m off the floor's centre", 20, 0.5f, {3.0f, -2.1f}, true},
      {"20 boxes of 0.5 m on a box floor", 20, 0.5f, {0, 0}, false},
      {"10 boxes of 0.5 m", 10, 0.5f, {0, 0}, true},
      {"20 boxes of 1 m", 20, 1.0f, {0, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PhysicsLevel level;
    if (c.meshFloor) {
      level.AddFloor();
    } else {
      level.AddBox("Floor", glm::vec3(0, -0.5f, 0), glm::vec3(20, 0.5f, 20));
    }
    const float half = 0.5f * c.size;
    std::vector<Entity> boxes;
    for (int i = 0; i < c.boxes; ++i) {
      boxes.push_back(level.AddBox("Box." + std::to_string(i), glm::vec3(c.at.x, half + c.size * i, c.at.y),
                                   glm::vec3(half), BodyKind::Dynamic));
    }
    level.world.Build(level.scene);
    int asleepFrom = -1;
    for (int f = 1; f <= 6 * 60; ++f) {
      level.Frames(1);
      bool asleep = true;
      for (int i = 0; i < c.boxes; ++i) {
        const glm::vec3 p = level.Position(boxes[i]);
        ASSERT_LT(glm::length(glm::vec2(p.x, p.z) - c.at), 0.05f) << "frame " << f << ": box " << i << " off the line";
        ASSERT_NEAR(p.y, half + c.size * i, 0.05f) << "frame " << f << ": box " << i << " sank or bounced";
        asleep = asleep && !level.Body(boxes[i])->isActive();
      }
      if (!asleep) {
        ASSERT_LT(asleepFrom, 0) << "frame " << f << ": woke again by itself";
      } else if (asleepFrom < 0) {
        asleepFrom = f;
      }
    }
    ASSERT_GT(asleepFrom, 0) << "never slept";
    EXPECT_LE(asleepFrom, 5 * 60) << "asleep at " << asleepFrom / 60.0f << " s";
  }
}

}  // namespace
}  // namespace qs::test
