// Virtual geometry's CPU share: which sets take which instances, where each job's commands and
// count lie, the dispatch batches and the cut's threshold.
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include "vk/VirtualGeometryJobs.h"

namespace qs::vk {
namespace {

// Checks the job list, batches, threshold and parameter block that the CPU prepares for culling,
// with no GPU involved. Draw makes an instance with fixed cluster, object and vertex offsets, so
// the numbers copied into a job can be recognised, and Camera gives the frustum that decides which
// instances a set takes. BuildVgJobs turns both into jobs, set by set: the camera is set 0, the
// cascades start at set 1 and the lamps are set 5.
VgDraw Draw(glm::vec3 centre, uint32_t clusters, bool shadows = true, bool doubleSided = false) {
  VgDraw d;
  d.centre = centre;
  d.radius = 0.5f;
  d.clusterCount = clusters;
  d.firstCluster = 100;
  d.baseVertex = 7;
  d.object = 3;
  d.castsShadows = shadows;
  d.doubleSided = doubleSided;
  return d;
}

// Stands at the origin looking down -Z, so an instance at z = -5 is in view and one at z = 5 is
// behind it.
Planes Camera() {
  return FrustumPlanes(glm::perspective(glm::radians(60.0f), 1.0f, 0.1f, 100.0f) *
                       glm::lookAt(glm::vec3(0.0f), glm::vec3(0, 0, -1), glm::vec3(0, 1, 0)));
}

TEST(VirtualGeometryJobs, SetsTakeTheirInstancesInOrderWithRunningCommandsAndTheirOwnCountSlots) {
  const std::vector<VgDraw> draws = {Draw({0, 0, -5}, 10), Draw({0, 0, 5}, 20), Draw({1, 0, -5}, 30, false, true)};
  VgSetViews views;
  views.camera = Camera();
  views.cascades = {Camera()};  // a cascade that sees what the camera sees (its first four planes)
  // Lamps have no frustum here, so draw 1 gets a lamp job even though it lies behind the camera
  // and the cascade.
  views.lampTiles = true;
  const VgJobList list = BuildVgJobs(draws, views);
  // camera: draws 0 and 2 (1 is behind); cascade: only 0 casts shadows in view; lamps: every caster
  ASSERT_EQ(list.jobs.size(), 5u);
  EXPECT_EQ(list.cameraJobs, 2u);
  const uint32_t expectedSets[] = {0, 0, 1, 5, 5};
  const uint32_t expectedClusters[] = {10, 30, 10, 10, 20};
  uint32_t first = 0;
  for (uint32_t j = 0; j < 5; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(list.jobs[j].b.w, expectedSets[j]);
    EXPECT_EQ(list.jobs[j].a.y, expectedClusters[j]);
    // First cluster, cluster count, object and base vertex, as Draw set them.
    EXPECT_EQ(list.jobs[j].a, glm::uvec4(100, expectedClusters[j], 3, 7));
    EXPECT_EQ(list.jobs[j].b.x, first) << "the running sum of the clusters before";
    EXPECT_EQ(list.jobs[j].b.y, j) << "the count slot is the job's number";
    // Each job reserves a place for every cluster it might draw: the jobs start at 0, 10, 40, 50
    // and 60 and end at 80.
    first += expectedClusters[j];
  }
  EXPECT_EQ(list.commands, 80u);
  // back faces are culled for the camera only, and never for a double-sided draw
  EXPECT_EQ(list.jobs[0].b.z, kVgCullBackFaces);
  EXPECT_EQ(list.jobs[1].b.z, 0u);
  EXPECT_EQ(list.jobs[2].b.z, 0u);
  EXPECT_EQ(list.widest, 30u);
  EXPECT_EQ(list.widestCamera, 30u);
  ASSERT_EQ(list.sets[0].size(), 2u);
  EXPECT_EQ(list.sets[0][1].maxDraws, 30u);
  EXPECT_TRUE(list.sets[0][1].doubleSided);
  EXPECT_EQ(list.sets[5][1].countSlot, 4u);
  // For each draw, its position within the lamp set, or -1 for draw 2, which casts no shadows.
  EXPECT_EQ(list.lampEntry, (std::vector<int32_t>{0, 1, -1}));
}

TEST(VirtualGeometryJobs, WithoutSunShadowsOrLampTilesOnlyTheCameraTakesJobs) {
  // The cascades stay empty and the lamp flag keeps its default, so sets 1 and up have nothing to
  // take.
  VgSetViews views;
  views.camera = Camera();
  const VgJobList list = BuildVgJobs({Draw({0, 0, -5}, 4), Draw({0, 0, 5}, 4)}, views);
  ASSERT_EQ(list.jobs.size(), 1u);
  for (int set = 1; set < kVgSets; ++set) EXPECT_TRUE(list.sets[set].empty());
  // No draws at all is valid input and gives an empty list.
  EXPECT_EQ(BuildVgJobs({}, views).jobs.size(), 0u);
}

TEST(VirtualGeometryJobs, AnInstanceHiddenByCpuOcclusionTakesNoCameraJobButStillCastsShadows) {
  std::vector<VgDraw> draws = {Draw({0, 0, -5}, 10), Draw({0, 0, -9}, 20)};
  draws[1].occluded = true;
  VgSetViews views;
  views.camera = Camera();
  views.cascades = {Camera()};
  views.lampTiles = true;
  const VgJobList list = BuildVgJobs(draws, views);
  ASSERT_EQ(list.sets[0].size(), 1u);
  EXPECT_EQ(list.sets[0][0].draw, 0u);
  EXPECT_EQ(list.cameraJobs, 1u);
  // The hidden draw's 20 clusters still appear in the shadow sets, but they don't widen the
  // camera's figure.
  EXPECT_EQ(list.widestCamera, 10u) << "the second phase's width comes from the camera's own jobs";
  ASSERT_EQ(list.sets[1].size(), 2u) << "the cascade still takes the hidden one";
  EXPECT_EQ(list.sets[5].size(), 2u);
  EXPECT_EQ(list.lampEntry, (std::vector<int32_t>{0, 1}));
}

TEST(VirtualGeometryJobs, JobsAreDispatchedInBatchesOfAtMost65535Rows) {
  struct Case {
    uint32_t jobs;
    std::vector<std::pair<uint32_t, uint32_t>> batches;
  } cases[] = {
      {0, {}},
      {1, {{0, 1}}},
      {65535, {{0, 65535}}},
      {65536, {{0, 65535}, {65535, 1}}},
      {70000, {{0, 65535}, {65535, 4465}}},
      {200000, {{0, 65535}, {65535, 65535}, {131070, 65535}, {196605, 3395}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jobs);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const VgBatch& b : VgBatches(c.jobs)) got.emplace_back(b.offset, b.rows);
    EXPECT_EQ(got, c.batches);
  }
}

TEST(VirtualGeometryJobs, TheThresholdIsTheRenderersErrorTimesTheSettingAndNeverBelowAHundredthOfFive) {
  EXPECT_FLOAT_EQ(VgThreshold(1.0f, 1.0f), 1.0f);
  EXPECT_FLOAT_EQ(VgThreshold(4.0f, 0.5f), 2.0f);
  EXPECT_FLOAT_EQ(VgThreshold(400.0f, 1.0f), 400.0f);
  // A setting of 0 gives a product of 0, which is raised to 0.05; so is 0.5 * 0.01 = 0.005 below.
  EXPECT_FLOAT_EQ(VgThreshold(1.0f, 0.0f), 0.05f);
  EXPECT_FLOAT_EQ(VgThreshold(0.5f, 0.01f), 0.05f);
}

TEST(VirtualGeometryJobs, TheParametersCarryPixelsPerMetreAndEachCascadesPlanes) {
  VgView v;
  v.renderHeight = 720.0f;
  v.viewHeightAtOne = 2.0f;
  v.threshold = 1.5f;
  v.ortho = true;
  v.camera = Camera();
  Planes cascade{};
  // One recognisable plane is enough to show where each cascade's block of six begins.
  cascade[0] = glm::vec4(1, 2, 3, 4);
  v.cascades = {cascade, cascade};
  const VgParams p = MakeVgParams(v);
  // 720 pixels over a height of 2 metres.
  EXPECT_FLOAT_EQ(p.viewDir.w, 360.0f);
  // Orthographic flag, threshold, mesh-shader flag and indirect base.
  EXPECT_EQ(p.misc, glm::vec4(1.0f, 1.5f, 0.0f, 0.0f));
  EXPECT_EQ(p.planes[0], v.camera[0]);
  // The camera's planes fill 0 to 5 and each cascade takes the next six: 6, 12, then 18 for a
  // third.
  EXPECT_EQ(p.planes[6], cascade[0]);
  EXPECT_EQ(p.planes[12], cascade[0]);
  EXPECT_EQ(p.planes[18], glm::vec4(0.0f)) << "no third cascade";
  EXPECT_EQ(p.pyramid, glm::vec4(0.0f)) << "nothing about a pyramid without occlusion";
  // The base is carried only together with the mesh-shader flag, so setting it alone changes
  // nothing.
  v.indirectBase = 96;
  EXPECT_EQ(MakeVgParams(v).misc.w, 0.0f) << "the indirect path's draws begin at the start";
  v.meshShaders = true;
  EXPECT_EQ(MakeVgParams(v).misc, glm::vec4(1.0f, 1.5f, 1.0f, 96.0f));
  // the numbers of every run come first: one run, or two with occlusion
  EXPECT_EQ(VgIndirectBase(40, false), 40u);
  // Two runs of 40 numbers push the indexed draws to word 80.
  EXPECT_EQ(VgIndirectBase(40, true), 80u);
}

}  // namespace
}  // namespace qs::vk
