// Virtual geometry's culling program on SwiftShader with validation, driven directly: hand-made and
// built cluster sets registered through MeshFor, the program's compacted commands and counts read
// back and checked against the CPU reference cluster for cluster, for the cut, the frustum, the
// back-face cones, both occlusion phases and the batches of 65,535 rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include <glm/gtc/matrix_transform.hpp>

#include "app/core/Camera.h"
#include "render/GlObjects.h"
#include "render/Mesh.h"
#include "render/VirtualGeometry.h"
#include "vk/VkRendererCore.h"
#include "context_fixture.h"
#include "vg_reference.h"

namespace qs::vk::test {
namespace {

// Runs the culling compute program on small scenes and compares what it leaves in its buffers with
// a CPU reference and with expectations written by hand. A test starts the renderer, sets the
// matrices, adds draws and makes parameters; Run then builds the jobs, records the phases and
// decodes the count and command buffers into lists of clusters. Reference works from the job list
// Run left in the renderer's state, so it has to come after Run. Cluster numbers in the results
// are positions in the renderer's shared cluster array and so depend on the order in which meshes
// were registered.
constexpr uint32_t kRenderHeight = 64;

// A unit square of 2 x 2 quads facing +Z, centred on the origin: four leaf clusters of one quad
// each (own error 0, their group's error 0.1) and one root of two triangles over the square.
std::shared_ptr<Mesh> HandMadeSquare(float coneCutoff = 0.5f) {
  std::vector<Vertex> vertices;
  for (int y = 0; y <= 2; ++y)
    for (int x = 0; x <= 2; ++x) {
      Vertex v;
      v.position = glm::vec3(-0.5f + 0.5f * float(x), -0.5f + 0.5f * float(y), 0.0f);
      v.normal = glm::vec3(0, 0, 1);
      vertices.push_back(v);
    }
  std::vector<uint32_t> indices, clustered;
  // The corners a, a+1, a+4 and a+3 of the 3 x 3 vertex grid: quad(0) gives 0, 1, 4 and 0, 4, 3,
  // counter-clockwise seen from +Z.
  auto quad = [](uint32_t a) { return std::vector<uint32_t>{a, a + 1, a + 4, a, a + 4, a + 3}; };
  auto clusters = std::make_shared<std::vector<VgCluster>>();
  const glm::vec4 whole(0.0f, 0.0f, 0.0f, 0.71f);
  // The lower left corner of each quad. Vertices 2 and 5 end their rows and 6 to 8 are the top
  // row, so no quad starts there.
  for (uint32_t a : {0u, 1u, 3u, 4u}) {
    VgCluster c;
    const glm::vec3 centre = vertices[a].position + glm::vec3(0.25f, 0.25f, 0.0f);
    // Half the diagonal of a 0.5 x 0.5 quad is 0.354, so a radius of 0.36 encloses it, as 0.71
    // encloses the whole square's 0.707.
    c.bounds = glm::vec4(centre, 0.36f);
    c.coneApex = glm::vec4(centre, 1.0f);
    c.coneAxis = glm::vec4(0.0f, 0.0f, 1.0f, coneCutoff);
    c.self = c.bounds;
    // The leaves' parent sphere and parent error equal the root's own sphere and own error. Both
    // sides of the cut therefore judge the same number, and the root and its leaves can't both be
    // drawn, nor both be left out, by the error test.
    c.parent = whole;
    // First index, index count, own error and parent error, the two errors stored as the bits of
    // floats. The first index is taken before this quad is appended, so the leaves start at 0, 6,
    // 12 and 18 and the root at 24.
    c.info = glm::uvec4(uint32_t(clustered.size()), 6u, Word(0.0f), Word(0.1f));
    const std::vector<uint32_t> q = quad(a);
    clustered.insert(clustered.end(), q.begin(), q.end());
    indices.insert(indices.end(), q.begin(), q.end());
    clusters->push_back(c);
  }
  VgCluster root;
  root.bounds = root.self = root.parent = whole;
  root.coneApex = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
  root.coneAxis = glm::vec4(0.0f, 0.0f, 1.0f, coneCutoff);
  // The parent error of 1e30 is too large to fall within a threshold, so nothing coarser ever
  // replaces the root.
  root.info = glm::uvec4(uint32_t(clustered.size()), 6u, Word(0.1f), Word(1e30f));
  // The root's two triangles join the outer corners 0, 2, 8 and 6. They go into the clustered
  // indices alone; the mesh's plain index list holds the four quads.
  clustered.insert(clustered.end(), {0u, 2u, 8u, 0u, 8u, 6u});
  clusters->push_back(root);
  auto mesh = std::make_shared<Mesh>(std::move(vertices), std::move(indices));
  mesh->SetClusters(clusters, clusters->size(), std::move(clustered));
  return mesh;
}

// A UV sphere of radius 1 with its clusters built by the importer's builder.
std::shared_ptr<Mesh> BuiltSphere(VirtualGeometry& built, int segments = 64, int rings = 32) {
  std::vector<Vertex> vertices;
  std::vector<uint32_t> indices;
  UvSphere(segments, rings, vertices, indices);
  built = BuildVirtualGeometry(vertices, indices);
  auto mesh = std::make_shared<Mesh>(std::move(vertices), std::move(indices));
  // A copy, because the caller goes on reading the levels and errors in `built` after the mesh has
  // its records.
  auto records = std::make_shared<std::vector<VgCluster>>(built.clusters);
  mesh->SetClusters(records, records->size(), built.indices);
  return mesh;
}

// What one run of the program left: per job, the clusters its commands draw.
struct GpuRun {
  // Positions in the renderer's cluster array, sorted ascending within each job.
  std::vector<std::vector<uint32_t>> drawn;
  // Clusters drawn, triangles drawn and clusters occluded, in that order, summed over the phases
  // of one run.
  uint32_t stats[4] = {};
  // The same counters from the host-visible copy; they stay zero when no copy was pending.
  uint32_t readBack[4] = {};
};

class VirtualGeometryGpuTest : public GpuTest {
 protected:
  void SetUp() override {
    glObjectsEnabled = false;
    unsetenv("QS_VK_LEGACY");
    GpuTest::SetUp();
  }
  void TearDown() override {
    // The images, the buffer and the renderer all live on ctx, so they go before the base class
    // tears it down. `objects` may be empty here, since some tests reset it.
    for (Image& image : pyramids) ctx.DestroyImage(image);
    ctx.DestroyBuffer(objects);
    renderer.Shutdown();
    GpuTest::TearDown();
  }
  void StartRenderer(const char* vgError = nullptr) {
    // The switch has to be in the environment before Init. It is removed on either side of it, so
    // neither a value from the outer shell nor one from an earlier case reaches a renderer started
    // without it.
    if (vgError) setenv("QS_VG_ERROR", vgError, 1);
    else unsetenv("QS_VG_ERROR");
    ASSERT_TRUE(renderer.Init(ctx));
    unsetenv("QS_VG_ERROR");
  }
  // Registers the mesh and adds one draw of it per object, every draw in view of the camera.
  void AddDraws(const std::shared_ptr<Mesh>& mesh, size_t count, bool doubleSided = false) {
    // Registers the mesh on first use, which is what puts the entry looked up below into the
    // meshes table.
    VkRenderer::Core::GpuMesh* gpu = renderer.MeshFor(mesh);
    ASSERT_NE(gpu, nullptr);
    const VgMeshEntry& entry = renderer.VirtualGeometry().meshes.at(mesh.get());
    for (size_t i = 0; i < count; ++i) {
      VgDraw d;
      d.firstCluster = entry.firstCluster;
      d.clusterCount = entry.clusterCount;
      d.baseVertex = gpu->baseVertex;
      // Draws beyond the last matrix share it: with one matrix, 70,000 draws all use object 0.
      // `matrices` must not be empty, or size() - 1 wraps round.
      d.object = int32_t(std::min(i, matrices.size() - 1));
      d.doubleSided = doubleSided;
      // A sphere this large reaches into any view used here, so BuildVgJobs keeps the draw even
      // when the camera looks away, and the program's own frustum test is what rejects the
      // clusters.
      d.radius = 1e6f;  // the jobs are not what these tests look at
      renderer.VirtualGeometry().draws.push_back(d);
      // Runs parallel to `draws`, one flag per draw, so the two lists are filled and cleared
      // together.
      renderer.VirtualGeometry().drawIndirectOnly.push_back(false);
    }
  }
  // The camera at `eye` looking at `target` with a 90-degree view over a 64-pixel height.
  VgParams Params(glm::vec3 eye, glm::vec3 target, bool ortho = false, float lastPyramid = -1.0f) {
    const glm::mat4 view = glm::lookAt(eye, target, glm::vec3(0, 1, 0));
    const glm::mat4 projection = ortho ? glm::ortho(-2.0f, 2.0f, -2.0f, 2.0f, 0.1f, 100.0f)
                                       : glm::perspective(glm::radians(90.0f), 1.0f, 0.1f, 100.0f);
    VgView v;
    v.position = eye;
    v.forward = glm::normalize(target - eye);
    v.nearPlane = 0.1f;
    v.ortho = ortho;
    v.renderHeight = float(kRenderHeight);
    // The height seen at distance one: 2 * tan(45 degrees) = 2 in perspective, and the box's full
    // 4 in orthographic. Over 64 pixels that makes 32 pixels a metre at distance one, or 16 at any
    // distance.
    v.viewHeightAtOne = ortho ? 4.0f : 2.0f;
    v.threshold = renderer.VirtualThreshold();
    // The camera is taken to have stood still since last frame, so both pyramids are looked up at
    // the same place on screen.
    v.viewProj = v.lastViewProj = projection * view;
    v.camera = FrustumPlanes(v.viewProj);
    // Width, height, levels and whether last frame's pyramid may be used. A negative argument
    // leaves the pyramid out altogether, while 0 describes one without history.
    if (lastPyramid >= 0.0f) v.pyramid = glm::vec4(32.0f, 32.0f, 6.0f, lastPyramid);
    return MakeVgParams(v);
  }
  // A 32 x 32 pyramid of six levels holding one depth everywhere, in general layout.
  VkImageView Pyramid(float depth) {
    // Six levels take 32 down to 1. With the same depth in each of them, the outcome doesn't
    // depend on which level or texel the program samples.
    Image image = ctx.CreateImage(32, 32, VK_FORMAT_R32_SFLOAT,
                                  VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, 6, 1);
    ctx.Immediate([&](VkCommandBuffer cmd) {
      ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL,
                   VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
                   VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 6);
      VkClearColorValue value{};
      value.float32[0] = depth;
      VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 6, 0, 1};
      vkCmdClearColorImage(cmd, image.image, VK_IMAGE_LAYOUT_GENERAL, &value, 1, &range);
      // The layout stays the same; this barrier makes the clear visible to the compute shader that
      // samples the image later.
      ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
                   VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                   VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 6);
    });
    // Kept until TearDown, so the returned view stays valid for each Run of the test.
    pyramids.push_back(image);
    return image.view;
  }
  // Builds the jobs, runs the given phases in one submission and reads back the runs of `phase`.
  // With mesh shaders (params.misc.z) each command is a cluster's number, its indexed draw follows
  // at the indirect base, and every count slot is a mesh-task draw of three words.
  GpuRun Run(VgParams params, std::vector<uint32_t> phases, uint32_t readPhase, VkImageView last = VK_NULL_HANDLE,
             VkImageView current = VK_NULL_HANDLE) {
    VgState& vg = renderer.VirtualGeometry();
    // Brings the clusters of the meshes registered so far to the GPU before anything is culled.
    renderer.UploadVirtualClusters();
    VgSetViews views;
    views.camera = FrustumPlanes(params.viewProj);
    vg.jobs = BuildVgJobs(vg.draws, views);
    const bool mesh = params.misc.z > 0.5f;
    // A run with occlusion reserves room for both phases even when only the first is recorded, so
    // the second phase's half lies at the same offsets either way.
    const uint32_t runs = phases.front() == kVgPhaseAll ? 1 : 2;
    const uint32_t base = mesh ? VgIndirectBase(vg.jobs.commands, runs == 2) : 0;
    params.misc.w = float(base);
    // Uploaded once and then reused. A test that changes `matrices` must destroy the buffer and
    // reset `objects`, or the program goes on reading the old transforms.
    if (!objects.buffer) {
      objects = ctx.CreateBuffer(matrices.size() * sizeof(glm::mat4), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true);
      std::memcpy(objects.mapped, matrices.data(), matrices.size() * sizeof(glm::mat4));
      // Needed where the mapped memory isn't host coherent; elsewhere it does nothing.
      vmaFlushAllocation(ctx.allocator, objects.allocation, 0, VK_WHOLE_SIZE);
    }
    vg.params = params;
    ctx.Immediate([&](VkCommandBuffer cmd) {
      for (uint32_t phase : phases) renderer.CullVirtual(cmd, phase, params, objects.buffer, last, current);
    });
    const uint32_t jobs = uint32_t(vg.jobs.jobs.size());
    const uint32_t countStride = mesh ? 3 : 1;
    VgSlotBuffers& b = vg.slots[vg.slot];
    const std::vector<uint8_t> counts = ReadBuffer(b.counts, uint64_t(jobs) * runs * countStride * 4);
    // With mesh shaders a command takes 4 bytes for its number and 20 for its indexed draw. 40
    // commands in two runs are 1,920 bytes: words 0 to 79 hold numbers, and the draws fill words
    // 80 to 479.
    const std::vector<uint8_t> commands =
        ReadBuffer(b.commands, uint64_t(vg.jobs.commands) * runs * (mesh ? 24 : 20));
    const std::vector<uint8_t> stats = ReadBuffer(b.stats, 16);
    const auto* countWords = reinterpret_cast<const uint32_t*>(counts.data());
    const auto* commandWords = reinterpret_cast<const uint32_t*>(commands.data());
    // a command names its cluster by its first index
    std::map<uint32_t, uint32_t> byFirstIndex;
    // This works because no two clusters start at the same index; a duplicate would overwrite the
    // earlier entry.
    for (uint32_t i = 0; i < vg.clusters.size(); ++i) byFirstIndex[vg.clusters[i].info.x] = i;
    GpuRun out;
    out.drawn.resize(jobs);
    const bool second = readPhase == kVgPhaseSecond;
    for (uint32_t j = 0; j < jobs; ++j) {
      // The second phase's count slots follow those of all jobs in the first, and its commands are
      // shifted by the total number of commands in the same way.
      const uint32_t* slot = countWords + (j + (second ? jobs : 0)) * countStride;
      const uint32_t count = slot[0];
      EXPECT_LE(count, vg.jobs.jobs[j].a.y) << "job " << j;
      if (mesh && (!second || vg.jobs.jobs[j].b.w == 0)) {
        EXPECT_EQ(slot[1], 1u) << "job " << j << ": one group high";
        EXPECT_EQ(slot[2], 1u) << "job " << j << ": one group deep";
      }
      // A job owns a.y command places from b.x on. The second bound keeps a count that is too
      // large, already reported above, from reading into the next job's commands.
      for (uint32_t n = 0; n < count && n < vg.jobs.jobs[j].a.y; ++n) {
        const uint32_t command = vg.jobs.jobs[j].b.x + (second ? vg.jobs.commands : 0) + n;
        // Five words of VkDrawIndexedIndirectCommand: index count, instance count, first index,
        // vertex offset and first instance. The vertex offset has to be the mesh's base vertex.
        const uint32_t* w = commandWords + base + command * 5;
        EXPECT_EQ(w[1], 1u);
        EXPECT_EQ(int32_t(w[3]), int32_t(vg.jobs.jobs[j].a.w));
        auto found = byFirstIndex.find(w[2]);
        EXPECT_NE(found, byFirstIndex.end());
        if (found != byFirstIndex.end()) {
          EXPECT_EQ(w[0], vg.clusters[found->second].info.y);
          if (mesh) EXPECT_EQ(commandWords[command], found->second) << "the indexed draw is its number's cluster's";
          out.drawn[j].push_back(found->second);
        }
      }
      // Invocations append in no fixed order, so both sides are sorted before they are compared.
      std::sort(out.drawn[j].begin(), out.drawn[j].end());
    }
    std::memcpy(out.stats, stats.data(), 16);
    if (b.statsPending && b.statsReadBack.mapped) {
      // Makes the GPU's writes visible to the host where the memory isn't coherent.
      vmaInvalidateAllocation(ctx.allocator, b.statsReadBack.allocation, 0, VK_WHOLE_SIZE);
      std::memcpy(out.readBack, b.statsReadBack.mapped, 16);
    }
    return out;
  }
  // Uses the jobs of the latest Run. The default depth of 1 is the far plane, which hides nothing.
  RefRun Reference(const VgParams& params, uint32_t phase, float lastDepth = 1.0f, float currentDepth = 1.0f) {
    VgState& vg = renderer.VirtualGeometry();
    RefRun ref = RefCull(vg.clusters, vg.jobs.jobs, matrices, params, phase, lastDepth, currentDepth);
    for (auto& list : ref.drawn) std::sort(list.begin(), list.end());
    return ref;
  }
  static void ExpectSame(const GpuRun& gpu, const RefRun& ref) {
    // Fatal, because the loop below indexes both lists by the reference's size.
    ASSERT_EQ(gpu.drawn.size(), ref.drawn.size());
    for (size_t j = 0; j < ref.drawn.size(); ++j) EXPECT_EQ(gpu.drawn[j], ref.drawn[j]) << "job " << j;
    EXPECT_EQ(gpu.stats[0], ref.clusters);
    EXPECT_EQ(gpu.stats[1], ref.triangles);
    EXPECT_EQ(gpu.stats[2], ref.occluded);
  }

  VkRenderer owner;
  // Bound to `owner`, which must stay declared before it: members are initialised in order of
  // declaration.
  VkRenderer::Core& renderer = owner.Internals();
  std::vector<glm::mat4> matrices{glm::mat4(1.0f)};
  Buffer objects;
  std::vector<Image> pyramids;
};

constexpr uint32_t kRoot = 4;  // the hand-made square's root; 0-3 are its leaves
// These numbers hold only while the square is the first mesh registered, which puts its clusters
// at places 0 to 4.
const std::vector<uint32_t> kLeaves = {0, 1, 2, 3}, kRootOnly = {kRoot}, kNone = {};

TEST_F(VirtualGeometryGpuTest, TheCutFrustumAndConesOfAHandMadeSetMatchTheReference) {
  StartRenderer();
  // Measured to the square's centre, the root's error of 0.1 looks 32 * 0.1 / 5 = 0.64 pixels from
  // 5 metres and 1.6 from 2 metres. Scaled by 2 it looks 1.28 from 5 metres, which is why the
  // leaves take over there.
  struct Case {
    const char* label;
    glm::vec3 eye, target;
    glm::mat4 object;
    bool doubleSided, ortho;
    std::vector<uint32_t> expected;
  } cases[] = {
      // a root is drawn whenever its own error looks within the threshold, near or far
      {"far: the root", {0, 0, 5}, {0, 0, 0}, glm::mat4(1.0f), false, false, kRootOnly},
      {"very far: the root still", {0, 0, 80}, {0, 0, 0}, glm::mat4(1.0f), false, false, kRootOnly},
      {"near: the leaves", {0, 0, 2}, {0, 0, 0}, glm::mat4(1.0f), false, false, kLeaves},
      // twice the size doubles how large the errors look: the finer cut at the same distance
      {"scaled by 2: the leaves", {0, 0, 5}, {0, 0, 0}, glm::scale(glm::mat4(1.0f), glm::vec3(2.0f)), false, false,
       kLeaves},
      {"behind: every cone faces away", {0, 0, -5}, {0, 0, 0}, glm::mat4(1.0f), false, false, kNone},
      {"behind, double-sided", {0, 0, -5}, {0, 0, 0}, glm::mat4(1.0f), true, false, kRootOnly},
      {"looking away: outside the frustum", {0, 0, 5}, {0, 0, 10}, glm::mat4(1.0f), false, false, kNone},
      // orthographic: 16 pixels a metre whatever the distance, so the root's error looks 1.6 pixels
      {"orthographic, near", {0, 0, 3}, {0, 0, 0}, glm::mat4(1.0f), false, true, kLeaves},
      {"orthographic, far", {0, 0, 50}, {0, 0, 0}, glm::mat4(1.0f), false, true, kLeaves},
  };
  std::shared_ptr<Mesh> square = HandMadeSquare();
  renderer.MeshFor(square);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    matrices = {c.object};
    // Run uploads the matrices only when `objects` holds no buffer, so the old one is dropped to
    // let this case's transform through.
    ctx.DestroyBuffer(objects);
    objects = Buffer{};
    // Draws would otherwise pile up from case to case, and the single job asserted below would
    // become several.
    renderer.VirtualGeometry().draws.clear();
    renderer.VirtualGeometry().drawIndirectOnly.clear();
    AddDraws(square, 1, c.doubleSided);
    const VgParams params = Params(c.eye, c.target, c.ortho);
    const GpuRun gpu = Run(params, {kVgPhaseAll}, kVgPhaseAll);
    ExpectSame(gpu, Reference(params, kVgPhaseAll));
    ASSERT_EQ(gpu.drawn.size(), 1u);
    // The literal list catches a mistake that the program and the reference might share.
    EXPECT_EQ(gpu.drawn[0], c.expected);
    EXPECT_EQ(gpu.readBack[0], gpu.stats[0]) << "the statistics reach the read-back copy";
  }
}

TEST_F(VirtualGeometryGpuTest, TheErrorSwitchChoosesTheBuiltSpheresCoarseOrFineLevel) {
  struct Case {
    const char* error;
    bool fine;
  } cases[] = {{"400", false}, {"0.5", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The switch is read when the renderer starts, so each case needs a fresh one. That also puts
    // the sphere's clusters at place 0 again, which the comparison with base_clusters relies on.
    StartRenderer(c.error);
    VirtualGeometry built;
    std::shared_ptr<Mesh> sphere = BuiltSphere(built);
    // With fewer levels the coarse and the fine cut would hardly differ.
    ASSERT_GT(built.levels, 2);
    matrices = {glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -4))};
    AddDraws(sphere, 1);
    VgParams params = Params({0, 0, 0}, {0, 0, -1});
    if (c.fine) {
      // a picture tall enough that the finest level's simplest group error looks a pixel
      float least = 1e30f;
      for (int i = 0; i < built.base_clusters; ++i) least = std::min(least, Bits(built.clusters[size_t(i)].info.w));
      // An error e at distance d looks e * w / d pixels. The sphere's far side is 4 + 1 = 5 metres
      // away, so the smallest group error looks least * (5 / least) / 5 = 1 pixel there, above the
      // threshold of 0.5.
      params.viewDir.w = 5.0f / least;
    }
    const GpuRun gpu = Run(params, {kVgPhaseAll}, kVgPhaseAll);
    ExpectSame(gpu, Reference(params, kVgPhaseAll));
    // An empty list would pass the loop below without checking anything.
    ASSERT_FALSE(gpu.drawn[0].empty());
    for (uint32_t cluster : gpu.drawn[0]) {
      const VgCluster& record = renderer.VirtualGeometry().clusters[cluster];
      if (c.fine) EXPECT_LT(cluster, uint32_t(built.base_clusters)) << "a cluster of the finest level";
      else EXPECT_GE(Bits(record.info.w), kVgNoParent) << "a root";
    }
    renderer.Shutdown();
    ctx.DestroyBuffer(objects);
    objects = Buffer{};
  }
}

TEST_F(VirtualGeometryGpuTest, TwoPhaseOcclusionDrawsWhatEachPyramidShowsAndCountsWhatBothHide) {
  StartRenderer();
  VirtualGeometry built;
  std::shared_ptr<Mesh> sphere = BuiltSphere(built);
  matrices = {glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -6))};
  AddDraws(sphere, 1);
  const VgParams plain = Params({0, 0, 0}, {0, 0, -1});
  const GpuRun everything = Run(plain, {kVgPhaseAll}, kVgPhaseAll);
  // What survives the cut, the frustum and the cones without occlusion. Each case below should
  // draw either all of these or none, because its pyramids hold one depth throughout.
  const std::vector<uint32_t> passing = everything.drawn[0];
  ASSERT_FALSE(passing.empty());

  // Smaller depths are nearer. The sphere begins 5 metres away, far behind a depth of 0.05 and in
  // front of 1.
  const float wall = 0.05f, open = 1.0f;  // a wall close in front, or nothing but the far plane
  struct Case {
    const char* label;
    float history, last, current;
    bool firstDraws, secondDraws, counted;
  } cases[] = {
      {"no pyramid from last frame: phase 1 draws all", 0.0f, wall, wall, true, false, false},
      {"hidden in both: counted as occluded, drawn by no command", 1.0f, wall, wall, false, false, true},
      {"hidden last frame, in sight now: the second runs", 1.0f, wall, open, false, true, false},
      {"in sight last frame: phase 1", 1.0f, open, wall, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const VgParams params = Params({0, 0, 0}, {0, 0, -1}, false, c.history);
    VkImageView last = Pyramid(c.last), current = Pyramid(c.current);
    const GpuRun first = Run(params, {kVgPhaseFirst}, kVgPhaseFirst, last, current);
    const RefRun refFirst = Reference(params, kVgPhaseFirst, c.last, c.current);
    EXPECT_EQ(first.drawn, refFirst.drawn);
    EXPECT_EQ(first.drawn[0], c.firstDraws ? passing : kNone);
    // Both phases run again in one submission, since the second takes up what the first found
    // hidden. The last case shows the other side: clusters drawn in phase 1 are neither drawn nor
    // counted again, though the current pyramid would hide them.
    const GpuRun both = Run(params, {kVgPhaseFirst, kVgPhaseSecond}, kVgPhaseSecond, last, current);
    RefRun refBoth = Reference(params, kVgPhaseSecond, c.last, c.current);
    const RefRun refPhase1 = Reference(params, kVgPhaseFirst, c.last, c.current);
    // The counters add up over both phases, while the reference covers one phase at a time. The
    // occluded count needs no such sum, as only the second phase settles it.
    refBoth.clusters += refPhase1.clusters;
    refBoth.triangles += refPhase1.triangles;
    ExpectSame(both, refBoth);
    EXPECT_EQ(both.drawn[0], c.secondDraws ? passing : kNone);
    EXPECT_EQ(both.stats[2], c.counted ? uint32_t(passing.size()) : 0u);
    EXPECT_EQ(both.readBack[2], both.stats[2]) << "what vg_occluded reads";
    if (c.counted) EXPECT_EQ(both.stats[0], 0u);
  }
}

TEST_F(VirtualGeometryGpuTest, WithMeshShadersEachRunListsClusterNumbersAndTheirIndexedDrawsFollowForTheIndirectPath) {
  // the culling program runs here in its mesh-shader form; only the mesh draws need the hardware
  StartRenderer();
  VirtualGeometry built;
  std::shared_ptr<Mesh> sphere = BuiltSphere(built);
  std::shared_ptr<Mesh> square = HandMadeSquare();
  matrices = {glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -6)), glm::translate(glm::mat4(1.0f), glm::vec3(2, 0, -3))};
  AddDraws(sphere, 1);
  // Gives three jobs: the sphere and the first square share matrix 0, and the second square takes
  // matrix 1.
  AddDraws(square, 2);
  VgParams params = Params({0, 0, 0}, {0, 0, -1}, false, 1.0f);
  // The baseline, taken while misc.z is still 0. The sphere was registered first, so the square's
  // numbers are shifted here and the lists are compared with this run instead of the constants.
  const GpuRun indirect = Run(params, {kVgPhaseAll}, kVgPhaseAll);
  params.misc.z = 1.0f;
  struct Case {
    const char* label;
    std::vector<uint32_t> phases;
    uint32_t read;
    float last, current;
  } cases[] = {
      {"without occlusion", {kVgPhaseAll}, kVgPhaseAll, 1.0f, 1.0f},
      {"phase 1, in sight last frame", {kVgPhaseFirst}, kVgPhaseFirst, 1.0f, 1.0f},
      {"phase 2: hidden last frame, in sight now", {kVgPhaseFirst, kVgPhaseSecond}, kVgPhaseSecond, 0.05f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    VkImageView last = Pyramid(c.last), current = Pyramid(c.current);
    const GpuRun gpu = Run(params, c.phases, c.read, last, current);
    RefRun ref = Reference(params, c.read, c.last, c.current);
    if (c.read == kVgPhaseSecond) {
      const RefRun phase1 = Reference(params, kVgPhaseFirst, c.last, c.current);
      ref.clusters += phase1.clusters;
      ref.triangles += phase1.triangles;
    }
    ExpectSame(gpu, ref);
    ASSERT_EQ(gpu.drawn.size(), 3u);
    for (size_t j = 0; j < 3; ++j) {
      EXPECT_FALSE(gpu.drawn[j].empty()) << "job " << j;
      EXPECT_EQ(gpu.drawn[j], indirect.drawn[j]) << "job " << j << ": the same clusters as the indirect path";
    }
  }
}

TEST_F(VirtualGeometryGpuTest, SeventyThousandJobsAllReachTheirCommandsAcrossTwoBatches) {
  StartRenderer();
  std::shared_ptr<Mesh> square = HandMadeSquare();
  AddDraws(square, 70000);
  const VgParams params = Params({0, 0, 5}, {0, 0, 0});
  // Makes sure the count really crosses a batch boundary: 65,535 jobs and then 4,465.
  ASSERT_EQ(VgBatches(70000).size(), 2u);
  const GpuRun gpu = Run(params, {kVgPhaseAll}, kVgPhaseAll);
  ASSERT_EQ(gpu.drawn.size(), 70000u);
  size_t wrong = 0;
  // One tally instead of 70,000 expectations, so a failure prints a single line.
  for (const std::vector<uint32_t>& job : gpu.drawn) wrong += job != kRootOnly;
  EXPECT_EQ(wrong, 0u) << "every job, in either batch, draws its root";
  EXPECT_EQ(gpu.stats[0], 70000u);
  // Two triangles for each root.
  EXPECT_EQ(gpu.stats[1], 140000u);
}

}  // namespace
}  // namespace qs::vk::test
