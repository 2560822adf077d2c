// Virtual geometry drawn by the OpenGL renderer on llvmpipe: a clustered sphere looks like the plain
// one with and without count-driven draws and reports what it drew; hand-made clusters show the
// level-of-detail cut, the frustum test, the fixed slots of culled clusters and the batched dispatch.
#include "render/lit_frame_fixture.h"

#include "render/MeshPool.h"
#include "render/VirtualGeometry.h"
#include "scene/GameplayKeyImport.h"

#include <cmath>
#include <cstring>

namespace qs::test {
namespace {

// Runs cluster culling on a real OpenGL context and checks both the picture and the buffers it
// writes. Tests take clusters from MakeVirtualGeometry or from hand-written records, add the mesh
// to the scene, draw with Frame and read the indirect commands back as Command, whose five fields
// follow OpenGL's layout for indexed indirect draws. The last test goes without a scene: it fills
// the renderer's lists itself and calls the build, upload and cull steps in that order. The global
// glHasIndirectCount picks between appended commands with a count and one fixed slot per cluster.
struct Command {
  uint32_t count, instances, first_index;
  int32_t base_vertex;
  uint32_t base_instance;
};

class VirtualGeometryGlTest : public LitFrameTest {
 protected:
  void SetUp() override {
    LitFrameTest::SetUp();
    camera.position = glm::vec3(0.0f, 0.0f, 4.0f);
    camera.pitch = 0.0f;
    AddLight(0, {0, 10, 0}, {-0.3f, -1.0f, -0.4f}, 3.0f);
  }
  void TearDown() override {
    glHasIndirectCount = savedCount;
    LitFrameTest::TearDown();
  }
  Entity AddMesh(const std::shared_ptr<Mesh>& mesh, const glm::vec3& at) {
    const Entity e = scene.CreateEntity("Clustered");
    MeshRenderer mr;
    mr.primitives.push_back({mesh, grey});
    scene.registry.Emplace<MeshRenderer>(e, mr);
    // Writes the world matrix directly, so the mesh stands at its place without a transform update
    // having to run first.
    scene.registry.EmplaceOrReplace<WorldTransform>(e).world = glm::translate(glm::mat4(1.0f), at);
    return e;
  }
  std::vector<Command> Commands(uint32_t count) { return ReadBuffer<Command>(renderer.m_vgCommandBuffer, 0, count); }
  // A box whose 36 indices are given as clusters of the records' own ranges.
  std::shared_ptr<Mesh> BoxWithClusters(std::vector<VgCluster> records) {
    auto mesh = MakeBoxMesh({0.5f, 0.5f, 0.5f}, 1.0f);
    // Taken before the records are moved away, since the moved-from vector can't be relied on for
    // its size. The mesh's own indices serve as the cluster index list, so Record(18, 18, ...)
    // means the second half of the box.
    const size_t n = records.size();
    mesh->SetClusters(std::make_shared<std::vector<VgCluster>>(std::move(records)), n, mesh->indices);
    return mesh;
  }
  static VgCluster Record(uint32_t first, uint32_t count, glm::vec3 centre, float ownError, float parentError) {
    VgCluster c;
    c.bounds = glm::vec4(centre, 1.0f);
    // Both spheres are the same, so the two errors alone decide the cut. The errors go into info
    // as raw float bits; an ordinary conversion to an integer would turn 0.001 into 0.
    c.self = c.parent = glm::vec4(centre, 1.0f);
    uint32_t own = 0, parent = 0;
    std::memcpy(&own, &ownError, 4);
    std::memcpy(&parent, &parentError, 4);
    c.info = glm::uvec4(first, count, own, parent);
    return c;
  }

  // Initialised when the fixture is constructed, before a test body changes the global, so
  // TearDown puts back the value the context set.
  bool savedCount = glHasIndirectCount;
};

TEST_F(VirtualGeometryGlTest, AClusteredSphereLooksLikeThePlainOneAndCountsWhatItDrew) {
  auto mesh = MakeSphereMesh(1.0f, 48, 24);
  MakeVirtualGeometry(*mesh);
  ASSERT_TRUE(mesh->HasClusters());
  AddMesh(mesh, {0, 0, 0});

  renderer.Settings().virtual_geometry = false;
  Frame();
  const RenderStats plainStats = renderer.Stats();
  EXPECT_EQ(plainStats.vg_instances, 0u);
  EXPECT_TRUE(renderer.m_clusterJobs.empty()) << "with virtual geometry off nothing of it runs";
  std::vector<std::array<int, 3>> plain;
  for (int y = 8; y < kSize; y += 8)
    for (int x = 8; x < kSize; x += 8) plain.push_back(Pixel(x, y));

  const bool offered = glMultiDrawElementsIndirectCountARB != nullptr && savedCount;
  for (bool compact : {true, false}) {
    if (compact && !offered) continue;
    SCOPED_TRACE(compact ? "count-driven draws" : "zero-count commands");
    glHasIndirectCount = compact;
    renderer.InvalidateRayScene();
    renderer.Settings().virtual_geometry = true;
    RenderStats stats;
    for (int f = 0; f < 8; ++f) stats = Frame();
    EXPECT_EQ(stats.vg_instances, 1u);
    EXPECT_GT(stats.vg_clusters, 0u);
    EXPECT_GT(stats.vg_triangles, 0u);
    EXPECT_LE(stats.vg_triangles, mesh->indices.size() / 3) << "a cut draws no more than the whole mesh";
    EXPECT_EQ(renderer.m_vgCompact, compact);
    double difference = 0.0;
    size_t i = 0;
    int sphere = 0;
    for (int y = 8; y < kSize; y += 8)
      for (int x = 8; x < kSize; x += 8, ++i) {
        const std::array<int, 3> p = Pixel(x, y);
        for (int k = 0; k < 3; ++k) difference += std::abs(p[k] - plain[i][k]);
        // Counts samples that are lit in the plain picture. Without this check two black pictures
        // would have a difference of 0 and pass.
        if (plain[i][0] + plain[i][1] + plain[i][2] > 30) ++sphere;
      }
    EXPECT_GT(sphere, 4) << "the sphere is in the picture";
    EXPECT_LT(difference / (3.0 * plain.size()), 6.0) << "the clusters stand where the sphere does";
  }
}

TEST_F(VirtualGeometryGlTest, CulledClustersKeepTheirSlotsWithoutCountDrivenDraws) {
  // cluster 0 before the camera, cluster 1 far to the side, outside every plane of the view
  const auto mesh = BoxWithClusters({Record(0, 18, {0, 0, 0}, 0.0f, 1e30f), Record(18, 18, {1000, 0, 0}, 0.0f, 1e30f)});
  AddMesh(mesh, {0, 0, 0});
  for (bool compact : {false, true}) {
    if (compact && glMultiDrawElementsIndirectCountARB == nullptr) continue;
    SCOPED_TRACE(compact ? "compacting" : "fixed slots");
    glHasIndirectCount = compact;
    Frame();
    ASSERT_EQ(renderer.m_clusterGroups.size(), 1u);
    const uint32_t first = renderer.m_clusterGroups[0].first_command[0];
    // The group's commands need not start at 0, and the buffer is read from its beginning, so
    // first + 2 commands are needed to reach both clusters.
    const std::vector<Command> commands = Commands(first + 2);
    const auto base = static_cast<uint32_t>(mesh->cluster_index_offset);
    EXPECT_EQ(commands[first].count, 18u);
    EXPECT_EQ(commands[first].first_index, base);
    EXPECT_EQ(commands[first].base_vertex, static_cast<int32_t>(mesh->vertex_offset));
    EXPECT_EQ(commands[first].instances, 1u);
    // base_instance is a position in m_instanceSlots, not a draw item; the slot there holds the
    // item.
    EXPECT_EQ(renderer.m_instanceSlots[commands[first].base_instance], renderer.m_clusterJobs[0].item);
    const std::vector<uint32_t> counts = ReadBuffer<uint32_t>(renderer.m_vgCountBuffer, 0, 6);
    if (compact) {
      EXPECT_EQ(counts[0], 1u) << "only the drawn cluster is appended";
    } else {
      EXPECT_EQ(commands[first + 1].count, 0u) << "a culled cluster keeps its slot with count 0";
      EXPECT_EQ(commands[first + 1].first_index, base + 18u);
    }
  }
}

TEST_F(VirtualGeometryGlTest, TheCutDrawsAClusterWhoseOwnErrorProjectsBelowTheThresholdAndItsParentsAbove) {
  glHasIndirectCount = false;
  // at 4 m with a 70 degree field of view over 64 pixels, one metre is about 11 pixels
  struct Case {
    const char* what;
    float own, parent;
    bool drawn;
  };
  // A cluster is drawn when its own error is small enough on screen and its parent's is not. At
  // about 11 pixels a metre, 5.0 is some 55 pixels and 0.001 about a hundredth of one, so in the
  // last case the parent will do and the finer cluster is left out.
  const Case cases[] = {
      {"a root with no error", 0.0f, 1e30f, true},
      {"a root at the 1e29 mark", 0.0f, 1e29f, true},
      {"a root whose own error is many pixels", 5.0f, 1e30f, false},
      {"a fine cluster under a coarse parent", 0.001f, 5.0f, true},
      {"a fine cluster whose parent is fine enough", 0.0001f, 0.001f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the registry removes the light along with the last case's box, so the light is
    // added again.
    scene.registry.Clear();
    AddLight(0, {0, 10, 0}, {-0.3f, -1.0f, -0.4f}, 3.0f);
    renderer.InvalidateRayScene();
    const auto mesh = BoxWithClusters({Record(0, 36, {0, 0, 0}, c.own, c.parent)});
    AddMesh(mesh, {0, 0, 0});
    Frame();
    ASSERT_FALSE(renderer.m_clusterGroups.empty());
    EXPECT_EQ(Commands(1)[renderer.m_clusterGroups[0].first_command[0]].count, c.drawn ? 36u : 0u);
  }
}

TEST_F(VirtualGeometryGlTest, MoreJobsThanOneDispatchTakesRunInBatches) {
  glHasIndirectCount = false;
  const auto mesh = BoxWithClusters({Record(0, 36, {0, 0, 0}, 0.0f, 1e30f)});
  constexpr uint32_t kJobs = Renderer::Core::kMaxJobsPerDispatch + 900;
  renderer.m_drawItems.assign(kJobs, Renderer::Core::DrawItem{});
  renderer.m_modelMatrices.assign(kJobs, glm::mat4(1.0f));
  renderer.m_previousModelMatrices.assign(kJobs, glm::mat4(1.0f));
  renderer.m_itemsUnchanged = false;
  for (uint32_t d = 0; d < kJobs; ++d) {
    renderer.m_drawItems[d].visibility = 1u;
    renderer.m_clusterInstances.push_back({mesh, grey.get(), d});
  }
  renderer.m_instanceSlots.clear();
  // One record per instance gives one job per instance. The jobs and their instance slots must
  // exist before UploadInstances, and the upload must come before CullClusters reads them.
  renderer.BuildClusterJobs(0, {}, {});
  ASSERT_EQ(renderer.m_clusterJobs.size(), kJobs);
  renderer.UploadInstances();
  const glm::mat4 view = camera.Projection(1.0f) * camera.View();
  renderer.CullClusters(camera, {view, view, view, view, view}, static_cast<float>(kSize), {});
  Finish();
  const std::vector<Command> commands = Commands(kJobs);
  // The first and last job of the full batch, then the first and last of the 900 left over. A
  // second batch that counted from 0 again would lead job kMaxJobsPerDispatch to item 0 instead of
  // its own.
  for (uint32_t j : {0u, Renderer::Core::kMaxJobsPerDispatch - 1, Renderer::Core::kMaxJobsPerDispatch, kJobs - 1}) {
    EXPECT_EQ(commands[j].count, 36u) << "job " << j;
    EXPECT_EQ(renderer.m_instanceSlots[commands[j].base_instance], j);
  }
}

}  // namespace
}  // namespace qs::test
