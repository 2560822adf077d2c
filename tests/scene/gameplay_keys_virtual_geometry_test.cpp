// Virtual geometry of `qs_virtual` meshes in the level import and the player: the build-once rule,
// the meshes that get none and the log line. The hierarchy itself: tests/render/virtual_geometry_test.cpp.
#include <regex>

#include "render/Mesh.h"
#include "render/VirtualGeometry.h"
#include "scene/SceneComponents.h"
#include "scene/level_fixture.h"

namespace qs::test {
namespace {

// A flat grid of n x m quads in the XZ plane, two triangles each (m = n unless given); dropTriangles
// leaves the last triangles out.
PrimitiveSpec GridPrimitive(int n, int m = -1, int dropTriangles = 0) {
  PrimitiveSpec grid;
  // A negative m asks for a square grid. There is one more vertex than quads each way, so
  // GridPrimitive(4, 31) has 5 * 32 = 160 vertices.
  const int rows = m < 0 ? n : m;
  for (int z = 0; z <= rows; ++z)
    for (int x = 0; x <= n; ++x) {
      // Heights ripple between 0 and 0.04: x = 1, z = 0 gives 7 % 5 = 2, so 0.02. The normals stay
      // straight up all the same.
      grid.positions.emplace_back(float(x), 0.01f * float((x * 7 + z * 3) % 5), float(z));
      grid.normals.emplace_back(0, 1, 0);
    }
  for (int z = 0; z < rows; ++z)
    for (int x = 0; x < n; ++x) {
      // Vertices lie row by row, n + 1 to a row, so c sits one row after a. With n = 4, x = 1, z =
      // 1 the corners are 6, 7, 11 and 12. The order a, c, b makes the face look up the Y axis, as
      // the normals do.
      const uint32_t a = uint32_t(z * (n + 1) + x), b = a + 1, c = a + uint32_t(n + 1), d = c + 1;
      grid.indices.insert(grid.indices.end(), {a, c, b, b, c, d});
    }
  // Three indices go per dropped triangle while the vertices all stay. dropTriangles must not
  // exceed the triangle count, or the unsigned size wraps around.
  grid.indices.resize(grid.indices.size() - 3 * size_t(dropTriangles));
  return grid;
}

// Builds the mesh without a level file, so a test can pass it to MakeVirtualGeometry itself.
// Vertex fields other than position and normal keep their defaults.
std::shared_ptr<Mesh> GridMesh(int n) {
  const PrimitiveSpec grid = GridPrimitive(n);
  std::vector<Vertex> vertices(grid.positions.size());
  for (size_t i = 0; i < vertices.size(); ++i) {
    vertices[i].position = grid.positions[i];
    vertices[i].normal = grid.normals[i];
  }
  return std::make_shared<Mesh>(std::move(vertices), grid.indices);
}

using VirtualGeometryTest = LevelTest;

TEST_F(VirtualGeometryTest, MeshesBuildOnceAndSmallOrMorphingMeshesGetNone) {
  // 40 * 40 quads of two triangles give the 3200 that the log line must name.
  const std::shared_ptr<Mesh> mesh = GridMesh(40);
  MakeVirtualGeometry(*mesh);
  ASSERT_TRUE(mesh->HasClusters());
  ASSERT_EQ(log.Lines().size(), 1u);
  // The match results point into this string, so it has to outlive them.
  const std::string line = log.Lines()[0].text;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      line, m, std::regex(R"(Virtual geometry: 3200 triangles -> (\d+) clusters, (\d+) levels \((\d+) clusters in all\) in \d+ ms)")))
      << line;
  // The third number counts the clusters of all levels together, and that is what cluster_count
  // holds.
  EXPECT_EQ(std::stoul(m[3].str()), mesh->cluster_count);
  EXPECT_GE(std::stoi(m[2].str()), 2);
  EXPECT_EQ(mesh->cluster_indices.size() % 3, 0u);

  MakeVirtualGeometry(*mesh);
  EXPECT_EQ(log.Lines().size(), 1u) << "a mesh that has clusters is not built again";

  const std::shared_ptr<Mesh> small = GridMesh(10);  // 600 indices
  MakeVirtualGeometry(*small);
  EXPECT_FALSE(small->HasClusters());

  const std::shared_ptr<Mesh> morphing = GridMesh(40);
  // One offset per vertex. The grid is as large as the first one, so only the morph target can be
  // the reason it gets no clusters.
  morphing->SetMorphTargets({std::vector<glm::vec3>(morphing->vertices.size(), glm::vec3(0, 1, 0))}, {});
  MakeVirtualGeometry(*morphing);
  EXPECT_FALSE(morphing->HasClusters());
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST_F(VirtualGeometryTest, AMeshSharedByTwoVirtualNodesIsBuiltAndLoggedOnce) {
  LevelBuilder level;
  const int grid = level.AddMesh({GridPrimitive(40)});
  level.AddNode({.name = "A", .mesh = grid, .extras = R"({"qs_virtual": true})"});
  level.AddNode({.name = "B", .mesh = grid, .extras = R"({"qs_virtual": 1})"});
  // A separate mesh of the same size without the extra: its lack of clusters can't come from its
  // triangle count.
  level.AddNode({.name = "Plain", .mesh = level.AddMesh({GridPrimitive(40)})});
  ASSERT_TRUE(LoadLevel(level));
  int built = 0;
  // The import may log other lines too, so only those that start with the prefix count.
  for (const LogCapture::Line& l : log.Lines()) built += l.text.rfind("Virtual geometry: ", 0) == 0;
  EXPECT_EQ(built, 1);
  EXPECT_TRUE(Get<MeshRenderer>(One("B"))->primitives.at(0).first->HasClusters());
  EXPECT_FALSE(Get<MeshRenderer>(One("Plain"))->primitives.at(0).first->HasClusters());
}

// 248 triangles (744 indices) is the smallest mesh with virtual geometry; 247 is drawn the ordinary way.
void AddThresholdNodes(LevelBuilder& level) {
  level.AddNode({.name = "Built", .mesh = level.AddMesh({GridPrimitive(4, 31)}), .extras = R"({"qs_virtual": true})"});
  // Moved so the grids don't overlap: Built covers z 0 to 31, this one -40 to -9.
  level.AddNode({.name = "Plain",
                 .mesh = level.AddMesh({GridPrimitive(4, 31, 1)}),
                 .translation = {0, 0, -40},
                 .extras = R"({"qs_virtual": true})"});
}

TEST_F(VirtualGeometryTest, TheSmallestVirtualMeshIsBuiltAndOneTriangleLessIsDrawnAsItIs) {
  LevelBuilder level;
  AddThresholdNodes(level);
  ASSERT_TRUE(LoadLevel(level));
  const Mesh& built = *Get<MeshRenderer>(One("Built"))->primitives.at(0).first;
  const Mesh& plain = *Get<MeshRenderer>(One("Plain"))->primitives.at(0).first;
  EXPECT_TRUE(built.HasClusters());
  EXPECT_FALSE(plain.HasClusters());
  EXPECT_EQ(plain.indices.size(), 741u) << "its own triangles stay for the ordinary draw";
  EXPECT_TRUE(plain.cluster_indices.empty());
}

TEST(VirtualGeometryPlayerTest, ThePlayerLogsTheBuildOfTheSmallestVirtualMeshOnly) {
  QS_SKIP_WITHOUT_DISPLAY();
  TempDir dir;
  LevelBuilder level;
  AddThresholdNodes(level);
  ASSERT_TRUE(level.Write(dir / "virtual.glb"));
  PlayerRunOptions options;
  options.args = {"--opengl", "--size", "320", "240", "--timeout", "1", "virtual.glb"};
  options.workingDir = dir.path();
  options.timeLimitSeconds = 90;
  const PlayerRun run = RunPlayer(options);
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  // A search, not a full match, since the player's log holds more than this line.
  EXPECT_TRUE(std::regex_search(
      run.log, std::regex(R"(Virtual geometry: 248 triangles -> \d+ clusters, \d+ levels \(\d+ clusters in all\) in \d+ ms)")))
      << run.log;
  EXPECT_EQ(run.log.find("Virtual geometry: 247"), std::string::npos) << run.log;
}

}  // namespace
}  // namespace qs::test
