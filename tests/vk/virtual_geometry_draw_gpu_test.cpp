// Virtual geometry through the renderer's frame on SwiftShader with validation. SwiftShader has
// multi-draw indirect but no counted draws, so the harness says the device has them and records
// each counted draw as a plain indirect draw of the count an identical frame read back: the
// gathering, the jobs, the culling and DrawVirtual all run as on a device that has them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <glm/gtc/matrix_transform.hpp>

#include "anim/AnimComponents.h"
#include "app/core/Camera.h"
#include "render/GlObjects.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "render/VirtualGeometry.h"
#include "scene/GameplayKeyImport.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "vk/VkRendererCore.h"
#include "renderer_fixture.h"
#include "vg_reference.h"

namespace qs::vk::test {
namespace {

// Builds small scenes and checks which meshes become virtual geometry, what hides them, when their
// shadows are redrawn and that their picture matches the ordinary lists. VirtualGeometryDrawTest
// prepares a black scene without effects; its tests either gather the scene through View or render
// a whole Frame and read the picture and statistics. VirtualGeometryPictureTest renders one scene
// three times: through the ordinary lists, as clusters to learn the draw counts, and as clusters
// drawn with those counts. The counts fit only an identical frame, so scene, camera and settings
// must stay as they are between the last two.
constexpr uint32_t kWidth = 160, kHeight = 120;

// The default sphere has 64 * 32 * 2 = 4096 triangles, the 32 by 16 one 1024.
std::shared_ptr<Mesh> ClusteredSphere(int segments = 64, int rings = 32) {
  std::vector<Vertex> vertices;
  std::vector<uint32_t> indices;
  UvSphere(segments, rings, vertices, indices);
  auto mesh = std::make_shared<Mesh>(std::move(vertices), std::move(indices));
  MakeVirtualGeometry(*mesh);
  return mesh;
}

class VirtualGeometryDrawTest : public RendererGpuTest {
 protected:
  VirtualGeometryDrawTest() : RendererGpuTest({kWidth, kHeight}) {}
  // The flag has to be set before the renderer starts, since the renderer is to behave as on a
  // device with counted draws from then on.
  void BeforeRenderer() override {
    ASSERT_FALSE(ctx.countedDraws) << "SwiftShader has no counted draws";
    ctx.countedDraws = true;  // the harness stands in for them
  }
  void SetUp() override {
    RendererGpuTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // lines below would go on with a renderer that may not have started.
    if (HasFatalFailure()) return;
    VkRendererSettings& s = renderer.Settings();
    // With the effects, the sky light and the ambient light off, a pixel depends on little more
    // than the geometry that covers it.
    s.bloom = s.ssao = s.ssr = s.volumetrics = s.prepass = false;
    s.taa = s.motion_blur = s.dof = false;
    scene.settings.sky_zenith = scene.settings.sky_horizon = glm::vec3(0.0f);
    scene.settings.ambient = 0.0f;
    camera.position = glm::vec3(0.0f);
    camera.yaw = -90.0f;  // along -Z
  }
  void TearDown() override {
    renderer.Shutdown();
    ctx.countedDraws = false;
    RendererGpuTest::TearDown();
  }

  // Without a material the mesh gets a black one that glows green, so it shows whatever the
  // lighting, and the tests can tell it by green standing more than 40 above red. Callers that
  // need a scale overwrite the world matrix afterwards.
  Entity Add(const std::shared_ptr<Mesh>& mesh, glm::vec3 at, std::shared_ptr<Material> material = nullptr) {
    if (!material) {
      material = std::make_shared<Material>();
      material->base_color = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
      material->emissive = glm::vec3(0.2f, 0.9f, 0.3f);
    }
    Entity e = scene.registry.Create();
    scene.registry.Emplace<WorldTransform>(e).world = glm::translate(glm::mat4(1.0f), at);
    scene.registry.Emplace<MeshRenderer>(e).primitives.push_back({mesh, material});
    return e;
  }
  // Lets a test call GatherMeshes without a frame. The matrices are computed here while the camera
  // is passed as a pointer, so a view must be made again after the camera moves.
  VkRenderer::Core::GatherView View() {
    VkRenderer::Core::GatherView view;
    view.camera = &camera;
    view.viewProj[0] = view.viewProj[1] = camera.Projection(float(kWidth) / float(kHeight)) * camera.View();
    view.renderHeight = float(kHeight);
    return view;
  }
  std::vector<uint8_t> Frame() {
    std::vector<uint8_t> picture;
    EXPECT_TRUE(ctx.BeginFrame(true));
    renderer.Render(scene, camera, 1.0f / 60.0f);
    // The picture is asked for between Render and EndFrame. The callback fills a local by
    // reference, so it has to run before Frame returns; the pixels are packed RGB, 160 * 120 * 3 =
    // 57600 bytes.
    ctx.pictureRequest = [&](const uint8_t* rgb, uint32_t w, uint32_t h) { picture.assign(rgb, rgb + size_t(w) * h * 3); };
    ctx.EndFrame();
    // After this wait no GPU work is left, so the caller may read back the frame's buffers or
    // change the scene.
    vkDeviceWaitIdle(ctx.device);
    return picture;
  }

  Scene scene;
  Camera camera;
};

TEST_F(VirtualGeometryDrawTest, OnlyAPlainClusteredMeshIsRoutedToVirtualGeometry) {
  struct Case {
    const char* label;
    bool virtualDraw;
  } cases[] = {{"plain", true},          {"skinned", false},       {"shape keys", false},
               {"camera cut-out", false}, {"one triangle", false}, {"setting off", false},
               {"no counted draws", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    scene.registry.Clear();
    renderer.NewLevel();
    // Both switches are set anew in every pass, so the case that turns one off doesn't carry over
    // to the next.
    renderer.Settings().virtual_geometry = std::string(c.label) != "setting off";
    ctx.countedDraws = std::string(c.label) != "no counted draws";
    std::shared_ptr<Mesh> mesh;
    auto material = std::make_shared<Material>();
    if (std::string(c.label) == "one triangle") {
      Vertex a, b, d;
      b.position = glm::vec3(1, 0, 0);
      d.position = glm::vec3(0, 1, 0);
      mesh = std::make_shared<Mesh>(std::vector<Vertex>{a, b, d}, std::vector<uint32_t>{0, 1, 2});
      // One triangle doesn't get clusters, so the mesh stays an ordinary one.
      MakeVirtualGeometry(*mesh);
      EXPECT_FALSE(mesh->HasClusters());
    } else {
      mesh = ClusteredSphere(32, 16);
      ASSERT_TRUE(mesh->HasClusters());
    }
    if (std::string(c.label) == "camera cut-out") material->camera_cutout = 0.5f;
    // Shape keys need both halves: one offset per vertex on the mesh and, once the entity exists,
    // a weight on it.
    if (std::string(c.label) == "shape keys") {
      std::vector<std::vector<glm::vec3>> deltas(1, std::vector<glm::vec3>(mesh->vertices.size(), glm::vec3(0.1f)));
      mesh->SetMorphTargets(deltas, {});
    }
    const Entity e = Add(mesh, {0, 0, -5}, material);
    if (std::string(c.label) == "skinned") {
      Entity joint = scene.registry.Create();
      scene.registry.Emplace<WorldTransform>(joint);
      scene.registry.Emplace<Skin>(e).joints = {joint};
    }
    if (std::string(c.label) == "shape keys") scene.registry.Emplace<MorphWeights>(e).weights = {1.0f};
    renderer.GatherMeshes(scene, View());
    // The mesh must turn up in exactly one of the two lists: the virtual draws when nothing stands
    // against it, the opaque list otherwise.
    EXPECT_EQ(renderer.VirtualGeometry().draws.size(), c.virtualDraw ? 1u : 0u);
    EXPECT_EQ(renderer.Lists().opaque.size(), c.virtualDraw ? 0u : 1u) << "drawn through the ordinary lists instead";
  }
}

TEST_F(VirtualGeometryDrawTest, CpuOcclusionMarksTheClusteredInstancesAWallHidesAndTheCameraLeavesThemOut) {
  renderer.Settings().occlusion = true;
  struct Case {
    const char* label;
    bool wall;
    glm::vec3 sphere;
    bool skipUnseen;
    bool hidden;
  } cases[] = {
      {"behind the wall", true, {0, 0, -9}, true, true},
      {"beside the wall, in sight", true, {6, 0, -9}, true, false},
      {"in front of the wall", true, {0, 0, -2}, true, false},
      {"no wall: nothing occludes", false, {0, 0, -9}, true, false},
      // drawn for shadows only: not in the camera's view, so not tested
      {"behind the camera", true, {0, 0, 9}, false, false},
  };
  const std::shared_ptr<Mesh> sphere = ClusteredSphere(32, 16);
  const std::shared_ptr<Mesh> wall = MakeBoxMesh(glm::vec3(2.0f, 2.0f, 0.1f), 1.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    scene.registry.Clear();
    renderer.Settings().skip_unseen = c.skipUnseen;
    if (c.wall) Add(wall, {0, 0, -5});
    Add(sphere, c.sphere);
    renderer.Stats() = RenderStats{};
    renderer.GatherMeshes(scene, View());
    const VgState& vg = renderer.VirtualGeometry();
    ASSERT_EQ(vg.draws.size(), 1u);
    EXPECT_EQ(vg.draws[0].occluded, c.hidden);
    EXPECT_EQ(renderer.Stats().occluded, c.hidden ? 1u : 0u);
    // the sphere is a candidate too; it never hides itself
    EXPECT_GE(renderer.Stats().occluders, 1u);
    // The jobs are built from the same draws to show what the flag does: a hidden draw stays in
    // the list, gets no job in the camera's set 0 and still gets one in the lamp set.
    VgSetViews views;
    views.camera = FrustumPlanes(View().viewProj[0]);
    views.lampTiles = true;
    const VgJobList jobs = BuildVgJobs(vg.draws, views);
    const bool inView = c.sphere.z < 0.0f;
    EXPECT_EQ(jobs.sets[0].size(), inView && !c.hidden ? 1u : 0u) << "what the camera draws";
    EXPECT_EQ(jobs.sets[kVgLampSet].size(), 1u) << "shadows still take it";
  }
}

TEST_F(VirtualGeometryDrawTest, AStillClusteredCasterKeepsItsLampTileAndAMovedOneRedrawsIt) {
  renderer.VirtualGeometry().countedDraw = [](VkCommandBuffer, VkBuffer, VkDeviceSize, VkBuffer, VkDeviceSize, uint32_t,
                                              uint32_t) {};  // the tile cache's choice is what counts here
  const Entity sphere = Add(ClusteredSphere(32, 16), {0, 0, -5});
  const Entity lamp = scene.registry.Create();
  scene.registry.Emplace<WorldTransform>(lamp).world =
      glm::translate(glm::mat4(1.0f), glm::vec3(0, 3, -5)) *
      glm::rotate(glm::mat4(1.0f), glm::radians(-90.0f), glm::vec3(1, 0, 0));  // looking down
  Light& light = scene.registry.Emplace<Light>(lamp);
  light.kind = 2;
  light.range = 6.0f;
  light.intensity = 50.0f;
  std::vector<uint32_t> redraws;
  // 32 frames take the sphere past the 30 it must stand still: the frame at index 5 still redraws
  // the tile, the one at index 31 doesn't.
  for (int i = 0; i < 32; ++i) {
    Frame();
    redraws.push_back(renderer.Stats().shadow_redraws);
  }
  ASSERT_EQ(renderer.VirtualGeometry().draws.size(), 1u);
  ASSERT_TRUE(renderer.Lists().opaque.empty()) << "the only caster is clustered";
  ASSERT_EQ(renderer.ShadowTiles().size(), 1u);
  EXPECT_EQ(renderer.Stats().vg_instances, 2u) << "the camera's job and the lamp tiles'";
  const int tile = renderer.ShadowTiles()[0].tile;
  EXPECT_EQ(redraws[0], 1u) << "the first frame draws the tile";
  EXPECT_EQ(redraws[5], 1u) << "a caster not yet still for 30 frames redraws it";
  EXPECT_EQ(redraws[31], 0u) << "still for 30 frames: kept";
  const uint64_t still = renderer.TileAtlas().Slots()[size_t(tile)].signature;
  EXPECT_NE(still, 0u) << "the clustered caster is in the signature";

  // A shift of 0.2 is enough: the tile is drawn again in the next frame and its slot counts as
  // dynamic.
  scene.registry.Get<WorldTransform>(sphere).world = glm::translate(glm::mat4(1.0f), glm::vec3(0.2f, 0, -5));
  Frame();
  EXPECT_EQ(renderer.Stats().shadow_redraws, 1u) << "moved: drawn again";
  EXPECT_TRUE(renderer.TileAtlas().Slots()[size_t(tile)].dynamic);
}

TEST_F(VirtualGeometryDrawTest, AMirrorShowsAClusteredSphereOnlyItCanSeeAsTheOrdinaryListsDrawIt) {
  renderer.Settings().ssr = renderer.Settings().taa = true;  // the mirror needs both
  renderer.Settings().occlusion = false;
  // the camera looks along -Z at a mirror filling its view; the sphere stands behind the camera
  auto glass = std::make_shared<Material>();
  glass->metallic = 1.0f;
  glass->roughness = 0.02f;
  const Entity mirror = Add(MakeBoxMesh(glm::vec3(4.0f, 4.0f, 0.05f), 1.0f), {0, 0, -2}, glass);
  scene.registry.Emplace<Mirror>(mirror);
  const Entity sphere = Add(ClusteredSphere(32, 16), {0, 0, 5});
  // Replaces the matrix from Add: scaled to radius 2.5 and centred at z 5, the sphere starts 2.5
  // behind the camera and can only be seen in the mirror.
  scene.registry.Get<WorldTransform>(sphere).world = glm::scale(glm::translate(glm::mat4(1.0f), {0, 0, 5}), glm::vec3(2.5f));
  std::vector<uint8_t> pictures[2];
  for (bool clustered : {false, true}) {
    SCOPED_TRACE(clustered ? "virtual geometry" : "ordinary lists");
    renderer.Settings().virtual_geometry = clustered;
    // Only the last of the four frames is kept, so the temporal effects have earlier frames to
    // draw on.
    for (int f = 0; f < 4; ++f) pictures[clustered] = Frame();
    ASSERT_TRUE(renderer.Lists().mirror);
    EXPECT_EQ(renderer.VirtualGeometry().draws.size(), clustered ? 1u : 0u);
    ASSERT_EQ(pictures[clustered].size(), size_t(kWidth) * kHeight * 3);
    // straight behind the camera, so in the middle of the mirror
    const uint8_t* middle = &pictures[clustered][(size_t(kHeight / 2) * kWidth + kWidth / 2) * 3];
    EXPECT_GT(middle[1], middle[0] + 40) << "the sphere's green in the mirror";
  }
  // Averages the absolute difference per channel over 19200 pixels, so a few strongly differing
  // edge pixels pass: 300 pixels that differ by 150 give 45000 / 19200, about 2.3, which is under
  // 3.
  double difference[3] = {};
  for (size_t i = 0; i < pictures[0].size(); ++i) difference[i % 3] += std::abs(int(pictures[0][i]) - int(pictures[1][i]));
  for (double channel : difference)
    EXPECT_LT(channel / double(pictures[0].size() / 3), 3.0) << "the mirror through the ordinary lists and as clusters";
}

// The sphere's picture through the ordinary lists and through virtual geometry (the second with
// the counts an identical frame read back), and how many counted draws and clusters the second drew.
struct BothWays {
  std::vector<uint8_t> ordinary, clustered;
  // One count per job, in the order of the counts buffer. It stays empty until the first clustered
  // frame has been read back.
  std::vector<uint32_t> known;
  uint32_t drawn = 0, countedDraws = 0;
};

class VirtualGeometryPictureTest : public VirtualGeometryDrawTest {
 protected:
  BothWays DrawBothWays() {
    BothWays out;
    Add(ClusteredSphere(), {0, 0, -4});
    renderer.Settings().virtual_geometry = false;
    out.ordinary = Frame();
    EXPECT_EQ(out.ordinary.size(), size_t(kWidth) * kHeight * 3);
    EXPECT_TRUE(renderer.VirtualGeometry().draws.empty());

    renderer.Settings().virtual_geometry = true;
    VgState& vg = renderer.VirtualGeometry();
    vg.countedDraw = [&out](VkCommandBuffer cmd, VkBuffer commands, VkDeviceSize offset, VkBuffer,
                            VkDeviceSize countOffset, uint32_t maxDraws, uint32_t stride) {
      // Each count is a 32-bit word, so byte offset 8 is slot 2.
      const size_t slot = size_t(countOffset / 4);
      // A slot with no known count draws nothing, which is the case for all of them in the first
      // clustered frame.
      if (slot >= out.known.size()) return;
      const uint32_t count = std::min(out.known[slot], maxDraws);
      if (count > 0) vkCmdDrawIndexedIndirect(cmd, commands, offset, count, stride);
      out.drawn += count;
      out.countedDraws += 1;
    };
    Frame();  // draws nothing: the counts aren't known yet
    EXPECT_EQ(vg.draws.size(), 1u);
    EXPECT_TRUE(renderer.Lists().opaque.empty()) << "the sphere went to virtual geometry";
    const uint32_t jobs = uint32_t(vg.jobs.jobs.size());
    EXPECT_GE(jobs, 1u);
    // Vulkan allows neither a buffer nor a copy of size zero, hence the minimum of one word here
    // and the check before the copy.
    Buffer host = ctx.CreateBuffer(std::max(jobs, 1u) * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    ctx.Immediate([&](VkCommandBuffer cmd) {
      VkBufferCopy region{0, 0, jobs * 4};
      if (jobs > 0) vkCmdCopyBuffer(cmd, vg.slots[vg.slot].counts.buffer, host.buffer, 1, &region);
    });
    // Host memory may not be coherent, so the GPU's writes are made visible before they are read;
    // the words are copied out before DestroyBuffer takes the mapping away.
    vmaInvalidateAllocation(ctx.allocator, host.allocation, 0, VK_WHOLE_SIZE);
    const uint32_t* words = static_cast<const uint32_t*>(host.mapped);
    out.known.assign(words, words + jobs);
    ctx.DestroyBuffer(host);
    out.clustered = Frame();
    return out;
  }
  // The pictures agree but for the silhouette's cut pixel and a stray seam pixel inside it.
  void ExpectSamePicture(const BothWays& p) {
    ASSERT_EQ(p.clustered.size(), p.ordinary.size());
    auto at = [&](const std::vector<uint8_t>& q, int x, int y) { return &q[(size_t(y) * kWidth + size_t(x)) * 3]; };
    // the sphere's own green: neither the black sky nor the grey ground below the horizon
    auto lit = [&](const std::vector<uint8_t>& q, int x, int y) { return at(q, x, y)[1] > at(q, x, y)[0] + 40; };
    EXPECT_TRUE(lit(p.clustered, kWidth / 2, kHeight / 2)) << "the sphere in its colour where it stands";
    EXPECT_FALSE(lit(p.clustered, 4, 4));
    EXPECT_FALSE(lit(p.clustered, 4, int(kHeight) - 4));
    // Differing pixels have a channel more than 48 apart; those away from the edge have no change
    // between lit and unlit close by in the ordinary picture.
    int differing = 0, awayFromEdge = 0, sphere = 0;
    for (int y = 0; y < int(kHeight); ++y)
      for (int x = 0; x < int(kWidth); ++x) {
        sphere += lit(p.ordinary, x, y);
        bool differs = false;
        for (int k = 0; k < 3; ++k)
          differs = differs || std::abs(int(at(p.ordinary, x, y)[k]) - int(at(p.clustered, x, y)[k])) > 48;
        if (!differs) continue;
        ++differing;
        bool nearEdge = false;
        // Looks at the 5 by 5 pixels around, clamped at the border: a pixel is near the edge when
        // one of them is lit and it isn't, or the other way round.
        for (int dy = -2; dy <= 2 && !nearEdge; ++dy)
          for (int dx = -2; dx <= 2 && !nearEdge; ++dx) {
            const int u = std::clamp(x + dx, 0, int(kWidth) - 1), v = std::clamp(y + dy, 0, int(kHeight) - 1);
            nearEdge = lit(p.ordinary, u, v) != lit(p.ordinary, x, y);
          }
        awayFromEdge += !nearEdge;
      }
    EXPECT_GT(sphere, 1000) << "the sphere fills a good part of the picture";
    // the silhouette moves by the cut's pixel of error; inside it no pixel differs: where levels
    // meet the cut is closed
    EXPECT_EQ(awayFromEdge, 0) << differing << " pixels differ";
    // Integer division: a sphere of 1234 pixels allows 123 differing ones.
    EXPECT_LE(differing, sphere / 10);
  }
};

TEST_F(VirtualGeometryPictureTest, TheCulledClustersDrawTheSpherePictureOfTheOrdinaryListsWithinAnEdgePixel) {
  const BothWays p = DrawBothWays();
  ASSERT_FALSE(p.known.empty());
  ASSERT_GT(p.known[0], 0u);
  // The first clustered frame knew no counts and added nothing, so drawn holds the second frame
  // alone.
  EXPECT_EQ(p.drawn, p.known[0]) << "the camera's clusters were drawn";
  Frame();  // two frames later the slot's statistics are read
  EXPECT_EQ(renderer.Stats().vg_instances, 1u);
  EXPECT_EQ(renderer.Stats().vg_clusters, p.known[0]);
  EXPECT_GT(renderer.Stats().vg_triangles, 0u);
  ExpectSamePicture(p);
}

TEST_F(VirtualGeometryPictureTest, WithMsaaTheInPassPrePassDrawsTheClustersBeforeTheScenePassShadesThem) {
  // The renderer was started for the context's earlier targets and sample count, so it is shut
  // down before they change and started again after.
  renderer.Shutdown();
  ctx.singleTarget = true;
  ctx.msaaSamples = 4;
  ASSERT_TRUE(renderer.Init(ctx));
  renderer.Settings().prepass = true;  // the single-target tier has no ambient occlusion to ask for it
  renderer.Settings().bloom = renderer.Settings().taa = renderer.Settings().ssr = false;
  const BothWays p = DrawBothWays();
  ASSERT_FALSE(p.known.empty());
  ASSERT_GT(p.known[0], 0u);
  EXPECT_EQ(p.countedDraws, 2u) << "one counted draw in the in-pass pre-pass, one in the scene pass";
  // The frame draws the same clusters twice: with 100 known, drawn is 200.
  EXPECT_EQ(p.drawn, 2 * p.known[0]);
  ExpectSamePicture(p);  // the scene pass's shading meets the pre-pass's depth: no holes
  ctx.singleTarget = false;
  ctx.msaaSamples = 1;
}

}  // namespace
}  // namespace qs::vk::test
