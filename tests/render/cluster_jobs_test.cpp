// The virtual-geometry jobs a frame builds from its cluster instances: groups per (mesh, material),
// the sets each instance is seen in, command slots with and without count-driven draws, and the
// cluster list shared by every instance of a mesh.
#include "app/core/GlLoader.h"
#include "render/GlObjects.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "render/RendererCore.h"
#include "render/VirtualGeometry.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace qs {
namespace {

// Builds small cluster meshes, draw items and instances by hand, runs BuildClusterJobs on them and
// checks the groups, jobs, command slots and cluster records left in the renderer core. A draw
// item must exist before its instance, because the instance refers to it by index. A job's run
// number carries two things: run / kClusterSets is its group and run % kClusterSets the set it is
// drawn in. Cluster records and the mesh map stay from one build to the next, until NewLevel or
// InvalidateRayScene empties them.
std::shared_ptr<Mesh> ClusteredMesh(uint32_t clusters, uint64_t indexOffset, uint64_t vertexOffset) {
  auto mesh = std::make_shared<Mesh>(std::vector<Vertex>(3), std::vector<uint32_t>{0, 1, 2});
  auto records = std::make_shared<std::vector<VgCluster>>(clusters);
  // Cluster c covers 12 indices from c * 12 on, so cluster 4 starts at 48 and an expected first
  // index can be worked out by hand.
  for (uint32_t c = 0; c < clusters; ++c) (*records)[c].info = glm::uvec4(c * 12u, 12u, 0u, 0u);
  mesh->SetClusters(records, clusters, {});
  // Both pool offsets are set by hand. The index offset comes back added to a record's info.x, the
  // vertex offset as a job's base_vertex.
  mesh->cluster_index_offset = indexOffset;
  mesh->vertex_offset = vertexOffset;
  return mesh;
}

class ClusterJobsTest : public ::testing::Test {
 protected:
  void SetUp() override { glObjectsEnabled = false; }
  void TearDown() override { glHasIndirectCount = saved; }
  // Returns the item's index, which stays right when the vector grows; a pointer or reference to
  // the item would not.
  uint32_t AddItem(uint32_t visibility, bool castsShadows) {
    Renderer::Core::DrawItem item;
    item.visibility = visibility;
    item.casts_shadows = castsShadows ? 1 : 0;
    renderer.m_drawItems.push_back(item);
    return static_cast<uint32_t>(renderer.m_drawItems.size() - 1);
  }
  void AddInstance(const std::shared_ptr<Mesh>& mesh, const Material* material, uint32_t item) {
    renderer.m_clusterInstances.push_back({mesh, material, item});
  }

  // Read while the fixture is constructed, before a test body can change the flag, so TearDown
  // puts back the value found at the start.
  bool saved = glHasIndirectCount;
  Renderer::Core renderer;
};

TEST_F(ClusterJobsTest, EachSetTakesTheInstancesItSeesAndOnlyTheSetsThatExist) {
  constexpr int kSets = Renderer::Core::kClusterSets;
  // a mirror whose view takes everything but itself (entity 7)
  Renderer::Core::MirrorChoice mirror;
  mirror.chosen = true;
  mirror.entity = 7;
  // A zero normal with distance 1 gives +1 for every point, so these planes reject no box and the
  // entity test decides what the mirror leaves out.
  for (glm::vec4& plane : mirror.planes) plane = glm::vec4(0, 0, 0, 1);
  mirror.plane = glm::vec4(0, 1, 0, 0);
  struct Case {
    const char* what;
    uint32_t visibility;
    bool casts;
    int cascades;
    std::vector<uint8_t> lamps;  // per item
    bool mirrored;              // a mirror was chosen
    uint32_t entity;
    // Index 0 is the camera, 1 to 4 are the cascades, 5 the lamps and 6 the mirror. Visibility
    // uses bit 0 for the camera and bits 1 to 4 for the cascades, so 0b00110 with casting gives
    // jobs in sets 1 and 2.
    std::array<uint32_t, kSets> jobs_per_set;
  };
  const std::vector<Case> cases = {
      {"camera only", 1u, false, 4, {}, false, 1, {1, 0, 0, 0, 0, 0, 0}},
      {"cascade bits without casting", 0b11110u, false, 4, {1}, false, 1, {0, 0, 0, 0, 0, 0, 0}},
      {"casting into two cascades", 0b00110u, true, 4, {}, false, 1, {0, 1, 1, 0, 0, 0, 0}},
      {"cascade sets past the cascade count", 0b11111u, true, 2, {}, false, 1, {1, 1, 1, 0, 0, 0, 0}},
      {"no cascades at all", 0b11111u, true, 0, {}, false, 1, {1, 0, 0, 0, 0, 0, 0}},
      {"lamp-visible", 0u, true, 4, {1}, false, 1, {0, 0, 0, 0, 0, 1, 0}},
      {"lamp byte clear", 0u, true, 4, {0}, false, 1, {0, 0, 0, 0, 0, 0, 0}},
      {"seen in no set", 0u, true, 4, {0}, false, 1, {0, 0, 0, 0, 0, 0, 0}},
      {"out of the camera's view, in the mirror's", 0u, false, 4, {}, true, 1, {0, 0, 0, 0, 0, 0, 1}},
      {"in both views, without lamp faces", 1u, false, 4, {}, true, 1, {1, 0, 0, 0, 0, 0, 1}},
      {"the mirror itself", 1u, false, 4, {}, true, 7, {1, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Items, instances and slots are emptied for each case. Groups and jobs are not, yet they are
    // counted from zero below, so the test relies on BuildClusterJobs starting those over itself.
    renderer.m_drawItems.clear();
    renderer.m_clusterInstances.clear();
    renderer.m_instanceSlots.clear();
    const auto mesh = ClusteredMesh(3, 0, 0);
    const uint32_t item = AddItem(c.visibility, c.casts);
    renderer.m_drawItems[item].entity = c.entity;
    AddInstance(mesh, nullptr, item);
    renderer.BuildClusterJobs(c.cascades, c.lamps, c.mirrored ? mirror : Renderer::Core::MirrorChoice{});
    ASSERT_EQ(renderer.m_clusterGroups.size(), 1u) << "a run makes its group even when no set sees it";
    std::array<uint32_t, kSets> jobs{};
    for (const Renderer::Core::ClusterJob& job : renderer.m_clusterJobs) ++jobs[job.run % kSets];
    EXPECT_EQ(jobs, c.jobs_per_set);
    // The mesh has three clusters and each job needs one command per cluster, hence three commands
    // in a set that sees the instance and none elsewhere.
    for (int set = 0; set < kSets; ++set) EXPECT_EQ(renderer.m_clusterGroups[0].command_count[set], jobs[set] * 3u);
    // Only jobs of the camera set count as instances in the statistics; the same instance in a
    // cascade or mirror adds nothing.
    EXPECT_EQ(renderer.Stats().vg_instances, jobs[0]);
    EXPECT_EQ(renderer.m_instanceSlots.size(), renderer.m_clusterJobs.size());
  }
}

TEST_F(ClusterJobsTest, RunsGroupByMaterialThenMeshAndShareOneClusterListPerMesh) {
  const auto a = ClusteredMesh(2, 1000, 40);
  const auto b = ClusteredMesh(5, 5000, 90);
  Material one, two;
  two.double_sided = true;
  // The instances go in with b before a, and four of them make three distinct (mesh, material)
  // pairs, so the group count shows that equal pairs were merged.
  AddInstance(b, &one, AddItem(1u, false));
  AddInstance(a, &one, AddItem(1u, false));
  AddInstance(a, &one, AddItem(1u, false));
  AddInstance(a, &two, AddItem(1u, false));
  renderer.BuildClusterJobs(0, {}, {});

  ASSERT_EQ(renderer.m_clusterRecords.size(), 7u) << "each mesh's clusters once";
  // The order in which meshes enter the record list is not part of the check, so each mesh's first
  // record is looked up.
  const uint32_t firstA = renderer.m_clusterMeshes.at(a.get()).first_cluster;
  const uint32_t firstB = renderer.m_clusterMeshes.at(b.get()).first_cluster;
  EXPECT_EQ(renderer.m_clusterRecords[firstA + 1].info.x, 1000u + 12u) << "first index shifted into the pool";
  EXPECT_EQ(renderer.m_clusterRecords[firstB + 4].info.x, 5000u + 48u);
  EXPECT_TRUE(renderer.m_clusterRecordsDirty);

  ASSERT_EQ(renderer.m_clusterGroups.size(), 3u);
  ASSERT_EQ(renderer.m_clusterJobs.size(), 4u);
  std::vector<std::pair<const Material*, uint32_t>> runs;
  for (const Renderer::Core::ClusterJob& job : renderer.m_clusterJobs) {
    // Dividing drops the set number and leaves the group's index, from which the job's material is
    // known.
    const Renderer::Core::ClusterGroup& group = renderer.m_clusterGroups[job.run / Renderer::Core::kClusterSets];
    EXPECT_EQ(job.flags, group.material == &two ? 0u : 1u) << "double-sided materials keep back faces";
    EXPECT_EQ(job.cluster_count, job.first_cluster == firstA ? 2u : 5u);
    EXPECT_EQ(job.base_vertex, job.first_cluster == firstA ? 40 : 90);
    // A job reaches its draw item through its slot, so the slot must hold that job's item index.
    EXPECT_EQ(renderer.m_instanceSlots[job.instance_slot], job.item);
    runs.emplace_back(group.material, job.run);
  }
  // the two instances of (a, one) are one run
  int sameRun = 0;
  // Compares each pair of jobs once. Four jobs over three runs, with two jobs in one of them, give
  // exactly one equal pair.
  for (size_t i = 0; i < runs.size(); ++i)
    for (size_t j = i + 1; j < runs.size(); ++j) sameRun += runs[i].second == runs[j].second ? 1 : 0;
  EXPECT_EQ(sameRun, 1);
  // Three instances of a need 2 commands each and the one of b needs 5, so 11 in total, although
  // the records hold only 7 clusters.
  EXPECT_EQ(renderer.m_clusterCommandCount, 2u + 2u + 2u + 5u);
  EXPECT_EQ(renderer.m_largestClusterCount, 5u);

  // a later frame appends nothing new for meshes it already holds
  renderer.m_clusterRecordsDirty = false;
  renderer.BuildClusterJobs(0, {}, {});
  EXPECT_EQ(renderer.m_clusterRecords.size(), 7u);
  EXPECT_FALSE(renderer.m_clusterRecordsDirty);
}

TEST_F(ClusterJobsTest, CompactingJobsShareTheirRunsFirstSlotElseEachJobHasItsOwn) {
  const auto mesh = ClusteredMesh(4, 0, 0);
  for (bool compact : {true, false}) {
    SCOPED_TRACE(compact ? "compacting" : "fixed slots");
    // The flag selects the slot layout. With three jobs of 4 clusters, compacting gives first
    // commands 0, 0, 0 and fixed slots give 0, 4, 8.
    glHasIndirectCount = compact;
    renderer.m_drawItems.clear();
    renderer.m_clusterInstances.clear();
    renderer.m_instanceSlots.clear();
    for (int i = 0; i < 3; ++i) AddInstance(mesh, nullptr, AddItem(1u, false));
    renderer.BuildClusterJobs(0, {}, {});
    ASSERT_EQ(renderer.m_clusterJobs.size(), 3u);
    for (size_t j = 0; j < 3; ++j)
      EXPECT_EQ(renderer.m_clusterJobs[j].first_command, compact ? 0u : static_cast<uint32_t>(j * 4));
    // Both layouts reserve room for all 3 * 4 clusters, since every one of them might survive
    // culling.
    EXPECT_EQ(renderer.m_clusterGroups[0].command_count[0], 12u);
  }
}

TEST_F(ClusterJobsTest, TheResetsForgetTheClustersAndTheirMeshes) {
  auto mesh = ClusteredMesh(2, 0, 0);
  std::weak_ptr<Mesh> watch = mesh;
  AddInstance(mesh, nullptr, AddItem(1u, false));
  renderer.BuildClusterJobs(0, {}, {});
  // Drops the test's own reference, and the next line the instance's. What still holds the mesh
  // after that is the core's map.
  mesh.reset();
  renderer.m_clusterInstances.clear();
  EXPECT_FALSE(watch.expired()) << "the mesh map keeps a drawn mesh alive";
  renderer.NewLevel();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(renderer.m_clusterRecords.empty());
  EXPECT_TRUE(renderer.m_clusterMeshes.empty());

  mesh = ClusteredMesh(2, 0, 0);
  AddInstance(mesh, nullptr, AddItem(1u, false));
  renderer.BuildClusterJobs(0, {}, {});
  // Unlike before NewLevel above, the instance list is left filled here, so the last check shows
  // that this call empties it too.
  renderer.InvalidateRayScene();
  EXPECT_TRUE(renderer.m_clusterRecords.empty());
  EXPECT_TRUE(renderer.m_clusterInstances.empty());
}

}  // namespace
}  // namespace qs
