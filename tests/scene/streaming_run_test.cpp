// World streaming in the real player: a streamed level whose second cell file is broken plays for
// 10 s of game time beside that cell, and the broken cell is reported once, with why.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>

#include <string>

namespace qs {
namespace {

int Count(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST(StreamingRun, ABrokenCellIsReportedOnceWithItsReasonWhileTheGamePlaysBesideIt) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir dir;
  test::LevelBuilder cell;
  cell.AddNode({.name = "Crate 0 0", .mesh = cell.AddMesh({test::CubePrimitive()}), .translation = {32, 1, -32}});
  ASSERT_TRUE(cell.Write(dir / "world.cells" / "cell_0_0.glb"));
  test::WriteText(dir / "world.cells" / "cell_1_0.gltf", "{\"asset\": {\"version\": \"2.0\"}, \"nodes\": [ cut off");

  test::LevelBuilder main;
  main.AddNode({.name = "Ground", .mesh = main.AddMesh({test::CubePrimitive(0.5f)}), .scale = {200, 0.1f, 200}});
  // Boxes in Blender's Z-up space; the player starts in the first cell, 32 m from the broken one.
  main.SetSceneExtras(R"js({"qs_stream": {"distance": 150, "cell": 64, "cells": [
      {"file": "world.cells/cell_0_0.glb", "min": [0, 0, 0], "max": [64, 64, 10]},
      {"file": "world.cells/cell_1_0.gltf", "min": [64, 0, 0], "max": [128, 64, 10]}]},
      "qs_scene_script": "after(10, function() print('ten ' .. 'seconds') quit() end)"})js");
  main.AddNode({.name = "Start", .translation = {32, 1, -32}, .extras = R"({"qs_player_start": true})"});
  ASSERT_TRUE(main.Write(dir / "world.glb"));

  test::PlayerRunOptions options;
  options.args = {"--opengl", "--size", "160", "90", "world.glb"};
  options.env = {{"QS_AUDIO_NULL", "1"}};
  options.workingDir = dir.path();
  options.timeLimitSeconds = 120;
  const test::PlayerRun run = test::RunPlayer(options);
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  ASSERT_NE(run.standardError.find("lua: ten seconds"), std::string::npos) << run.standardError;
  EXPECT_NE(run.log.find("World streaming: 2 cells, 1 loaded around the start"), std::string::npos) << run.log;
  // The cell's path as the level names it, beside the level the player was given.
  const std::string warning = "warn  World streaming: could not load world.cells/cell_1_0.gltf: ";
  EXPECT_EQ(Count(run.log, warning), 1) << run.log;
  const size_t at = run.log.find(warning);
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(run.log[at + warning.size()], '\n') << "the parser's reason follows";
}

}  // namespace
}  // namespace qs
