// Virtual geometry of `qs_virtual` meshes: the cluster hierarchy's shape (meshlet limits, error
// order, index ranges), the build-once rule and the meshes that get none.
#include <cstring>
#include <regex>
#include <set>

#include "level/level_fixture.h"
#include "render/Mesh.h"
#include "scene/GameplayKeyImport.h"

namespace qs::test {
namespace {

// A flat grid of n x n quads in the XZ plane, two triangles each.
PrimitiveSpec GridPrimitive(int n) {
  // n quads need n + 1 points a side. For n = 40 that is 1681 vertices, 3200 triangles and 9600
  // indices, the numbers the tests below count on.
  PrimitiveSpec grid;
  for (int z = 0; z <= n; ++z)
    for (int x = 0; x <= n; ++x) {
      // The heights step between 0 and 0.04 in a repeating pattern, for example 0.02 at x = 1, z =
      // 0, so the surface isn't an exact plane, although the normals point straight up.
      grid.positions.emplace_back(float(x), 0.01f * float((x * 7 + z * 3) % 5), float(z));
      grid.normals.emplace_back(0, 1, 0);
    }
  for (int z = 0; z < n; ++z)
    for (int x = 0; x < n; ++x) {
      // Rows are n + 1 vertices apart. For n = 40 the quad at x = 0, z = 1 has a = 41, b = 42, c =
      // 82, d = 83. The order a, c, b makes the faces point to +Y, like the normals.
      const uint32_t a = uint32_t(z * (n + 1) + x), b = a + 1, c = a + uint32_t(n + 1), d = c + 1;
      grid.indices.insert(grid.indices.end(), {a, c, b, b, c, d});
    }
  return grid;
}

// Keeps the grid's vertex order, so its indices stay valid, and sets just position and normal.
std::shared_ptr<Mesh> GridMesh(int n) {
  const PrimitiveSpec grid = GridPrimitive(n);
  std::vector<Vertex> vertices(grid.positions.size());
  for (size_t i = 0; i < vertices.size(); ++i) {
    vertices[i].position = grid.positions[i];
    vertices[i].normal = grid.normals[i];
  }
  return std::make_shared<Mesh>(std::move(vertices), grid.indices);
}

// Copies the bit pattern instead of converting the number: the clusters keep their two errors as
// floats inside integer fields.
float BitsToFloat(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

using VirtualGeometryTest = LevelTest;

TEST_F(VirtualGeometryTest, AGridBuildsAHierarchyWhoseErrorsGrowTowardTheRoots) {
  const std::shared_ptr<Mesh> mesh = GridMesh(40);
  const VirtualGeometry vg = BuildVirtualGeometry(mesh->vertices, mesh->indices);
  ASSERT_FALSE(vg.clusters.empty());
  EXPECT_GE(vg.levels, 2);
  EXPECT_LE(vg.levels, 24);
  // The division is on integers and gives 25, a lower bound: at 124 triangles a cluster, 3200
  // triangles can't fit in fewer.
  EXPECT_GE(vg.base_clusters, 3200u / 124u);

  uint32_t expectedFirst = 0;
  size_t roots = 0;
  size_t baseTriangles = 0;
  for (size_t i = 0; i < vg.clusters.size(); ++i) {
    SCOPED_TRACE(i);
    const VgCluster& c = vg.clusters[i];
    EXPECT_EQ(c.info.x, expectedFirst) << "clusters lie back to back in the index list";
    // An assert, not an expect, because the set below is built from iterators over this range.
    ASSERT_LE(size_t(c.info.x) + c.info.y, vg.indices.size());
    expectedFirst += c.info.y;
    EXPECT_EQ(c.info.y % 3, 0u);
    EXPECT_LE(c.info.y, 124u * 3u);
    // The set removes repeats, so its size is the number of different vertices in the cluster,
    // limited to 64.
    std::set<uint32_t> corners(vg.indices.begin() + c.info.x, vg.indices.begin() + c.info.x + c.info.y);
    EXPECT_LE(corners.size(), 64u);
    for (const uint32_t v : corners) EXPECT_LT(v, mesh->vertices.size());
    const float self = BitsToFloat(c.info.z), parent = BitsToFloat(c.info.w);
    EXPECT_GE(parent, self) << "a parent's error is never below its child's";
    EXPECT_GT(c.bounds.w, 0.0f);
    // A cluster with nothing coarser above it carries a huge parent error, so this threshold picks
    // out the roots.
    if (parent >= 1e29f) {
      ++roots;
      EXPECT_EQ(c.parent, c.self) << "a root's parent sphere is its own";
    }
    // Relies on the finest clusters being first in the list.
    if (i < vg.base_clusters) baseTriangles += c.info.y / 3;
  }
  // With the back-to-back check above, this shows that no index is left outside a cluster.
  EXPECT_EQ(expectedFirst, vg.indices.size());
  EXPECT_GE(roots, 1u);
  EXPECT_LT(roots, vg.base_clusters) << "simplification merged the finest level";
  EXPECT_EQ(baseTriangles, 3200u) << "the finest level holds every triangle of the mesh";
}

TEST_F(VirtualGeometryTest, MeshesBuildOnceAndSmallOrMorphingMeshesGetNone) {
  const std::shared_ptr<Mesh> mesh = GridMesh(40);
  MakeVirtualGeometry(*mesh);
  ASSERT_TRUE(mesh->HasClusters());
  ASSERT_EQ(log.Lines().size(), 1u);
  const std::string line = log.Lines()[0].text;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      line, m, std::regex(R"(Virtual geometry: 3200 triangles -> (\d+) clusters, (\d+) levels \((\d+) clusters in all\) in \d+ ms)")))
      << line;
  // The third group is the count over all levels; the first counts a single level and would not
  // match `cluster_count`.
  EXPECT_EQ(std::stoul(m[3].str()), mesh->cluster_count);
  EXPECT_GE(std::stoi(m[2].str()), 2);
  EXPECT_EQ(mesh->cluster_indices.size() % 3, 0u);

  MakeVirtualGeometry(*mesh);
  EXPECT_EQ(log.Lines().size(), 1u) << "a mesh that has clusters is not built again";

  const std::shared_ptr<Mesh> small = GridMesh(10);  // 600 indices
  MakeVirtualGeometry(*small);
  EXPECT_FALSE(small->HasClusters());

  // The same grid size as the first mesh, so the morph targets alone explain why it gets no
  // clusters.
  const std::shared_ptr<Mesh> morphing = GridMesh(40);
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
  // Needs a mesh of its own: sharing `grid` would give it clusters through the other nodes.
  level.AddNode({.name = "Plain", .mesh = level.AddMesh({GridPrimitive(40)})});
  ASSERT_TRUE(LoadLevel(level));
  int built = 0;
  // `rfind` with position 0 matches just at the start of the line, and the comparison adds 1 or 0.
  for (const LogCapture::Line& l : log.Lines()) built += l.text.rfind("Virtual geometry: ", 0) == 0;
  EXPECT_EQ(built, 1);
  EXPECT_TRUE(Get<MeshRenderer>(One("B"))->primitives.at(0).first->HasClusters());
  EXPECT_FALSE(Get<MeshRenderer>(One("Plain"))->primitives.at(0).first->HasClusters());
}

}  // namespace
}  // namespace qs::test
