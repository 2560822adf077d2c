// Building the navigation mesh from procedural boxes: what counts as walkable geometry, moving
// obstacles and their states, the tile grid's limits, layers, rebuilds and the support objects.
#include "nav/nav_fixture.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <regex>

namespace qs::test {
namespace {

// Builds small procedural scenes and checks the resulting mesh in two ways: through the counters,
// edges and polygon flags of the navigation object, and through the text it logs. LogText ends
// every captured line with a newline, so a pattern can require that a line stops where expected,
// and TrianglesInLog picks one number out of that text. A LogCapture has to exist before the build
// whose output it checks. Levels are local to a test or case, so no mesh is shared. The last tests
// exercise the allocator, the compressor and the bounding box without a level.
std::string LogText(const LogCapture& log) {
  std::string text;
  for (const LogCapture::Line& line : log.Lines()) text += line.text + "\n";
  return text;
}

// Returns the first triangle count logged, or -1 when no line has one, which no expected count can
// equal. The text needs a named variable because the match holds iterators into it.
int TrianglesInLog(const LogCapture& log) {
  std::smatch match;
  const std::string text = LogText(log);
  if (!std::regex_search(text, match, std::regex(R"(from (\d+) triangles)"))) return -1;
  return std::stoi(match[1]);
}

TEST(NavigationBuild, FloorWallAndDoorMakeTilesAndOneClosedObstacle) {
  NavLevel level;
  level.AddFloor(40, 40);
  level.AddBox("Wall", glm::vec3(5, 1.5f, 0), glm::vec3(0.25f, 1.5f, 4));
  level.AddBox("Door", glm::vec3(-5, 1.0f, 0), glm::vec3(1.0f, 1.0f, 0.1f), 2);
  LogCapture log;
  ASSERT_TRUE(level.Build());
  EXPECT_TRUE(level.navigation.IsReady());
  // The 24 triangles are the floor's 12 and the wall's 12; the door adds none and appears as the
  // one moving obstacle. 25 tiles is a 5 x 5 grid. The closing newline also rules out the
  // streaming suffix.
  EXPECT_TRUE(std::regex_search(LogText(log), std::regex(R"(Navmesh: [1-9]\d* polygons in 25 tiles \([1-9]\d* layers\) from 24 triangles in \d+ ms, 0 agents, 1 moving obstacles\n)")))
      << LogText(log);
  EXPECT_TRUE(std::regex_search(LogText(log), std::regex(R"(  nav obstacle 'Door': [1-9]\d* polygons, closed)"))) << LogText(log);
  EXPECT_EQ(level.navigation.ObstacleCount(), 1u);
  EXPECT_EQ(level.navigation.ClosedObstacleCount(), 1u);
  ASSERT_FALSE(level.navigation.edges.empty());
  // Some edges belong to the door's closed polygons, most to open ground.
  int closedEdges = 0;
  for (const NavEdge& edge : level.navigation.edges) closedEdges += level.navigation.IsPolyClosed(edge.poly) ? 1 : 0;
  EXPECT_GT(closedEdges, 0);
  // A closed door must not flag the whole floor, so the closed edges have to stay a minority.
  EXPECT_LT(closedEdges, static_cast<int>(level.navigation.edges.size()) / 2);
  EXPECT_NEAR(level.navigation.edges.front().from.y, 0.05f, 0.25f) << "edges sit just above the floor";
}

TEST(NavigationBuild, DoorsOpenBySlidingRisingAndSinking) {
  // The door spans X -1 to 1 and Y 0 to 2. Covering part of the doorway isn't enough to close it:
  // after a 1.5 m slide 0.5 m still overlaps, yet it counts as open. Raised by 1.85 its underside
  // is at 1.85, and sunk by 1.55 its top is at 0.45; both are open, while 1.0 either way stays
  // closed.
  struct Case {
    const char* what;
    glm::vec3 offset;
    bool closed;
  } cases[] = {
      {"stays", {0, 0, 0}, true},           {"slides a little", {0.5f, 0, 0}, true},
      {"slides away", {1.5f, 0, 0}, false}, {"rises a little", {0, 1.0f, 0}, true},
      {"rises above", {0, 1.85f, 0}, false}, {"sinks a little", {0, -1.0f, 0}, true},
      {"sinks below", {0, -1.55f, 0}, false},
  };
  for (const Case& c : cases) {
    NavLevel level;
    level.AddFloor(20, 20);
    const glm::vec3 start(0, 1.0f, 0);  // a 2 x 2 x 0.2 m door standing on the floor
    const Entity door = level.AddBox("Door", start, glm::vec3(1.0f, 1.0f, 0.1f), 2);
    ASSERT_TRUE(level.Build()) << c.what;
    ASSERT_EQ(level.navigation.ClosedObstacleCount(), 1u) << c.what;
    level.MoveTo(door, start + c.offset);
    // The mesh is built with the door shut, and one Update after the move has to change the state
    // without another Build call. No physics world is needed for this.
    level.navigation.Update(level.scene, nullptr, 1.0f / 60.0f);
    EXPECT_EQ(level.navigation.ClosedObstacleCount(), c.closed ? 1u : 0u) << c.what;
    bool anyClosed = false;
    for (const NavEdge& edge : level.navigation.edges) anyClosed |= level.navigation.IsPolyClosed(edge.poly);
    EXPECT_EQ(anyClosed, c.closed) << c.what << ": the polygons' flags follow the state";
  }
}

TEST(NavigationBuild, BodiesThatCanMoveBecomeObstaclesNotGround) {
  // Floor and block have 12 triangles each: 24 means the block became ground, 12 that only the
  // floor did. The obstacle count then tells a block that moves from one that is left out
  // altogether.
  struct Case {
    const char* what;
    std::function<void(NavLevel&, Entity)> mark;
    int triangles;
    size_t obstacles;
  } cases[] = {
      {"plain static block", [](NavLevel&, Entity) {}, 24, 0},
      {"with a script", [](NavLevel& l, Entity e) { l.scene.registry.Emplace<Script>(e, Script{"s", ""}); }, 12, 1},
      {"under an animated ancestor",
       [](NavLevel& l, Entity e) {
         // The clip targets the parent, not the block, so the block only counts as moving if its
         // ancestors are checked too.
         const Entity parent = l.scene.CreateEntity("Lift");
         l.scene.registry.Emplace<Parent>(e, Parent{parent});
         AnimationClip clip;
         clip.channels.push_back(AnimationChannel{.target = parent});
         l.scene.clips.push_back(clip);
       },
       12, 1},
      {"nav-ignored", [](NavLevel& l, Entity e) { l.scene.registry.Get<PhysicsBody>(e).nav_ignore = true; }, 12, 0},
      {"nav-ignored kinematic", [](NavLevel& l, Entity e) {
         // Ignoring keeps the block out of the walkable triangles, but a kinematic body still
         // becomes an obstacle, unlike the ignored static block in the row above.
         l.scene.registry.Get<PhysicsBody>(e).nav_ignore = true;
         l.scene.registry.Get<PhysicsBody>(e).kind = 2;
       }, 12, 1},
      {"a template", [](NavLevel& l, Entity e) { l.scene.registry.Emplace<Template>(e); }, 12, 0},
  };
  for (const Case& c : cases) {
    NavLevel level;
    level.AddFloor(20, 20);
    const Entity block = level.AddBox("Block", glm::vec3(2, 1, 2), glm::vec3(1, 1, 1));
    // The marking has to come before Build, which sorts the entities into ground and obstacles.
    c.mark(level, block);
    LogCapture log;
    ASSERT_TRUE(level.Build()) << c.what;
    EXPECT_EQ(TrianglesInLog(log), c.triangles) << c.what;
    EXPECT_EQ(level.navigation.ObstacleCount(), c.obstacles) << c.what;
  }
}

TEST(NavigationBuild, ObstacleAreasRepeatAfterSixtyTwoAndBareOnesAreDropped) {
  NavLevel level;
  level.AddFloor(20, 20);
  // The posts stand 2 m apart in nine columns and seven rows; the last one, i = 62, is at X 7, Z
  // 3.
  for (int i = 0; i < 63; ++i) level.AddBox("Post" + std::to_string(i), glm::vec3(-9 + (i % 9) * 2, 0.5f, -9 + (i / 9) * 2), glm::vec3(0.2f), 2);
  level.scene.UpdateWorldTransforms();
  std::vector<NavObstacle> obstacles;
  CollectMovingObstacles(level.scene, MovesRule(level.scene), obstacles);
  ASSERT_EQ(obstacles.size(), 63u);
  // The areas follow index % 62 + 1: index 61 gives 62 and index 62 wraps to 1. Recast itself uses
  // 0 for unwalkable and 63 for default walkable ground, which leaves 1 to 62.
  EXPECT_EQ(obstacles[0].area, 1);
  EXPECT_EQ(obstacles[61].area, 62);
  EXPECT_EQ(obstacles[62].area, 1);

  // A platform floating far above the floor covers no polygon: dropped, and not logged.
  NavLevel floating;
  floating.AddFloor(20, 20);
  floating.AddBox("Cloud", glm::vec3(0, 10, 0), glm::vec3(1), 2);
  LogCapture log;
  ASSERT_TRUE(floating.Build());
  EXPECT_EQ(floating.navigation.ObstacleCount(), 0u);
  EXPECT_FALSE(log.Contains("nav obstacle"));
  EXPECT_TRUE(log.Contains("0 moving obstacles"));
}

TEST(NavigationBuild, TheTileGridHasItsLimits) {
  // Limits the costly tile building to the corner of lowest X and Z, while the grid is still sized
  // for the whole floor. On the 614 m floor that corner is at X -307 and the next column starts
  // near -297, so it is refused.
  auto onlyFirstTile = [](glm::vec3 lo, glm::vec3) { return lo.x < -300.0f && lo.z < -150.0f; };
  {  // 64 x 32 = 2,048 tiles fit in 14 bits
    NavLevel level;
    // The sizes expected in this test fit a tile side of about 9.6 m: 614 / 9.6 = 63.96 and 306 /
    // 9.6 = 31.9 round up to 64 and 32. With eight layers a tile, 2,048 tiles take 16,384 slots,
    // exactly 1 << 14.
    level.AddFloor(614.0f, 306.0f);
    level.scene.UpdateWorldTransforms();
    LogCapture log;
    EXPECT_TRUE(level.navigation.Build(level.scene, std::nullopt, onlyFirstTile)) << LogText(log);
    EXPECT_TRUE(log.Contains("in 2048 tiles")) << LogText(log);
  }
  {  // 65 x 32 don't
    NavLevel level;
    // 622 / 9.6 = 64.8 gives a 65th column, and 2,080 tiles of eight layers would need 16,640
    // slots.
    level.AddFloor(622.0f, 306.0f);
    level.scene.UpdateWorldTransforms();
    LogCapture log;
    EXPECT_FALSE(level.navigation.Build(level.scene, std::nullopt, onlyFirstTile));
    EXPECT_TRUE(log.Contains("Level too large for the navmesh (65 x 32 tiles); navigation disabled")) << LogText(log);
    EXPECT_FALSE(level.navigation.IsReady());
  }
  {  // while streaming the grid is capped at 14 bits and built cell by cell
    NavLevel level;
    level.AddFloor(622.0f, 306.0f);
    level.scene.UpdateWorldTransforms();
    // Passing bounds selects streaming. The same 65 x 32 grid that was refused above is now
    // accepted, with the slot count held at 16,384.
    Aabb bounds;
    bounds.Extend(glm::vec3(-311, -1, -153));
    bounds.Extend(glm::vec3(311, 1, 153));
    LogCapture log;
    ASSERT_TRUE(level.navigation.Build(level.scene, bounds, onlyFirstTile)) << LogText(log);
    EXPECT_TRUE(log.Contains(" (streaming: rebuilt cell by cell)"));
    EXPECT_EQ(level.State().navMesh->getParams()->maxTiles, 1 << 14);
  }
  {  // 500 x 500 m: 53 x 53 tiles
    NavLevel level;
    // 500 / 9.6 = 52.1 rounds up to 53 each way, or 2,809 tiles.
    level.AddFloor(500.0f, 500.0f);
    LogCapture log;
    EXPECT_FALSE(level.Build());
    EXPECT_TRUE(log.Contains("Level too large for the navmesh (53 x 53 tiles); navigation disabled"));
  }
}

TEST(NavigationBuild, NoWalkableGroundGivesNoMesh) {
  NavLevel level;
  const Entity wall = level.scene.CreateEntity("Pane");
  level.scene.registry.Emplace<PhysicsBody>(wall, PhysicsBody{});
  // The triangle lies in the XY plane with its normal along Z, so it is static geometry too steep
  // to walk on.
  std::vector<Vertex> vertices(3);
  vertices[0].position = {0, 0, 0};
  vertices[1].position = {1, 0, 0};
  vertices[2].position = {0, 1, 0};
  MeshRenderer renderer;
  renderer.primitives.push_back({std::make_shared<Mesh>(vertices, std::vector<uint32_t>{0, 1, 2}), nullptr});
  level.scene.registry.Emplace<MeshRenderer>(wall, renderer);
  LogCapture log;
  EXPECT_FALSE(level.Build());
  EXPECT_TRUE(log.Contains("Navmesh is empty (no walkable static geometry)"));
  EXPECT_FALSE(level.navigation.IsReady());

  NavLevel empty;  // nothing at all: false without a word
  LogCapture quiet;
  EXPECT_FALSE(empty.Build());
  EXPECT_FALSE(quiet.Contains("Navmesh"));
  // With no mesh built, a rebuild reports 0 layers and any polygon reference reads as not closed.
  EXPECT_EQ(empty.navigation.RebuildArea(empty.scene, glm::vec3(-10), glm::vec3(10), {}), 0);
  EXPECT_FALSE(empty.navigation.IsPolyClosed(1));
}

TEST(NavigationBuild, MirroredMeshesStillFaceUp) {
  NavLevel level;
  // A negative X scale mirrors the box and reverses the winding of its triangles. Unless the
  // collector turns them back, the top would face down and give no walkable ground.
  level.AddBox("Mirrored", glm::vec3(0, -0.25f, 0), glm::vec3(5, 0.25f, 5), 0, glm::vec3(-1, 1, 1));
  level.scene.UpdateWorldTransforms();
  std::vector<float> v;
  std::vector<int> t;
  // The predicate says that nothing moves, so the whole box is collected: 12 triangles, 36
  // indices.
  CollectStaticGeometry(level.scene, [](Entity) { return false; }, v, t);
  ASSERT_EQ(t.size(), 36u);
  int upward = 0;
  for (size_t i = 0; i < t.size(); i += 3) {
    const glm::vec3 a(v[t[i] * 3], v[t[i] * 3 + 1], v[t[i] * 3 + 2]);
    const glm::vec3 b(v[t[i + 1] * 3], v[t[i + 1] * 3 + 1], v[t[i + 1] * 3 + 2]);
    const glm::vec3 c(v[t[i + 2] * 3], v[t[i + 2] * 3 + 1], v[t[i + 2] * 3 + 2]);
    const glm::vec3 n = glm::cross(b - a, c - a);
    // The box's top is at Y 0, so only triangles with all three corners there are counted. An
    // upward one adds 1 and a downward one takes 1 away, so a single flipped triangle gives 0
    // instead of 2.
    if (a.y > 0.0f - 1e-4f && b.y > -1e-4f && c.y > -1e-4f) upward += n.y > 0.0f ? 1 : -1;
  }
  EXPECT_EQ(upward, 2) << "both top triangles face up";
  ASSERT_TRUE(level.navigation.Build(level.scene, std::nullopt, {}));
  EXPECT_GT(level.navigation.polygonCount, 0u);
}

TEST(NavigationBuild, ATileKeepsAtMostEightLayers) {
  // Nine storeys of one tile, 2.5 m apart: nine walkable layers, of which eight are kept.
  for (int storeys : {8, 9}) {
    NavLevel level;
    // The tops lie at 0, 2.5, 5 and so on, with 2 m of headroom between slabs, so each storey is a
    // separate layer. The 4 x 4 m footprint fits in one tile.
    for (int i = 0; i < storeys; ++i)
      level.AddBox("Storey" + std::to_string(i), glm::vec3(0, i * 2.5f - 0.25f, 0), glm::vec3(2, 0.25f, 2));
    LogCapture log;
    ASSERT_TRUE(level.Build());
    EXPECT_TRUE(std::regex_search(LogText(log), std::regex(R"(in 1 tiles \(8 layers\))"))) << LogText(log);
  }
}

TEST(NavigationBuild, RebuildAreaReplacesOnlyTheTilesUnderTheBox) {
  NavLevel level;
  level.AddFloor(9, 9, -20, 0, "West");
  level.scene.UpdateWorldTransforms();
  // The bounds reach X 30 although only the west floor exists yet, so the grid already has tiles
  // where the east floor will appear.
  Aabb bounds;
  bounds.Extend(glm::vec3(-30, -1, -10));
  bounds.Extend(glm::vec3(30, 1, 10));
  LogCapture log;
  ASSERT_TRUE(level.navigation.Build(level.scene, bounds, {}));
  const uint32_t westOnly = level.navigation.polygonCount;
  ASSERT_GT(westOnly, 0u);
  // A cell loads in the east: only its tiles are built.
  const Entity east = level.AddFloor(9, 9, 20, 0, "East");
  level.scene.UpdateWorldTransforms();
  // The east floor covers X 15.5 to 24.5, inside the box. The result is the number of layers
  // built, not of tiles.
  const int32_t eastLayers = level.navigation.RebuildArea(level.scene, glm::vec3(15, -1, -5), glm::vec3(25, 1, 5), {});
  EXPECT_GT(eastLayers, 0);
  EXPECT_GT(level.navigation.polygonCount, westOnly);
  // It unloads again: the same tiles rebuild to nothing, the west is untouched.
  level.scene.registry.Destroy(east);
  // No layers come back, yet the old east tiles must still be removed, or the polygon count would
  // stay above the west's own.
  EXPECT_EQ(level.navigation.RebuildArea(level.scene, glm::vec3(15, -1, -5), glm::vec3(25, 1, 5), {}), 0);
  EXPECT_EQ(level.navigation.polygonCount, westOnly);
  EXPECT_EQ(level.navigation.RebuildArea(level.scene, glm::vec3(100, -1, 100), glm::vec3(110, 1, 110), {}), 0)
      << "a box outside the grid";
}

TEST(NavigationSupport, AllocatorAndCompressorAtTheirLimits) {
  LinearAllocator allocator;
  void* first = allocator.alloc(1);
  ASSERT_NE(first, nullptr);
  // Sizes are rounded up to 16 bytes: one byte moves the top to 16, and the next block starts
  // there.
  EXPECT_EQ(allocator.Top(), 16u);
  EXPECT_EQ(static_cast<unsigned char*>(allocator.alloc(16)), static_cast<unsigned char*>(first) + 16);
  // 32 bytes are taken, so one byte more than the rest is refused and exactly the rest still fits.
  EXPECT_EQ(allocator.alloc(LinearAllocator::kCapacity - 32 + 1), nullptr);
  EXPECT_EQ(allocator.Top(), 32u) << "a refused alloc takes nothing";
  EXPECT_NE(allocator.alloc(LinearAllocator::kCapacity - 32), nullptr);
  EXPECT_EQ(allocator.alloc(1), nullptr);
  allocator.free(first);
  allocator.reset();
  // After a reset memory is handed out from the start again, so blocks from before it must no
  // longer be used.
  EXPECT_EQ(allocator.alloc(8), first);

  PassThroughCompressor compressor;
  const unsigned char in[5] = {1, 2, 3, 4, 5};
  unsigned char out[5] = {};
  int size = 0;
  EXPECT_EQ(compressor.maxCompressedSize(5), 5);
  // The data is copied unchanged, so five bytes need five bytes of room; with four the call fails
  // rather than cutting the data short.
  EXPECT_EQ(compressor.compress(in, 5, out, 4, &size), DT_FAILURE);
  EXPECT_EQ(compressor.compress(in, 5, out, 5, &size), DT_SUCCESS);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(out[4], 5);
  EXPECT_EQ(compressor.decompress(in, 5, out, 4, &size), DT_FAILURE);
  EXPECT_EQ(compressor.decompress(in, 5, out, 5, &size), DT_SUCCESS);
}

TEST(NavigationAabb, EmptyBoxAndExtend) {
  Aabb box;
  EXPECT_EQ(box.Center(), glm::vec3(0.0f));
  // An empty box has min above max, so the first point extended becomes both corners. Its centre
  // is defined as zero.
  EXPECT_GT(box.min.x, box.max.x);
  box.Extend(glm::vec3(1, 2, 3));
  EXPECT_EQ(box.min, glm::vec3(1, 2, 3));
  EXPECT_EQ(box.max, glm::vec3(1, 2, 3));
}

}  // namespace
}  // namespace qs::test
