// World streaming against a recording cell loader: the cell table and the start, the load and
// unload distances, the order and number of preparations, cells a focus point stands in, far
// proxies, detached objects, lightmap offsets, failures and the timing lines.
#include "scene/WorldStreaming.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "streaming_fixture.h"
#include "support/LogCapture.h"
#include "support/PlayerRunner.h"

namespace {

using qs::Entity;
using qs::NullEntity;
using qs::WorldStreaming;
using qs::test::StreamedWorld;

const std::string kCell00 = "/world/level.cells/cell_0_0.glb";
// This must equal the path AddGridCell(4, 0) builds, because the recorded paths are compared with
// it as text.
const std::string kCell40 = "/world/level.cells/cell_4_0.glb";

// The height has no effect on streaming distances, which are measured on the ground plane.
glm::vec3 At(float x, float z) { return glm::vec3(x, 1.7f, z); }

TEST(WorldStreaming, StartLoadsTheCellsAroundTheStartAndMovingTheFocusLoadsAndUnloads) {
  qs::test::LogCapture log;
  StreamedWorld world;
  world.AddGridCell(0, 0);  // x 0..64, z -64..0
  world.AddGridCell(4, 0);  // x 256..320
  // From the start at x = 32 this cell is 224 m away, beyond the load distance of 150 m, so only
  // the first cell loads.
  world.streaming.Init(world.scene, At(32, -32));

  EXPECT_TRUE(log.Has("info ", "World streaming: 2 cells, 1 loaded around the start"));
  EXPECT_EQ(world.streaming.LoadedCells(), std::vector<size_t>{0});
  const Entity root = world.streaming.Cells()[0].root;
  EXPECT_EQ(world.Named("Cell cell_0_0"), root);
  EXPECT_TRUE(world.scene.registry.AllOf<qs::StreamCellRoot>(root));
  EXPECT_EQ(world.scene.registry.Get<qs::Parent>(world.Named("Crate")).parent, root);
  EXPECT_EQ(world.streaming.LoadDistance(), 150.0f);
  // The 32 m between the two distances keep a cell from loading and unloading over and over while
  // a focus point moves about near the load limit.
  EXPECT_EQ(world.streaming.UnloadDistance(), 182.0f);
  EXPECT_TRUE(world.files.prepared.empty()) << "the start loads synchronously";

  // Towards the far cell: it is prepared in the background, then placed.
  ASSERT_TRUE(world.UpdateUntil({At(150, -32)}, {0, 1}));
  // At x = 150 the far cell is 106 m away and the first one 86 m, so both belong to the loaded
  // set. The set holds indices into the cell table, not grid numbers.
  EXPECT_EQ(world.files.prepared, std::vector<std::string>{kCell40});
  EXPECT_EQ(world.files.instantiated, std::vector<std::string>{"Cell cell_4_0"});
  const auto added = world.streaming.TakeChangedAreas();
  // One area only: the cell loaded by Init isn't reported as a change.
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].min, glm::vec3(256, 0, -64));
  EXPECT_EQ(added[0].max, glm::vec3(320, 10, 0));

  // Into the far cell: the first one is beyond 182 m now and goes, with everything under it.
  EXPECT_TRUE(world.streaming.Update(world.scene, {At(300, -32)}));
  // The focus is 236 m from the first cell's edge at x = 64. Update returns true because it
  // removed something.
  EXPECT_EQ(world.streaming.LoadedCells(), std::vector<size_t>{1});
  EXPECT_FALSE(world.scene.registry.Valid(root));
  EXPECT_EQ(world.streaming.TakeChangedAreas().size(), 1u);
  // Taking the areas empties the list, so each change is handed out once.
  EXPECT_TRUE(world.streaming.TakeChangedAreas().empty());
  EXPECT_FALSE(world.streaming.Update(world.scene, {At(300, -32)}));

  // And back.
  ASSERT_TRUE(world.UpdateUntil({At(32, -32)}, {0}));
  // A cell that returns goes through prepare and instantiate. Its first load, at the start, used
  // the loader's `load` and left no entry in this list.
  EXPECT_EQ(world.files.instantiated.back(), "Cell cell_0_0");
}

TEST(WorldStreaming, ALoadedCellStaysUntilItIsBeyondTheUnloadDistance) {
  struct Case {
    float away;  // from the listed box's edge
    bool stays;
  };
  // The limit itself still counts as near: 182 stays and 183 goes. At 170 m the cell is already
  // past the load distance, yet being loaded it stays.
  for (const Case c : {Case{170.0f, true}, Case{182.0f, true}, Case{183.0f, false}}) {
    StreamedWorld world;
    world.AddCell("/w/hall.glb", glm::vec2(0, 0), glm::vec2(10, 10));
    world.streaming.Init(world.scene, At(5, 5));
    ASSERT_EQ(world.streaming.LoadedCount(), 1u);
    // The box ends at x = 10, so the focus is placed `away` metres beyond that edge, level with
    // the box in z.
    const bool removed = world.streaming.Update(world.scene, {At(10 + c.away, 5)});
    EXPECT_EQ(removed, !c.stays) << c.away;
    EXPECT_EQ(world.streaming.LoadedCount(), c.stays ? 1u : 0u) << c.away;
  }
}

TEST(WorldStreaming, ACellStaysWhileEitherFocusPointIsNear) {
  StreamedWorld world;
  world.AddCell("/w/hall.glb", glm::vec2(0, 0), glm::vec2(10, 10));
  world.streaming.Init(world.scene, At(5, 5));
  // The nearest focus point decides. The first is 490 m away, but the second is only 90 m from the
  // box edge at z = 10. In the next update the second is 290 m away, so neither holds the cell.
  EXPECT_FALSE(world.streaming.Update(world.scene, {At(500, 5), At(5, 100)}));
  EXPECT_EQ(world.streaming.LoadedCount(), 1u);
  EXPECT_TRUE(world.streaming.Update(world.scene, {At(500, 5), At(5, 300)}));
  EXPECT_EQ(world.streaming.LoadedCount(), 0u);
}

TEST(WorldStreaming, AtMostTwoPreparationsRunAndFinishedCellsComeOnePerFrameNearestFirst) {
  StreamedWorld world;
  world.AddCell("/w/near.glb", glm::vec2(20, 0), glm::vec2(30, 10));
  world.AddCell("/w/far.glb", glm::vec2(60, 0), glm::vec2(70, 10));
  world.AddCell("/w/middle.glb", glm::vec2(40, 0), glm::vec2(50, 10));
  // Held files block in the fake's prepare until they are released, so the test decides when a
  // background preparation finishes.
  world.files.held = {"/w/near.glb", "/w/far.glb", "/w/middle.glb"};
  world.streaming.Init(world.scene, At(-500, 0));
  ASSERT_EQ(world.streaming.LoadedCount(), 0u);
  // From here the cells are 20, 60 and 40 m away in table order, so near and middle must start
  // before far although far is listed second.
  const std::vector<glm::vec3> focus{At(0, 5)};

  EXPECT_FALSE(world.streaming.Update(world.scene, focus));
  EXPECT_EQ(world.streaming.LoadingCount(), 2u);
  EXPECT_TRUE(world.streaming.Cells()[0].preparation.valid());
  EXPECT_TRUE(world.streaming.Cells()[2].preparation.valid());
  EXPECT_FALSE(world.streaming.Cells()[1].preparation.valid());

  // Both finish: one is placed per frame, the nearest first; the third starts once one was taken.
  world.files.Release("/w/near.glb");
  world.files.Release("/w/middle.glb");
  // Returns as soon as the running preparations are done, so the next Update is sure to find both
  // finished and has to choose between them.
  world.WaitForPreparations(std::chrono::seconds(5));
  world.streaming.Update(world.scene, focus);
  EXPECT_EQ(world.files.instantiated, std::vector<std::string>{"Cell near"});
  // Placing near frees one of the two places, and far takes it within the same Update. Middle is
  // finished but keeps its place until it is placed itself, so the count remains 2.
  EXPECT_EQ(world.streaming.LoadingCount(), 2u) << "middle waits, far has started";
  EXPECT_TRUE(world.streaming.Cells()[1].preparation.valid());
  world.streaming.Update(world.scene, focus);
  EXPECT_EQ(world.files.instantiated, (std::vector<std::string>{"Cell near", "Cell middle"}));

  world.files.Release("/w/far.glb");
  ASSERT_TRUE(world.UpdateUntil(focus, {0, 1, 2}));
  EXPECT_EQ(world.files.instantiated.back(), "Cell far");
  EXPECT_EQ(world.streaming.LoadingCount(), 0u);
}

TEST(WorldStreaming, CellsAFocusPointStandsInArePreparedAndPlacedInTheSameFrame) {
  StreamedWorld world;
  world.AddCell("/w/a.glb", glm::vec2(0, 0), glm::vec2(10, 10));
  world.AddCell("/w/b.glb", glm::vec2(100, 0), glm::vec2(110, 10));
  world.streaming.Init(world.scene, At(-500, 0));

  // Two players teleported into two cells: both come at once, read on this thread.
  world.streaming.Update(world.scene, {At(5, 5), At(105, 5)});
  // The limit of one placement per frame doesn't apply to cells that contain a focus point, as a
  // player there would have nothing to stand on for a frame.
  EXPECT_EQ(world.streaming.LoadedCells(), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(world.streaming.LoadingCount(), 0u);
  EXPECT_EQ(world.files.prepared.size(), 2u);
}

TEST(WorldStreaming, AFocusPointInsideACellWaitsForItsRunningPreparation) {
  StreamedWorld world;
  world.AddCell("/w/a.glb", glm::vec2(0, 0), glm::vec2(10, 10));
  world.files.held = {"/w/a.glb"};
  world.streaming.Init(world.scene, At(-500, 0));
  // 50 m from the box is near enough to start the preparation but outside the cell, so this Update
  // returns without waiting.
  world.streaming.Update(world.scene, {At(-50, 5)});
  ASSERT_EQ(world.streaming.LoadingCount(), 1u);

  // The release has to come from another thread, because the Update below blocks this one until
  // the preparation is done.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    world.files.Release("/w/a.glb");
  });
  world.streaming.Update(world.scene, {At(5, 5)});
  // Joined before any check, since destroying a std::thread that is still joinable ends the
  // program.
  release.join();
  EXPECT_EQ(world.streaming.LoadedCells(), std::vector<size_t>{0});
  // One preparation in total: Update waited for the running one and didn't read the file a second
  // time.
  EXPECT_EQ(world.files.prepared.size(), 1u);
}

TEST(WorldStreaming, APreparationFinishedOutOfRangeIsDroppedAndMadeAgainWhenBack) {
  StreamedWorld world;
  world.AddCell("/w/a.glb", glm::vec2(0, 0), glm::vec2(10, 10));
  world.files.held = {"/w/a.glb"};
  world.streaming.Init(world.scene, At(-500, 0));
  world.streaming.Update(world.scene, {At(-100, 5)});
  ASSERT_EQ(world.streaming.LoadingCount(), 1u);

  // Still running when the focus leaves: left running; finished: taken and dropped.
  world.streaming.Update(world.scene, {At(-400, 5)});
  // A running preparation isn't cancelled when its cell goes out of range. It goes on counting as
  // loading until an Update finds it finished.
  EXPECT_EQ(world.streaming.LoadingCount(), 1u);
  world.files.Release("/w/a.glb");
  world.WaitForPreparations(std::chrono::seconds(5));
  world.streaming.Update(world.scene, {At(-400, 5)});
  EXPECT_EQ(world.streaming.LoadingCount(), 0u);
  EXPECT_TRUE(world.files.instantiated.empty());

  ASSERT_TRUE(world.UpdateUntil({At(-100, 5)}, {0}));
  // The dropped result isn't kept anywhere, so coming back costs a second preparation.
  EXPECT_EQ(world.files.prepared.size(), 2u);
}

TEST(WorldStreaming, GridBoxesFollowTheCellFileNames) {
  StreamedWorld world;
  world.scene.settings.cell_size = 64.0f;
  // The listed boxes are smaller than the grid squares on purpose, so that the checks can tell a
  // box derived from the file name from one copied from the table.
  world.AddCell("/w/level.cells/cell_0_0.glb", glm::vec2(5, -60), glm::vec2(50, -3));
  world.AddCell("/w/level.cells/cell_3_-2.gltf", glm::vec2(200, 70), glm::vec2(250, 120));
  world.AddCell("/w/level.cells/harbour.glb", glm::vec2(-30, -40), glm::vec2(-10, -20));
  world.streaming.Init(world.scene, At(-5000, 0));

  const auto& cells = world.streaming.Cells();
  EXPECT_EQ(cells[0].grid_box.min, glm::vec3(0, 0, -64));
  EXPECT_EQ(cells[0].grid_box.max, glm::vec3(64, 10, 0));
  // For cell_X_Y the square covers x from X * 64 to (X + 1) * 64 and z from -(Y + 1) * 64 to -Y *
  // 64. With 3 and -2 that is x 192 to 256 and z 64 to 128. The height range comes from the listed
  // box.
  EXPECT_EQ(cells[1].grid_box.min, glm::vec3(192, 0, 64));
  EXPECT_EQ(cells[1].grid_box.max, glm::vec3(256, 10, 128));
  // "harbour" holds no grid numbers, so its listed box serves as the grid box.
  EXPECT_EQ(cells[2].grid_box.min, cells[2].listed_box.min);
  EXPECT_EQ(cells[2].grid_box.max, cells[2].listed_box.max);
  EXPECT_EQ(WorldStreaming::CellName("/w/level.cells/cell_3_-2.gltf"), "Cell cell_3_-2");

  glm::vec3 lo, hi;
  ASSERT_TRUE(world.streaming.Bounds(lo, hi));
  // The bounds join the grid boxes, not the listed ones: x = -30 comes from harbour, z = -64 from
  // the square of cell_0_0, and the upper corner from cell_3_-2.
  EXPECT_EQ(lo, glm::vec3(-30, 0, -64));
  EXPECT_EQ(hi, glm::vec3(256, 10, 128));
  // A loader without functions is enough here, as a streaming object that was never given cells
  // doesn't call it. Bounds then returns false.
  WorldStreaming empty{qs::CellLoader{}};
  EXPECT_FALSE(empty.Bounds(lo, hi));
}

TEST(WorldStreaming, AreasCountAsLoadedWhereALoadedCellsGridBoxOverlapsThemOnTheGround) {
  StreamedWorld world;
  world.AddGridCell(0, 0);  // grid x 0..64, z -64..0
  // This square covers x 320 to 384 and z -384 to -320, too far from the start to load.
  world.AddGridCell(5, 5);
  world.streaming.Init(world.scene, At(32, -32));
  ASSERT_EQ(world.streaming.LoadedCells(), std::vector<size_t>{0});

  // The overlap is x 60 to 64 and z -10 to 0. Part of the area lies outside the cell, so any
  // overlap is enough.
  EXPECT_TRUE(world.streaming.IsAreaLoaded(glm::vec3(60, -1000, -10), glm::vec3(70, 1000, 10)));
  EXPECT_TRUE(world.streaming.IsAreaLoaded(glm::vec3(10, 500, -20), glm::vec3(20, 600, -10)));  // y ignored
  // The area begins exactly where the cell ends, at x = 64. The comparison is strict, so a shared
  // edge isn't an overlap.
  EXPECT_FALSE(world.streaming.IsAreaLoaded(glm::vec3(64, 0, -10), glm::vec3(70, 1, -5)));  // touching only
  EXPECT_FALSE(world.streaming.IsAreaLoaded(glm::vec3(330, 0, -380), glm::vec3(340, 1, -370)));  // cell 5_5 absent
}

TEST(WorldStreaming, AFarProxyIsShownExactlyWhileItsCellIsAbsent) {
  StreamedWorld world;
  world.AddCell("/w/cells/cell_0_0.glb", glm::vec2(0, -64), glm::vec2(64, 0));
  world.AddCell("/w/cells/cell_9_0.glb", glm::vec2(576, -64), glm::vec2(640, 0));
  const Entity proxy = world.scene.CreateEntity("Hills far");
  // The proxy names its cell by the file name without folder and extension.
  world.scene.registry.Emplace<qs::StreamFar>(proxy, qs::StreamFar{"cell_0_0"});
  world.scene.registry.Emplace<qs::MeshRenderer>(proxy);
  const Entity child = world.scene.CreateEntity("Hills far detail");
  world.scene.registry.Emplace<qs::Parent>(child, proxy);
  world.scene.registry.Emplace<qs::MeshRenderer>(child);
  const Entity wrongCase = world.scene.CreateEntity("Other far");
  // The match is case-sensitive, so this one is tied to no cell and cell_9_0 has no proxy.
  world.scene.registry.Emplace<qs::StreamFar>(wrongCase, qs::StreamFar{"CELL_9_0"});
  world.scene.registry.Emplace<qs::MeshRenderer>(wrongCase);

  world.streaming.Init(world.scene, At(32, -32));
  auto visible = [&](Entity e) { return world.scene.registry.Get<qs::MeshRenderer>(e).visible; };
  EXPECT_EQ(world.streaming.Cells()[0].far_proxy, proxy);
  EXPECT_EQ(world.streaming.Cells()[1].far_proxy, NullEntity);
  EXPECT_FALSE(visible(proxy));
  EXPECT_TRUE(visible(child)) << "only the proxy's own renderer is switched";
  // Cell_9_0 is absent too, but without a proxy it adds nothing to the count.
  EXPECT_EQ(world.streaming.FarCount(), 0u);

  // At x = 1000 the first cell is 936 m away and is removed, while cell_9_0 is 360 m away and
  // stays absent.
  ASSERT_TRUE(world.streaming.Update(world.scene, {At(1000, -32)}));
  EXPECT_TRUE(visible(proxy));
  EXPECT_EQ(world.streaming.FarCount(), 1u);
  ASSERT_TRUE(world.UpdateUntil({At(32, -32)}, {0}));
  EXPECT_FALSE(visible(proxy));
}

TEST(WorldStreaming, ObjectsDetachedFromACellGoWithIt) {
  StreamedWorld world;
  world.AddCell("/w/hall.glb", glm::vec2(0, 0), glm::vec2(10, 10));
  world.streaming.Init(world.scene, At(5, 5));
  const Entity crate = world.Named("Crate");
  // Once detached, the crate can't be reached from the cell root through Parent links, which is
  // all the loader's destroy follows. Only the CellMember record left by Unparent still ties it to
  // the cell.
  world.scene.Unparent(crate);
  ASSERT_FALSE(world.scene.registry.AllOf<qs::Parent>(crate));
  ASSERT_TRUE(world.scene.registry.AllOf<qs::CellMember>(crate));
  const Entity bystander = world.scene.CreateEntity("Bystander");

  ASSERT_TRUE(world.streaming.Update(world.scene, {At(500, 5)}));
  EXPECT_FALSE(world.scene.registry.Valid(crate));
  EXPECT_TRUE(world.scene.registry.Valid(bystander));
}

TEST(WorldStreaming, CellsWithALightmapAreInstantiatedWithTheirLightmapOffset) {
  StreamedWorld world;
  world.scene.settings.grid_min_x = -1;
  world.scene.settings.grid_min_y = -4;
  world.AddCell("/w/lit.glb", glm::vec2(0, 0), glm::vec2(10, 10));
  world.scene.settings.cells.back().grid_x = 3;
  world.scene.settings.cells.back().grid_y = -2;
  world.scene.settings.cells.back().lightmap = "/w/lit_lightmap.png";
  world.AddCell("/w/plain.glb", glm::vec2(400, 0), glm::vec2(410, 10));
  // The same grid_x as the lit cell but no lightmap: its offset must stay zero, so the lightmap is
  // what decides and not the grid position.
  world.scene.settings.cells.back().grid_x = 3;

  world.streaming.Init(world.scene, At(5, 5));  // "lit" loads at the start
  // The second focus point keeps the lit cell loaded while the first brings in the plain one.
  ASSERT_TRUE(world.UpdateUntil({At(405, 5), At(5, 5)}, {0, 1}));
  // The fake records the offset both in `load` and in `instantiate`, so entry 0 is the lit cell's
  // load at the start and entry 1 the plain cell's placement.
  ASSERT_EQ(world.files.offsets.size(), 2u);
  EXPECT_EQ(world.files.offsets[0], glm::vec2(10, 4));
  EXPECT_EQ(world.files.offsets[1], glm::vec2(0, 0));
  // The offset is scene-wide state that is set only around the loader's call. If it weren't put
  // back, entities created later would pick up the lit cell's offset.
  EXPECT_EQ(world.scene.lightmap_offset, glm::vec2(0, 0));

  ASSERT_TRUE(world.streaming.Update(world.scene, {At(405, 5)}));  // away from lit
  ASSERT_TRUE(world.UpdateUntil({At(5, 5)}, {0}));
  // This time the cell came through `instantiate`, and it must get the same offset as it did
  // through `load` at the start.
  EXPECT_EQ(world.files.offsets.back(), glm::vec2(10, 4));
  EXPECT_EQ(world.scene.lightmap_offset, glm::vec2(0, 0));
}

TEST(WorldStreaming, ACellThatFailsIsWarnedOnceAndTriedAgainWhenItsFileChangesOrTheLevelStarts) {
  qs::test::LogCapture log;
  qs::test::TempDir dir;
  const std::string path = (dir / "cell_0_0.gltf").string();
  // The file has to exist on disk because a retry depends on its write time. Whether the fake can
  // read it is decided by `readable` alone.
  qs::test::WriteText(path, "no cell at all");
  StreamedWorld world;
  world.AddCell(path, glm::vec2(0, 0), glm::vec2(10, 10), false);
  world.AddCell("/w/missing.glb", glm::vec2(30, 0), glm::vec2(40, 10), false);
  const std::string warning = "World streaming: could not load " + path + ": not one of the readable files";
  const std::string missing = "World streaming: could not load /w/missing.glb: not one of the readable files";
  world.streaming.Init(world.scene, At(5, 5));
  EXPECT_TRUE(log.Has("warn ", warning));
  EXPECT_TRUE(log.Has("warn ", missing));
  EXPECT_TRUE(log.Has("info ", "World streaming: 2 cells, 0 loaded around the start"));
  EXPECT_EQ(world.Named("Cell cell_0_0"), NullEntity) << "its root is destroyed again";
  // The root is made before the load is tried, so a failure has to remove it or each failed cell
  // would leave an empty entity behind.
  EXPECT_EQ(world.scene.registry.Alive(), 0u);

  // Standing in the one, near the other, frame after frame: neither file is read again.
  for (int frame = 0; frame < 300; ++frame) {
    world.WaitForPreparations(std::chrono::milliseconds(1));
    world.streaming.Update(world.scene, {At(5, 5)});
  }
  EXPECT_EQ(log.Count(warning), 1);
  EXPECT_EQ(log.Count(missing), 1);
  // A failed cell isn't even prepared again while its file is unchanged, though one contains the
  // focus and the other is only 25 m away.
  EXPECT_TRUE(world.files.prepared.empty());
  EXPECT_EQ(world.streaming.LoadingCount(), 0u);

  // Saved again, now a cell: it comes in, in the same frame (the focus stands in it).
  world.files.readable.insert(path);
  // The time is moved by two whole seconds so that it differs even on a file system with coarse
  // time stamps.
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(2));
  world.streaming.Update(world.scene, {At(5, 5)});
  EXPECT_EQ(world.streaming.LoadedCells(), std::vector<size_t>{0});
  // Only the changed file is read again; the missing one stays marked as failed.
  EXPECT_EQ(world.files.prepared, std::vector<std::string>{path});

  // The level starts again: the missing one is tried once more, and warned about once more.
  world.files.loaded.clear();
  // Init forgets earlier failures and loads around the start anew. The missing cell is within 150
  // m, so it is tried again.
  world.streaming.Init(world.scene, At(5, 5));
  EXPECT_EQ(world.files.loaded, (std::vector<std::string>{path, "/w/missing.glb"}));
  EXPECT_EQ(log.Count(missing), 2);
}

TEST(WorldStreaming, APlacementThatMakesNothingStillUsesTheFramesAddition) {
  StreamedWorld world;
  world.AddCell("/w/a.glb", glm::vec2(20, 0), glm::vec2(30, 10));
  world.AddCell("/w/b.glb", glm::vec2(40, 0), glm::vec2(50, 10));
  world.streaming.Init(world.scene, At(-500, 0));
  world.files.instantiateMakesNothing = true;
  const std::vector<glm::vec3> focus{At(0, 5)};
  world.streaming.Update(world.scene, focus);  // both start
  world.WaitForPreparations(std::chrono::seconds(5));

  world.streaming.Update(world.scene, focus);
  // The area is reported even though nothing was placed, and the attempt counts as this frame's
  // one addition.
  EXPECT_EQ(world.streaming.TakeChangedAreas().size(), 1u);
  EXPECT_EQ(world.streaming.LoadedCount(), 0u);
  EXPECT_EQ(world.streaming.LoadingCount(), 1u) << "b waits for the next frame";

  world.files.instantiateMakesNothing = false;
  ASSERT_TRUE(world.UpdateUntil(focus, {0, 1}));
  // The three are a, b and a again. An empty placement isn't remembered as a failure, so the cell
  // is simply prepared once more.
  EXPECT_EQ(world.files.prepared.size(), 3u) << "a was prepared again";
}

TEST(WorldStreaming, NothingHappensWithoutFocusPointsOrCells) {
  qs::test::LogCapture log;
  StreamedWorld world;
  world.streaming.Init(world.scene, At(0, 0));
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_FALSE(world.streaming.Update(world.scene, {At(0, 0)}));

  world.AddCell("/w/hall.glb", glm::vec2(0, 0), glm::vec2(10, 10));
  world.AddCell("/w/yard.glb", glm::vec2(50, 0), glm::vec2(60, 10));
  world.streaming.Init(world.scene, At(5, 5));
  // Without focus points the distance is a huge value, larger than any load or unload distance in
  // use here.
  EXPECT_EQ(WorldStreaming::DistanceTo(world.streaming.Cells()[0], {}), 1e30f);
  EXPECT_EQ(WorldStreaming::DistanceTo(world.streaming.Cells()[1], {At(53, 5), At(5, 5)}), 0.0f);
  // The point is 3 m beyond the box in x and 4 m in z, which gives 5. Its height of -40 adds
  // nothing.
  EXPECT_FLOAT_EQ(WorldStreaming::DistanceTo(world.streaming.Cells()[1], {glm::vec3(63, -40, 14)}), 5.0f);
  const size_t alive = world.scene.registry.Alive();
  // An empty focus list leaves everything as it is. By distance alone the loaded hall would count
  // as out of range and be removed.
  EXPECT_FALSE(world.streaming.Update(world.scene, {}));
  EXPECT_EQ(world.scene.registry.Alive(), alive);
  EXPECT_EQ(world.streaming.LoadingCount(), 0u);
  EXPECT_TRUE(world.files.prepared.empty());
}

TEST(WorldStreaming, OnlyStepsOverEightMillisecondsAreLogged) {
  qs::test::LogCapture log;
  using std::chrono::milliseconds;
  // Elapsed time is imitated by a start time in the past, so the test doesn't have to sleep.
  WorldStreaming::LogTiming("added", "/w/cells/cell_3_-2.glb", WorldStreaming::Clock::now() - milliseconds(5));
  EXPECT_TRUE(log.Lines().empty());
  WorldStreaming::LogTiming("removed", "/w/cells/cell_3_-2.glb", WorldStreaming::Clock::now() - milliseconds(9));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].level, "info ");
  float ms = 0.0f;
  // A result of 1 means the text matched up to the number, including the cell name without its
  // folder and extension.
  EXPECT_EQ(std::sscanf(log.Lines()[0].text.c_str(), "World streaming: Cell cell_3_-2 removed in %f ms", &ms), 1)
      << log.Lines()[0].text;
  EXPECT_GE(ms, 9.0f);
  // The upper bound catches a wrong unit: the same step given in microseconds would read about
  // 9000.
  EXPECT_LT(ms, 100.0f);
}

}  // namespace
