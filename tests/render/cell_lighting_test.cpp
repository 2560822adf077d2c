// Cell lighting: slots sized from the load radius, doubling when full, slots freed and reused as
// cells come and go, the per-cell table and the warnings for files that don't match their cells.
#include "render/CellLighting.h"
#include "render/probe_file.h"
#include "scene/Scene.h"
#include "scene/WorldSettings.h"
#include "support/LevelBuilder.h"
#include "support/LogCapture.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include <cmath>
#include <limits>
#include <numeric>

namespace qs {
namespace {

// A streaming grid of `across` x 1 cells of 64 m whose cells carry a probe grid each (files
// written in the folder), with a load radius of 100 m.
WorldSettings Streamed(const test::TempDir& dir, int across, bool probes = true) {
  WorldSettings s;
  s.cell_size = 64.0f;
  s.stream_distance = 100.0f;
  s.grid_min_x = 0;
  s.grid_min_y = 0;
  s.grid_width = across;
  s.grid_height = 1;
  for (int x = 0; x < across; ++x) {
    StreamCellEntry cell;
    cell.grid_x = x;
    cell.grid_y = 0;
    if (probes) {
      test::ProbeFile f;
      f.nx = 2;
      // In row 0 the corner lies at z = -64, so cell 2 starts at (128, 0, -64). A grid anywhere
      // else would be refused as out of line.
      f.origin = {x * 64.0f, 0.0f, -64.0f};
      f.spacing = 4.0f;
      // Each cell's probes hold its own number plus one, so a test can tell from a looked-up grid
      // which cell it came from. The two entries go with nx = 2.
      f.sh = {test::ConstantSh(float(x + 1)), test::ConstantSh(float(x + 1))};
      cell.probes = (dir / ("cell_" + std::to_string(x) + ".qslp")).string();
      f.Write(cell.probes);
    }
    s.cells.push_back(cell);
  }
  return s;
}

// Gives count consecutive numbers, so Range(0, 4) is 0, 1, 2, 3. It serves both as a list of
// wanted cells and as the expected list of dirty slots.
std::vector<int32_t> Range(int first, int count) {
  std::vector<int32_t> v(count);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(CellLighting, StaysOffWithoutBakedCells) {
  test::TempDir dir;
  test::LogCapture log;
  CellLighting lighting;
  const WorldSettings s = Streamed(dir, 4, false);
  lighting.Reset(s);
  // The cells are wanted and the limit would let all four in, so only the absence of baked files
  // keeps the count at 0.
  lighting.Update(s, Range(0, 4), 4);
  EXPECT_FALSE(lighting.enabled);
  EXPECT_EQ(lighting.LoadedCount(), 0);
  EXPECT_EQ(lighting.ProbesAt({10, 0, -10}), nullptr);
  EXPECT_TRUE(lighting.TakeDirtyCells().empty());
  EXPECT_FALSE(log.Contains("Cell lighting")) << "nothing to say about a level without baked cells";
}

TEST(CellLighting, SizesSlotsFromTheLoadRadius) {
  test::TempDir dir;
  struct Case {
    int baked;
    float cell, radius;
    size_t slots;
  };
  // r = (s / 2 + radius) / s + 0.75; slots = ceil(3.14159 r^2), fewer when fewer cells are baked
  const std::vector<Case> table = {{30, 64, 100, 25}, {10, 64, 100, 10}, {30, 64, 0, 5}, {1, 64, 100, 1}};
  // For 64 m and a radius of 100, r = (32 + 100) / 64 + 0.75 = 2.8125 and 3.14159 r^2 is about
  // 24.85, so 25 slots. Radius 0 gives r = 1.25 and about 4.91, so 5. With 10 cells or 1 baked,
  // that number is smaller than 25 and wins.
  for (const Case& c : table) {
    SCOPED_TRACE(testing::Message() << c.baked << " cells, radius " << c.radius);
    WorldSettings s = Streamed(dir, c.baked);
    s.cell_size = c.cell;
    s.stream_distance = c.radius;
    CellLighting lighting;
    const uint32_t before = lighting.generation;
    lighting.Reset(s);
    EXPECT_TRUE(lighting.enabled);
    EXPECT_EQ(lighting.slots.size(), c.slots);
    // The table has an entry for each cell of the grid, loaded or not, while slots exist only for
    // as many as may be loaded together.
    EXPECT_EQ(lighting.table.size(), size_t(c.baked));
    // Reset raises the generation by exactly one, which is how a holder of older slot data can
    // tell that the slots were made anew.
    EXPECT_EQ(lighting.generation, before + 1);
  }
}

TEST(CellLighting, TheTwentySixthCellDoublesTheSlotsAndEveryOneIsUploadedAgain) {
  test::TempDir dir;
  const WorldSettings s = Streamed(dir, 30);
  CellLighting lighting;
  lighting.Reset(s);
  ASSERT_EQ(lighting.slots.size(), 25u);
  // The last argument limits how many new cells one call may load. With 25 the whole list enters
  // at once and fills every slot.
  lighting.Update(s, Range(0, 25), 25);
  EXPECT_EQ(lighting.LoadedCount(), 25);
  // The dirty list holds slot numbers. They equal the cell numbers here because the cells were
  // loaded in order into empty slots. Taking the list also clears it, so the next check sees only
  // later changes.
  EXPECT_EQ(lighting.TakeDirtyCells(), Range(0, 25));
  const uint32_t generation = lighting.generation;

  test::LogCapture log;
  // A limit of 1 is enough, as 25 of the 26 wanted cells are already in. The one new cell finds no
  // free slot and makes the room grow from 25 to 50.
  lighting.Update(s, Range(0, 26), 1);
  EXPECT_TRUE(log.Has("info ", "Cell lighting: room for 50 cells"));
  EXPECT_EQ(lighting.slots.size(), 50u);
  EXPECT_EQ(lighting.generation, generation + 1);
  EXPECT_EQ(lighting.LoadedCount(), 26);
  // The 25 older cells are listed again though their data didn't change, because the doubling
  // starts a new generation. Listing only slot 25 would leave the others without an upload.
  EXPECT_EQ(lighting.TakeDirtyCells(), Range(0, 26));
  EXPECT_TRUE(lighting.TakeDirtyCells().empty()) << "taking empties the list";
  for (int x = 0; x < 26; ++x) {
    // The point is 3 m into column x and 5 m into row 0, so it falls in cell x, whose grid was
    // written with the value x + 1.
    const LightProbeGrid* grid = lighting.ProbesAt({x * 64.0f + 3.0f, 0.0f, -5.0f});
    ASSERT_NE(grid, nullptr) << x;
    EXPECT_EQ(grid->sh[0].c[0], float(x + 1)) << "each cell keeps its own grid after the doubling";
  }
}

TEST(CellLighting, ACellLeavingAsAnotherEntersHandsItsSlotOver) {
  test::TempDir dir;
  const WorldSettings s = Streamed(dir, 6);
  CellLighting lighting;
  lighting.Reset(s);
  lighting.Update(s, {0, 1, 2}, 3);
  // Empties the list of the first three loads, so that the next take shows only what the swap
  // touched.
  lighting.TakeDirtyCells();
  // A table entry holds the lightmap's slot in x and the probes' slot in y, with -1 for none.
  // These cells have probes only, so the slot is read from y.
  const int32_t slotOfOne = static_cast<int32_t>(lighting.table[1].y);

  // Cell 1 is no longer wanted and cell 5 is new. Slots of departed cells must be freed before new
  // ones are filled, or cell 5 would get another slot than the one cell 1 gave up.
  lighting.Update(s, {0, 2, 5}, 1);
  EXPECT_EQ(lighting.TakeDirtyCells(), std::vector<int32_t>{slotOfOne}) << "freed and refilled: listed once";
  EXPECT_EQ(lighting.slots[slotOfOne].cell, 5);
  EXPECT_EQ(lighting.table[1], glm::vec2(-1.0f));
  // Only y is set, since cell 5 has no lightmap. The table is indexed by cell and the slots by
  // slot number, so the two must be changed together.
  EXPECT_EQ(lighting.table[5], glm::vec2(-1.0f, float(slotOfOne)));
  EXPECT_EQ(lighting.ProbesAt({64.0f + 1.0f, 0.0f, -1.0f}), nullptr) << "the cell that left has no probes";
  EXPECT_EQ(lighting.LoadedCount(), 3);

  // at most n new cells a call
  lighting.Update(s, {0, 1, 2, 3, 4, 5}, 1);
  EXPECT_EQ(lighting.LoadedCount(), 4);
  // Three cells were loaded before the call above with limit 1 made it four. A limit of 0 adds one
  // more, so streaming can't stall on a zero.
  lighting.Update(s, {0, 1, 2, 3, 4, 5}, 0);
  EXPECT_EQ(lighting.LoadedCount(), 5) << "n below 1 still loads one";
}

TEST(CellLighting, RefusesFilesThatDontMatchTheirCellsAndKeepsTheRest) {
  test::TempDir dir;
  WorldSettings s = Streamed(dir, 5);
  test::WriteBinary(dir / "big.png", test::SolidPng(8, 8, 255, 0, 0));
  test::WriteBinary(dir / "small.png", test::SolidPng(4, 4, 0, 255, 0));
  test::WriteBinary(dir / "wide.png", test::SolidPng(8, 4, 0, 0, 255));
  test::WriteText(dir / "broken.png", "not an image");
  // Cell 0 comes first in the wanted list, so its 8 x 8 picture sets the size that the later
  // lightmaps are held to.
  s.cells[0].lightmap = (dir / "big.png").string();
  s.cells[1].lightmap = (dir / "small.png").string();  // the other cells' size is 8
  s.cells[2].lightmap = (dir / "wide.png").string();
  s.cells[3].lightmap = (dir / "broken.png").string();
  test::ProbeFile off;  // baked 2 cm off its cell's corner
  off.nx = 2;
  // Cell 3's corner is at x = 192 and this grid starts at 192.02. With its lightmap unreadable as
  // well, cell 3 has nothing left to use.
  off.origin = {3 * 64.0f + 0.02f, 0.0f, -64.0f};
  off.spacing = 4.0f;
  off.Write(s.cells[3].probes);
  std::vector<uint8_t> cut = test::ReadBinary(s.cells[4].probes);
  // Five bytes off the end leave the start of the file as it was, so the refusal comes from the
  // missing data.
  cut.resize(cut.size() - 5);
  test::WriteBinary(s.cells[4].probes, cut);

  test::LogCapture log;
  CellLighting lighting;
  lighting.Reset(s);
  lighting.Update(s, Range(0, 5), 5);
  EXPECT_EQ(lighting.lightmap_size, 8);
  // Four floats for each of the 64 texels, 256 in all. The next check reads the first one, where a
  // full red of 255 comes out as 1.
  EXPECT_EQ(lighting.slots[0].lightmap.size(), 8u * 8 * 4);
  EXPECT_NEAR(lighting.slots[0].lightmap[0], 1.0f, 1e-4f);
  EXPECT_TRUE(log.Has("warn ", "Cell lighting: " + s.cells[1].lightmap + " is 4x4, the other cells' 8 square (bake them all again)"));
  EXPECT_TRUE(log.Has("warn ", "Cell lighting: " + s.cells[2].lightmap + " is 8x4, the other cells' 8 square (bake them all again)"));
  EXPECT_TRUE(log.Has("warn ", "Cell lighting: can't read " + s.cells[3].lightmap));
  EXPECT_TRUE(log.Has("warn ", "Cell lighting: " + s.cells[3].probes + " doesn't line up with its cell (bake them all again)"));
  EXPECT_TRUE(log.Has("warn ", "Light probes " + s.cells[4].probes + " are truncated"));
  EXPECT_TRUE(lighting.slots[1].lightmap.empty());
  // Lightmap and probes are judged separately. Cell 1 sits in slot 1, so its entry has no lightmap
  // but points to slot 1 for its probes.
  EXPECT_EQ(lighting.table[1], glm::vec2(-1.0f, 1.0f)) << "the refused lightmap's cell keeps its probes";
  EXPECT_EQ(lighting.table[0], glm::vec2(0.0f, 0.0f));
  EXPECT_EQ(lighting.table[3], glm::vec2(-1.0f)) << "nothing of cell 3 was usable";
  // The grid's shape and spacing are held once for all cells, and the refused grids of cells 3 and
  // 4 leave them as the good ones set them.
  EXPECT_EQ(lighting.probe_nx, 2);
  EXPECT_EQ(lighting.probe_spacing, 4.0f);
  // If a refused cell gave its slot back, it would count as new on each later call, be read again
  // and repeat its warning.
  EXPECT_EQ(lighting.LoadedCount(), 5) << "a slot holds its cell even when its files were refused";
}

// A cell's lightmap or probes that are a device, a FIFO, a folder or larger than any image: refused
// at once with the line a file that can't be read gets, and the cells beside them lit as before.
// A blocking open of the FIFO would hang here; /dev/zero read by stb_image's file loader would not
// be refused for what it is.
TEST(CellLighting, LightFilesThatAreNoRegularFilesAreRefusedAtOnceAndTheOtherCellsLit) {
  test::TempDir dir;
  WorldSettings s = Streamed(dir, 5);
  test::WriteBinary(dir / "good.png", test::SolidPng(8, 8, 255, 0, 0));
  // Opening a FIFO for reading blocks until some process opens it for writing, and nothing does so
  // here. The code has to look at the kind of file before an ordinary open.
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
  std::filesystem::create_directories(dir / "folder");
  test::WriteText(dir / "huge.png", "");
  std::filesystem::resize_file(dir / "huge.png", 513ull * 1024 * 1024);  // sparse: no disk used
  const std::vector<std::string> hostile = {"/dev/zero", (dir / "pipe").string(), (dir / "folder").string(),
                                            (dir / "huge.png").string()};
  s.cells[0].lightmap = (dir / "good.png").string();
  for (size_t i = 0; i < hostile.size(); ++i) {
    s.cells[i + 1].lightmap = hostile[i];
    // The device, the FIFO and the folder serve as probes too. Cell 4, with the oversized picture,
    // keeps the good probes that Streamed wrote, which the checks on table entry 4 rely on.
    if (i < 3) s.cells[i + 1].probes = hostile[i];
  }

  test::LogCapture log;
  CellLighting lighting;
  lighting.Reset(s);
  lighting.Update(s, Range(0, 5), 5);

  EXPECT_EQ(lighting.lightmap_size, 8);
  EXPECT_NEAR(lighting.slots[0].lightmap[0], 1.0f, 1e-4f) << "the good cell's lightmap is read";
  EXPECT_EQ(lighting.table[0], glm::vec2(0.0f, 0.0f));
  for (size_t i = 0; i < hostile.size(); ++i) {
    SCOPED_TRACE(hostile[i]);
    // Exactly one line for each file: none would hide the fault, and two would mean the file was
    // tried again.
    EXPECT_EQ(log.Count("Cell lighting: can't read " + hostile[i]), 1);
    // Slot i + 1 holds cell i + 1, because the cells enter empty slots in list order.
    EXPECT_TRUE(lighting.slots[i + 1].lightmap.empty());
    if (i < 3) {
      EXPECT_EQ(log.Count("Could not read light probes " + hostile[i]), 1);
      EXPECT_EQ(lighting.table[i + 1], glm::vec2(-1.0f)) << "nothing of that cell was usable";
    }
  }
  EXPECT_EQ(lighting.table[4].x, -1.0f) << "no lightmap for the oversized one";
  EXPECT_GE(lighting.table[4].y, 0.0f) << "its own probes still read";
  EXPECT_EQ(lighting.LoadedCount(), 5);
}

TEST(CellLighting, HostileCellNamesKeepItOffAndStrangePositionsFindNoCell) {
  test::TempDir dir;
  // cell names far apart: the grid is computed in 64 bits and is too wide for a texture
  test::LevelBuilder level;
  level.SetSceneExtras(R"({"qs_stream": {"distance": 100, "cell": 64, "cells": [
      {"file": "cells/cell_-2000000000_0.glb", "probes": "a.qslp"},
      {"file": "cells/cell_2000000000_0.glb", "probes": "b.qslp"}]}})");
  ASSERT_TRUE(level.Write(dir / "world.glb"));
  Scene scene;
  ASSERT_TRUE(scene.Load((dir / "world.glb").string()));
  // The columns run from -2000000000 to 2000000000, which makes 4000000001 of them. That doesn't
  // fit 32 bits, so the width is held at the largest int32_t instead of wrapping to a small or
  // negative number.
  EXPECT_EQ(scene.settings.grid_width, std::numeric_limits<int32_t>::max());
  test::LogCapture log;
  CellLighting lighting;
  lighting.Reset(scene.settings);
  EXPECT_FALSE(lighting.enabled);
  EXPECT_TRUE(log.Has("warn ", "Cell lighting: the streaming grid is 2147483647x1 cells, more than 16384 on a side"));
  // Update after a refused Reset must load nothing, as there is no table to put the cells in.
  lighting.Update(scene.settings, {0, 1}, 2);
  EXPECT_EQ(lighting.LoadedCount(), 0);

  WorldSettings s = Streamed(dir, 2);
  // With a width of 16384 the columns run from -16382 to 1, so cell 1 lands on the last index, 1 +
  // 16382 = 16383. Both the limit and the offset from grid_min_x are tested at their edge.
  s.grid_min_x = -16382;  // cells 0 and 1 are the grid's last two columns
  s.grid_width = 16385;
  lighting.Reset(s);
  EXPECT_FALSE(lighting.enabled) << "one cell past the limit";
  s.grid_width = 16384;
  lighting.Reset(s);
  EXPECT_TRUE(lighting.enabled) << "the limit itself fits";
  lighting.Update(s, {0, 1}, 2);
  // None of these positions divided by the cell size fits an int, and converting such a float to
  // int is undefined in C++. The lookup has to answer null without using the result as an index.
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (glm::vec3 p : {glm::vec3(nan, 0, -1), glm::vec3(1, 0, inf), glm::vec3(1e30f, 0, -1), glm::vec3(-1e30f, 0, 1e30f)})
    EXPECT_EQ(lighting.ProbesAt(p), nullptr);
  // An ordinary point still finds its grid, so the nulls above don't come from an empty table.
  EXPECT_NE(lighting.ProbesAt({1, 0, -1}), nullptr);
}

}  // namespace
}  // namespace qs
