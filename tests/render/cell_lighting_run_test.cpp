// A run of the real player on a streamed level whose cells carry baked lighting with planted faults:
// each fault is logged once with its own warning and the good files load.
#include "render/probe_file.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>

#include <string>

namespace qs {
namespace {

// Builds a 2 x 2 world of 64 m cells in a temporary folder, runs the player on it for three frames
// and then judges the run only by its exit code and log text. Four faults are planted: two
// lightmaps of different sizes, one unreadable lightmap, one probe grid off its corner and one cut
// short. The search helper finds each expected warning, and a final count shows that no fault was
// logged twice. The files must all be on disk before the player starts, as the level refers to
// them by name.
bool Has(const test::PlayerRun& run, const std::string& text) { return run.log.find(text) != std::string::npos; }

TEST(CellLightingRun, AStreamedLevelLogsOnlyItsPlantedFaults) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "cells");
  for (const char* name : {"cell_0_0", "cell_1_0", "cell_0_1", "cell_1_1"}) {
    test::LevelBuilder cell;
    const int cube = cell.AddMesh({test::CubePrimitive()});
    cell.AddNode({.name = std::string("Block ") + name, .mesh = cube});
    ASSERT_TRUE(cell.Write(dir / "cells" / (std::string(name) + ".glb")));
  }
  // a cell's grid starts at its corner (cx s, bottom, -(cy + 1) s)
  auto probes = [&](const std::string& file, int cx, int cy, float shift) {
    test::ProbeFile f;
    f.nx = 2;
    f.ny = 2;
    f.nz = 2;
    f.spacing = 32.0f;
    // Rows go towards negative z, so cell (1, 1) starts at x = 64 and z = -128. The shift moves x
    // alone, which is enough to put a grid out of line.
    f.origin = {cx * 64.0f + shift, 0.0f, -(cy + 1) * 64.0f};
    f.Write(dir / file);
  };
  probes("p00.qslp", 0, 0, 0.0f);
  probes("p10.qslp", 1, 0, 0.0f);
  probes("p01.qslp", 0, 1, 0.02f);  // baked 2 cm off its corner
  probes("p11.qslp", 1, 1, 0.0f);
  std::vector<uint8_t> cut = test::ReadBinary(dir / "p11.qslp");
  // Only the tail goes, so the file still starts like a good one and the loader has to notice that
  // the data runs out.
  cut.resize(cut.size() - 9);
  test::WriteBinary(dir / "p11.qslp", cut);
  test::WriteBinary(dir / "big.png", test::SolidPng(8, 8, 200, 180, 160));
  test::WriteBinary(dir / "small.png", test::SolidPng(4, 4, 200, 180, 160));
  test::WriteText(dir / "broken.png", "no picture here");

  test::LevelBuilder level;
  // The bounds here are z up while the probe origins are y up, so a cell's y range of 64 to 128
  // becomes z from -128 to -64. The camera stands at (64, 64), the corner all four cells share, so
  // each lies within the 150 m distance.
  level.SetSceneExtras(R"({"qs_player": false, "qs_camera_position": [64, 64, 5], "qs_camera_target": [64, 80, 5],
    "qs_stream": {"distance": 150, "cell": 64, "cells": [
      {"file": "cells/cell_0_0.glb", "min": [0, 0, 0], "max": [64, 64, 10], "lightmap": "big.png", "probes": "p00.qslp"},
      {"file": "cells/cell_1_0.glb", "min": [64, 0, 0], "max": [128, 64, 10], "lightmap": "small.png", "probes": "p10.qslp"},
      {"file": "cells/cell_0_1.glb", "min": [0, 64, 0], "max": [64, 128, 10], "probes": "p01.qslp"},
      {"file": "cells/cell_1_1.glb", "min": [64, 64, 0], "max": [128, 128, 10], "lightmap": "broken.png", "probes": "p11.qslp"}]}})");
  ASSERT_TRUE(level.Write(dir / "world.glb"));

  test::TempDir user;
  test::PlayerRunOptions run;
  run.args = {"--opengl", (dir / "world.glb").string(), "--size", "64", "48", "--frames", "3", "--screenshot",
              (user / "s.png").string()};
  run.env["QS_AUDIO_NULL"] = "1";
  run.userDir = user.path();
  run.timeLimitSeconds = 120;
  const test::PlayerRun result = test::RunPlayer(run);
  ASSERT_EQ(result.exitCode, 0) << result.standardError << result.log;
  const std::string big = (dir / "big.png").string(), small = (dir / "small.png").string();
  // The first lightmap read sets the size for the rest, and the test doesn't rely on which cell
  // loads first. Either file may therefore be the one refused.
  EXPECT_TRUE(Has(result, "warn  Cell lighting: " + small + " is 4x4, the other cells' 8 square (bake them all again)") ||
              Has(result, "warn  Cell lighting: " + big + " is 8x8, the other cells' 4 square (bake them all again)"))
      << result.log;
  EXPECT_TRUE(Has(result, "warn  Cell lighting: " + (dir / "p01.qslp").string() +
                              " doesn't line up with its cell (bake them all again)"))
      << result.log;
  EXPECT_TRUE(Has(result, "warn  Light probes " + (dir / "p11.qslp").string() + " are truncated")) << result.log;
  EXPECT_TRUE(Has(result, "warn  Cell lighting: can't read " + (dir / "broken.png").string())) << result.log;
  EXPECT_FALSE(Has(result, "not built yet")) << result.log;
  // A warning names the full path of its file, so a path absent from the log means no complaint
  // about it.
  for (const std::string good : {"p00.qslp", "p10.qslp"})
    EXPECT_FALSE(Has(result, (dir / good).string())) << good << " loads without a word\n" << result.log;
  // Three warnings carry this prefix: the size mismatch, the grid out of line and the unreadable
  // picture. The truncated file is reported under "Light probes" and isn't counted.
  size_t cellWarnings = 0;
  for (size_t at = result.log.find("warn  Cell lighting"); at != std::string::npos;
       at = result.log.find("warn  Cell lighting", at + 1))
    ++cellWarnings;
  EXPECT_EQ(cellWarnings, 3u) << "each fault once\n" << result.log;
}

}  // namespace
}  // namespace qs
