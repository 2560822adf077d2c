// World streaming over real files: a main level written by the level builder lists two cell files
// in its `qs_stream`; the engine's own preparation and loading read them, and moving the focus
// point brings the far cell in and sends the first one away.
#include "scene/WorldStreaming.h"

#include <gtest/gtest.h>

#include "app/core/GameContext.h"
#include "render/GlObjects.h"
#include "scene/PreparedGltf.h"
#include "scene/Scene.h"
#include "script/ScriptSystem.h"
#include "support/LevelBuilder.h"
#include "support/LogCapture.h"
#include "support/PlayerRunner.h"

namespace {

using qs::Entity;
using qs::test::LevelBuilder;

// A cell file with one cube named `crate`.
void WriteCell(const std::filesystem::path& path, const std::string& crate) {
  LevelBuilder cell;
  const int cube = cell.AddMesh({qs::test::CubePrimitive()});
  cell.AddNode({.name = crate, .mesh = cube, .translation = glm::vec3(0, 1, 0)});
  ASSERT_TRUE(cell.Write(path));
}

TEST(WorldStreamingLevel, AStreamedLevelLoadsAroundTheStartAndFollowsTheFocus) {
  qs::glObjectsEnabled = false;
  qs::test::LogCapture log;
  qs::test::TempDir dir;
  std::filesystem::create_directories(dir / "world.cells");
  WriteCell(dir / "world.cells/cell_0_0.glb", "Crate 0 0");
  WriteCell(dir / "world.cells/cell_4_0.glb", "Crate 4 0");
  LevelBuilder main;
  const int cube = main.AddMesh({qs::test::CubePrimitive()});
  main.AddNode({.name = "Ground", .mesh = cube});
  // Boxes in Blender's Z-up space: its y runs along the engine's -z.
  main.SetSceneExtras(R"({"qs_stream": {"distance": 150, "cell": 64, "cells": [
      {"file": "world.cells/cell_0_0.glb", "min": [0, 0, 0], "max": [64, 64, 10]},
      {"file": "world.cells/cell_4_0.glb", "min": [256, 0, 0], "max": [320, 64, 10]}]}})");
  ASSERT_TRUE(main.Write(dir / "world.glb"));

  qs::Scene scene;
  ASSERT_TRUE(scene.Load((dir / "world.glb").string()));
  qs::GameContext context;
  context.scene = &scene;
  qs::ScriptSystem scripts;
  scripts.Start(context);

  // The script host places prepared cells once it instantiates them; until then the scene does.
  qs::CellLoader loader = scripts.StreamingCellLoader();
  loader.instantiate = [](qs::Scene& s, std::shared_ptr<const qs::PreparedGltf> cell, const std::string& name) {
    const Entity root = s.CreateEntity(name);
    s.registry.Emplace<qs::StreamCellRoot>(root);
    s.Instantiate(*cell, root);
    return root;
  };
  qs::WorldStreaming streaming(loader);
  streaming.Init(scene, glm::vec3(32, 1.7f, -32));
  EXPECT_TRUE(log.Has("info ", "World streaming: 2 cells, 1 loaded around the start"));
  const Entity first = scene.FindByName("Crate 0 0");
  ASSERT_TRUE(scene.registry.Valid(first));
  EXPECT_EQ(scene.registry.Get<qs::Parent>(first).parent, scene.FindByName("Cell cell_0_0"));
  EXPECT_FALSE(scene.registry.Valid(scene.FindByName("Crate 4 0")));

  // Walk east: the far cell is prepared in the background and placed.
  const std::vector<glm::vec3> east{glm::vec3(150, 1.7f, -32)};
  for (int frame = 0; frame < 500 && streaming.LoadedCount() < 2; ++frame) {
    for (const qs::StreamCell& cell : streaming.Cells())
      if (cell.preparation.valid()) cell.preparation.wait_for(std::chrono::milliseconds(20));
    streaming.Update(scene, east);
  }
  EXPECT_EQ(streaming.LoadedCells(), (std::vector<size_t>{0, 1}));
  const Entity second = scene.FindByName("Crate 4 0");
  ASSERT_TRUE(scene.registry.Valid(second));
  EXPECT_EQ(scene.registry.Get<qs::Parent>(second).parent, scene.FindByName("Cell cell_4_0"));

  // Into the far cell: the first is beyond the unload distance and goes with its objects.
  EXPECT_TRUE(streaming.Update(scene, {glm::vec3(300, 1.7f, -32)}));
  EXPECT_EQ(streaming.LoadedCells(), std::vector<size_t>{1});
  EXPECT_FALSE(scene.registry.Valid(first));
  EXPECT_FALSE(scene.registry.Valid(scene.FindByName("Cell cell_0_0")));
  EXPECT_TRUE(scene.registry.Valid(second));
  scripts.Stop();
}

}  // namespace
