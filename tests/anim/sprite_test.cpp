// Sprite flip-books: stepping through a run of cells at a rate, looping or stopping on the run's
// last cell, and the cell kept inside the grid whatever set it.
#include "anim/AnimationOptions.h"
#include "scene/Scene.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

// Steps sprites through UpdateSprites alone and reads the cell and the play flag back from the
// registry. Tables give a run of cells with the expected cell after each step, or a cell set from
// outside with the one it is clamped to; two more tests cover time split unevenly over updates and
// extreme rates. Time short of a full cell is kept in the sprite between updates, so each case
// starts with a fresh scene and sprite.
struct SpriteCase {
  const char* what;
  int first;  // counted from 0, as stored
  int count;
  bool loop;
  std::vector<int> cells;  // the cell after each 1/8 s step
  bool playingAfter;
};

TEST(SpriteFlipBooks, RunsStepThroughTheirCellsInsideA4x2Grid) {
  // The third run would cover cells 6 to 9, but a 4x2 grid ends at 7, so it holds there and still
  // comes to a stop. The single cell never steps, so it never stops playing either.
  const std::vector<SpriteCase> cases = {
      {"looping run of 4 from cell 2", 2, 4, true, {3, 4, 5, 2, 3, 4, 5, 2}, true},
      {"the same once: stops on cell 5", 2, 4, false, {3, 4, 5, 5, 5}, false},
      {"a run past the grid shows its last cell", 6, 4, false, {7, 7, 7, 7}, false},
      {"a single cell is never stepped", 3, 1, true, {3, 3}, true},
  };
  for (const SpriteCase& c : cases) {
    Scene scene;
    const Entity e = scene.CreateEntity("Flame");
    Sprite sprite;
    sprite.grid = {4, 2};
    sprite.first_frame = c.first;
    sprite.current_frame = c.first;
    sprite.frame_count = c.count;
    // At 8 cells a second, a step of 0.125 s moves exactly one cell; both numbers are exact in
    // binary, so no rounding shifts the expected lists.
    sprite.fps = 8.0f;
    sprite.loop = c.loop;
    scene.registry.Emplace<Sprite>(e, sprite);
    std::vector<int> cells;
    for (size_t i = 0; i < c.cells.size(); ++i) {
      UpdateSprites(scene, 0.125f);
      cells.push_back(scene.registry.Get<Sprite>(e).current_frame);
    }
    EXPECT_EQ(cells, c.cells) << c.what;
    EXPECT_EQ(bool(scene.registry.Get<Sprite>(e).play), c.playingAfter) << c.what;
  }
}

TEST(SpriteFlipBooks, TheOnceRunStopsAfterThreeEighthsOfASecond) {
  Scene scene;
  Sprite sprite;
  sprite.grid = {4, 2};
  sprite.first_frame = sprite.current_frame = 2;
  sprite.frame_count = 4;
  sprite.fps = 8.0f;
  sprite.loop = false;
  const Entity e = scene.CreateEntity("Once");
  scene.registry.Emplace<Sprite>(e, sprite);
  // 0.37 * 8 = 2.96, two whole cells: 2 to 4. The remaining 0.96 must be kept, as the next 0.01 s
  // brings the total to 3.04 and the run to its last cell.
  UpdateSprites(scene, 0.37f);
  EXPECT_EQ(scene.registry.Get<Sprite>(e).current_frame, 4);
  EXPECT_TRUE(scene.registry.Get<Sprite>(e).play);
  UpdateSprites(scene, 0.01f);
  EXPECT_EQ(scene.registry.Get<Sprite>(e).current_frame, 5);
  EXPECT_FALSE(scene.registry.Get<Sprite>(e).play);
}

TEST(SpriteFlipBooks, FramesSetFromOutsideAreClampedIntoTheGrid) {
  struct Case {
    const char* what;
    glm::ivec2 grid;
    int frame;
    float fps;
    int shown;
  };
  // A 4x2 grid has cells 0 to 7, so 50 becomes 7 and -3 becomes 0. The grid {0, -5} counts as 1x1,
  // which leaves cell 0 alone.
  const std::vector<Case> cases = {
      {"negative", {4, 2}, -3, 0.0f, 0},
      {"beyond the grid", {4, 2}, 50, 0.0f, 7},
      {"inside, not stepped at fps 0", {4, 2}, 6, 0.0f, 6},
      {"a grid below 1 counts as 1", {0, -5}, 3, 0.0f, 0},
      {"negative fps is not stepped", {4, 2}, 5, -8.0f, 5},
  };
  for (const Case& c : cases) {
    Scene scene;
    Sprite sprite;
    sprite.grid = c.grid;
    sprite.current_frame = c.frame;
    // More than one cell in the run, so it is the fps value and not the single-cell rule that
    // prevents stepping.
    sprite.frame_count = 4;
    sprite.fps = c.fps;
    const Entity e = scene.CreateEntity("Sheet");
    scene.registry.Emplace<Sprite>(e, sprite);
    UpdateSprites(scene, 0.1f);
    EXPECT_EQ(scene.registry.Get<Sprite>(e).current_frame, c.shown) << c.what;
  }
}

TEST(SpriteFlipBooks, HugeRatesAndLongRunsStayInsideTheRun) {
  Scene scene;
  Sprite sprite;
  // A million cells, so clamping to the grid can't hide a frame that left the run of 10 to 16.
  sprite.grid = {1000, 1000};
  sprite.first_frame = 10;
  sprite.frame_count = 7;
  sprite.fps = 1e30f;
  const Entity e = scene.CreateEntity("Fast");
  scene.registry.Emplace<Sprite>(e, sprite);
  for (int i = 0; i < 5; ++i) {
    // 1e30 * 1000 is 1e33 cells in one update, finite as a float but far beyond an int, so the
    // step count has to be brought into the run before it is converted.
    UpdateSprites(scene, 1000.0f);
    const int frame = scene.registry.Get<Sprite>(e).current_frame;
    EXPECT_TRUE(frame >= 10 && frame < 17) << frame;
  }
}

}  // namespace
}  // namespace qs
