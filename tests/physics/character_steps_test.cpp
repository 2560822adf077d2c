// The character's feet frame by frame over kerbs, stairs and blocks: every recorded frame is held
// against the highest surface under the capsule, so a launch off an edge or a climb onto a block
// too tall shows where it happens, not only where the walk ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "physics_fixture.h"

namespace qs::test {
namespace {

constexpr float kRadius = 0.3f;     // the character's capsule
constexpr float kSkin = 0.02f;      // the gap it keeps to surfaces: an edge there still carries it
constexpr float kAboveLimit = 0.05f;  // feet may float this far above what they stand over

struct Block {
  glm::vec3 centre;
  glm::vec3 half;
};
struct Corners {
  glm::vec3 lo, hi;
};

struct StepLevel : PhysicsLevel {
  std::vector<Block> blocks;  // the static boxes on the floor, for the surface under the feet
  Entity player = NullEntity;

  void AddBlock(glm::vec3 lo, glm::vec3 hi) {
    const Block b{(lo + hi) * 0.5f, (hi - lo) * 0.5f};
    blocks.push_back(b);
    AddBox("Block", b.centre, b.half);
  }
  void Start(glm::vec3 feet) {
    AddFloor();
    player = scene.CreateEntity("Player", Transform{});
    world.Build(scene);
    world.CreateCharacter(feet, player);
  }
  // The highest top among the floor and the blocks that reach into the capsule's footprint (with
  // its skin).
  float SurfaceUnder(glm::vec3 feet) const {
    float top = 0.0f;
    for (const Block& b : blocks) {
      const float dx = std::max(0.0f, std::abs(feet.x - b.centre.x) - b.half.x);
      const float dz = std::max(0.0f, std::abs(feet.z - b.centre.z) - b.half.z);
      if (dx * dx + dz * dz <= (kRadius + kSkin) * (kRadius + kSkin)) top = std::max(top, b.centre.y + b.half.y);
    }
    return top;
  }
};

struct Walk {
  float highestAbove = -1.0f;  // feet above the surface under them, at the worst frame
  int worstFrame = -1;
  float fastestRise = -1e9f;   // the character's upward speed at its worst frame
  glm::vec3 end{0.0f};
};

// Steps frame by frame at a walking velocity, checking the feet at every fixed step.
Walk WalkFor(StepLevel& level, glm::vec3 velocity, int frames) {
  Walk w;
  level.input.desiredVelocity = velocity;
  for (int i = 0; i < frames; ++i) {
    level.Frames(1);
    const glm::vec3 feet = level.world.Internals().currentCharacterPosition;
    const float above = feet.y - level.SurfaceUnder(feet);
    if (above > w.highestAbove) {
      w.highestAbove = above;
      w.worstFrame = i;
    }
    w.fastestRise = std::max(w.fastestRise, level.world.CharacterVelocity().y);
  }
  w.end = level.world.Internals().currentCharacterPosition;
  return w;
}

TEST(PhysicsCharacterStepsTest, KerbsStairsAndBlocksUpToTheStepHeightAreWalkedWithTheFeetOnThem) {
  struct Case {
    std::string name;
    std::vector<Corners> blocks;
    float speed;      // m/s
    float endX;       // the walk gets at least this far
    float endHeight;  // and stands this high there
  };
  auto box = [](float x0, float x1, float h) { return Corners{glm::vec3(x0, 0.0f, -2.0f), glm::vec3(x1, h, 2.0f)}; };
  std::vector<Corners> stairs;
  for (int i = 1; i <= 6; ++i) stairs.push_back(box(1.0f + 0.3f * (i - 1), 1.0f + 0.3f * i, 0.2f * i));
  stairs.push_back(box(2.8f, 8.0f, 1.2f));
  const std::vector<Case> cases = {
      {"a 0.1 m kerb and off it again", {box(1.0f, 1.3f, 0.1f)}, 4.5f, 3.0f, 0.0f},
      {"a pavement behind a 0.1 m kerb", {box(1.0f, 8.0f, 0.1f)}, 4.5f, 3.0f, 0.1f},
      {"six 0.2 m stairs", stairs, 4.5f, 3.5f, 1.2f},
      {"a 0.3 m step", {box(1.0f, 8.0f, 0.3f)}, 5.0f, 3.0f, 0.3f},
      {"a 0.45 m block", {box(1.0f, 8.0f, 0.45f)}, 4.5f, 3.0f, 0.45f},
      {"a 0.45 m block at a run", {box(1.0f, 8.0f, 0.45f)}, 5.0f, 3.0f, 0.45f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepLevel level;
    for (const Corners& b : c.blocks) level.AddBlock(b.lo, b.hi);
    level.Start(glm::vec3(0.0f, 0.02f, 0.0f));
    level.Frames(10);
    const Walk up = WalkFor(level, glm::vec3(c.speed, 0.0f, 0.0f), 60);
    EXPECT_LT(up.highestAbove, kAboveLimit) << "worst at frame " << up.worstFrame;
    EXPECT_LT(up.fastestRise, 0.5f) << "walking never turns into climbing speed";
    EXPECT_GT(up.end.x, c.endX);
    EXPECT_NEAR(up.end.y, c.endHeight, 0.03f);
    EXPECT_TRUE(level.world.IsOnGround());
  }
}

TEST(PhysicsCharacterStepsTest, WalkingDownTheStairsKeepsTheFeetOnTheTreads) {
  StepLevel level;
  for (int i = 1; i <= 6; ++i) {
    level.AddBlock(glm::vec3(1.0f + 0.3f * (i - 1), 0.0f, -2.0f), glm::vec3(1.0f + 0.3f * i, 0.2f * i, 2.0f));
  }
  level.AddBlock(glm::vec3(2.8f, 0.0f, -2.0f), glm::vec3(8.0f, 1.2f, 2.0f));
  level.Start(glm::vec3(4.0f, 1.22f, 0.0f));
  level.Frames(10);
  const Walk down = WalkFor(level, glm::vec3(-4.5f, 0.0f, 0.0f), 90);
  EXPECT_LT(down.highestAbove, kAboveLimit) << "worst at frame " << down.worstFrame;
  EXPECT_LT(down.end.x, 0.5f);
  EXPECT_NEAR(down.end.y, 0.0f, 0.03f);
}

TEST(PhysicsCharacterStepsTest, ABlockTallerThanTheStepStopsTheCharacter) {
  for (const float height : {0.5f, 0.6f}) {
    for (const float speed : {2.0f, 4.5f, 5.0f}) {
      SCOPED_TRACE(std::to_string(height) + " m at " + std::to_string(speed) + " m/s");
      StepLevel level;
      level.AddBlock(glm::vec3(1.0f, 0.0f, -2.0f), glm::vec3(3.0f, height, 2.0f));
      level.Start(glm::vec3(0.0f, 0.02f, 0.0f));
      level.Frames(10);
      const Walk w = WalkFor(level, glm::vec3(speed, 0.0f, 0.0f), 90);
      EXPECT_LT(w.highestAbove, kAboveLimit) << "worst at frame " << w.worstFrame;
      EXPECT_LT(w.end.x, 1.0f - kRadius + 0.01f) << "held at the block's face";
      EXPECT_LT(w.end.y, 0.05f) << "on the floor";
    }
  }
}

TEST(PhysicsCharacterStepsTest, ACrateTallerThanTheStepIsPushedNotClimbed) {
  StepLevel level;
  const Entity crate = level.Add("Crate", glm::vec3(1.5f, 0.3f, 0.0f), BodyKind::Dynamic, ColliderShape::Box,
                                 BoxGeometry(glm::vec3(-0.3f), glm::vec3(0.3f)), 5.0f);
  level.Start(glm::vec3(0.0f, 0.02f, 0.0f));
  level.Frames(20);
  const glm::vec3 before = level.Position(crate);
  const Walk w = WalkFor(level, glm::vec3(5.0f, 0.0f, 0.0f), 90);
  EXPECT_GT(level.Position(crate).x - before.x, 0.5f) << "pushed along";
  EXPECT_LT(w.end.y, 0.05f) << "the character stays on the floor";
}

// Six stairs of `riser` over treads `tread` deep from x = 1, and a platform on top of them.
void AddStairs(StepLevel& level, float riser, float tread) {
  for (int i = 1; i <= 6; ++i) {
    level.AddBlock(glm::vec3(1.0f + tread * (i - 1), 0.0f, -2.0f), glm::vec3(1.0f + tread * i, riser * i, 2.0f));
  }
  level.AddBlock(glm::vec3(1.0f + 6.0f * tread, 0.0f, -2.0f), glm::vec3(9.0f, 6.0f * riser, 2.0f));
}

struct Flight {
  float riser, tread, speed;
};
std::vector<Flight> Flights() {
  std::vector<Flight> out;
  for (const float riser : {0.25f, 0.4f, 0.44f}) {
    for (const float tread : {0.3f, 0.2f}) {
      for (const float speed : {4.5f, 8.0f}) out.push_back({riser, tread, speed});
    }
  }
  return out;
}
std::string Name(const Flight& f) {
  return std::to_string(f.riser) + " m risers on " + std::to_string(f.tread) + " m treads at " +
         std::to_string(f.speed) + " m/s";
}

TEST(PhysicsCharacterStepsTest, RunningDownStairsAtAnySpeedKeepsTheFeetOnEachTread) {
  for (const Flight& f : Flights()) {
    SCOPED_TRACE(Name(f));
    StepLevel level;
    AddStairs(level, f.riser, f.tread);
    const float top = 6.0f * f.riser, foot = 1.0f + 6.0f * f.tread;
    level.Start(glm::vec3(foot + 1.0f, top + 0.02f, 0.0f));
    level.Frames(10);
    const Walk down = WalkFor(level, glm::vec3(-f.speed, 0.0f, 0.0f), 90);
    EXPECT_LT(down.highestAbove, kAboveLimit) << "worst at frame " << down.worstFrame;
    EXPECT_LT(down.end.x, 0.0f) << "down and on";
    EXPECT_NEAR(down.end.y, 0.0f, 0.03f);
  }
}

TEST(PhysicsCharacterStepsTest, RunningUpStairsNeverStopsForMoreThanAFrame) {
  for (const Flight& f : Flights()) {
    SCOPED_TRACE(Name(f));
    StepLevel level;
    AddStairs(level, f.riser, f.tread);
    level.Start(glm::vec3(0.0f, 0.02f, 0.0f));
    level.Frames(10);
    level.input.desiredVelocity = glm::vec3(f.speed, 0.0f, 0.0f);
    const float top = 6.0f * f.riser, beyond = 1.0f + 6.0f * f.tread + 0.5f;
    float x = level.world.Internals().currentCharacterPosition.x, highestAbove = -1.0f;
    int stopped = 0, longestStop = 0, worstFrame = -1;
    for (int i = 0; i < 120 && x < beyond; ++i) {
      level.Frames(1);
      const glm::vec3 feet = level.world.Internals().currentCharacterPosition;
      // A frame that gets less than a fifth of the way it was asked to is a stop.
      stopped = feet.x - x < 0.2f * f.speed / 60.0f ? stopped + 1 : 0;
      if (stopped > longestStop) {
        longestStop = stopped;
        worstFrame = i;
      }
      highestAbove = std::max(highestAbove, feet.y - level.SurfaceUnder(feet));
      x = feet.x;
    }
    EXPECT_LE(longestStop, 1) << "frames in a row, ending at frame " << worstFrame;
    EXPECT_LT(highestAbove, kAboveLimit);
    EXPECT_GE(x, beyond) << "on the platform";
    EXPECT_NEAR(level.world.Internals().currentCharacterPosition.y, top, 0.03f);
  }
}

}  // namespace
}  // namespace qs::test
