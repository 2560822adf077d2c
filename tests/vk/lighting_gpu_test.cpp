// The renderer's lights and baked lighting in this process on SwiftShader with validation: the lamp
// tiles' cache over whole frames, the lamp clusters' compute pass, and the baked lighting's uploads.
#include <gtest/gtest.h>

#include <stb/stb_image_write.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/packing.hpp>

#include "app/core/Camera.h"
#include "render/GlObjects.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"
#include "scene/WorldSettings.h"
#include "vk/VkRendererCore.h"
#include "renderer_fixture.h"
#include "support/PlayerRunner.h"

namespace qs::vk::test {
namespace {

// Drives the renderer in two ways: Frame draws the whole scene and leaves its statistics and tiles
// to be read, while Cull runs the lamp culling alone on given spheres and copies its lists back to
// the CPU.
class LightingGpuTest : public RendererGpuTest {
 protected:
  void SetUp() override {
    RendererGpuTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before the renderer is touched.
    if (HasFatalFailure()) return;
    renderer.Settings().taa = false;
    renderer.Settings().ssao = renderer.Settings().prepass = false;
    box = MakeBoxMesh(glm::vec3(0.5f), 1.0f);
  }
  // A failed BeginFrame leaves only this helper; the calling test goes on. The fixed time step
  // keeps frames alike from run to run.
  void Frame() {
    ASSERT_TRUE(ctx.BeginFrame(true));
    renderer.Render(scene, camera, 1.0f / 60.0f);
    ctx.EndFrame();
  }
  // The world matrix is written directly, with no local transform behind it, so a test moves a box
  // by overwriting WorldTransform.
  Entity Box(const glm::vec3& at) {
    Entity e = scene.registry.Create();
    scene.registry.Emplace<WorldTransform>(e).world = glm::translate(glm::mat4(1.0f), at);
    scene.registry.Emplace<MeshRenderer>(e).primitives.push_back({box, material});
    return e;
  }
  Entity Lamp(const glm::vec3& at) {
    Entity e = scene.registry.Create();
    scene.registry.Emplace<WorldTransform>(e).world = glm::translate(glm::mat4(1.0f), at);
    Light& light = scene.registry.Emplace<Light>(e);
    light.kind = 1;
    // Short enough that lamps 10 m apart don't share a box: in the tile test each box is 1.5 m
    // from its own lamp and over 10 m from the other.
    light.range = 3.0f;
    light.intensity = 50.0f;
    return e;
  }
  // The clusters' lists after one culling pass.
  std::vector<uint32_t> Cull(const std::vector<glm::vec4>& spheres, float aspect = 16.0f / 9.0f) {
    // No frame is begun here, so the current slot is begun by hand before the culling is recorded.
    renderer.BeginSlot(ctx.currentFrame);
    bool recorded = false;
    ctx.Immediate([&](VkCommandBuffer cmd) { recorded = renderer.CullLamps(cmd, camera, aspect, spheres); });
    EXPECT_TRUE(recorded);
    // 16 x 9 tiles times 24 depth slices make 3456 clusters. Each has 64 words of 4 bytes, one
    // count and room for 63 lamp numbers, 884736 bytes in all. A change to the grid or the list
    // length must be made here and in Cell.
    const uint64_t size = 3456ull * 64 * 4;
    Buffer host = ctx.CreateBuffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    // A second submission copies the lists to memory the CPU can map. Reading them straight
    // afterwards relies on Immediate returning only once the GPU is done.
    ctx.Immediate([&](VkCommandBuffer cmd) {
      VkBufferCopy region{0, 0, size};
      vkCmdCopyBuffer(cmd, renderer.LampListBuffer().buffer, host.buffer, 1, &region);
    });
    // Mapped memory need not be coherent; without this the CPU could read stale bytes.
    vmaInvalidateAllocation(ctx.allocator, host.allocation, 0, VK_WHOLE_SIZE);
    std::vector<uint32_t> lists(size / 4);
    std::memcpy(lists.data(), host.mapped, size);
    ctx.DestroyBuffer(host);
    return lists;
  }
  // The index of a cluster's count word; its lamp numbers follow from the next word on. x is 0 to
  // 15, y 0 to 8 and k 0 to 23, so Cell(8, 4, 23) is (8 + 64 + 3312) * 64 = 216576.
  static uint32_t Cell(uint32_t x, uint32_t y, uint32_t k) { return (x + 16 * y + 144 * k) * 64; }

  Scene scene;
  Camera camera;
  std::shared_ptr<Mesh> box;
  std::shared_ptr<Material> material = std::make_shared<Material>();
};

TEST_F(LightingGpuTest, StillCastersKeepTheirTilesAndAMovedOneRedrawsOnlyItsLamp) {
  camera.position = {0.0f, 3.0f, 12.0f};
  const Entity overA = Lamp({-5.0f, 1.0f, 0.0f});
  Lamp({5.0f, 1.0f, 0.0f});
  const Entity a = Box({-5.0f, -0.5f, 0.0f});
  Box({5.0f, -0.5f, 0.0f});
  std::vector<uint32_t> redraws;
  // Redraws are kept for each frame, so the last two can be checked after the tiles have had time
  // to settle.
  for (int i = 0; i < 36; ++i) {
    Frame();
    redraws.push_back(renderer.Stats().shadow_redraws);
  }
  // Two lamps with six faces each.
  EXPECT_EQ(renderer.Stats().shadow_faces, 12u);
  EXPECT_GT(redraws[0], 0u) << "the first frame draws its tiles";
  EXPECT_EQ(redraws[34], 0u) << "casters still for 30 frames: nothing drawn again";
  EXPECT_EQ(redraws[35], 0u);
  // Fatal, because the signatures gathered next are compared by position after the move.
  ASSERT_EQ(renderer.ShadowTiles().size(), 12u);
  std::vector<uint64_t> before;
  // Signatures are copied out now, in the order of ShadowTiles, since the next frame may overwrite
  // the slots.
  for (const auto& t : renderer.ShadowTiles()) before.push_back(renderer.TileAtlas().Slots()[size_t(t.tile)].signature);

  // A lift of 0.1 m keeps the box under the same lamp, so the set of tiles stays the same and only
  // their contents change.
  scene.registry.Get<WorldTransform>(a).world = glm::translate(glm::mat4(1.0f), glm::vec3(-5.0f, -0.4f, 0.0f));
  Frame();
  EXPECT_GT(renderer.Stats().shadow_redraws, 0u);
  EXPECT_LE(renderer.Stats().shadow_redraws, 6u) << "only the moved box's lamp";
  const auto& tiles = renderer.ShadowTiles();
  int changed = 0;
  for (size_t i = 0; i < tiles.size(); ++i) {
    const uint64_t now = renderer.TileAtlas().Slots()[size_t(tiles[i].tile)].signature;
    // Dividing the key by 8 drops the part that tells one lamp's tiles apart. Tiles of the moved
    // box's lamp are only counted, as not every face need see the box; the other lamp's must match
    // exactly.
    if (tiles[i].view.key / 8 == uint64_t(uint32_t(overA)))
      changed += now != before[i];
    else
      EXPECT_EQ(now, before[i]) << "tile " << tiles[i].tile << " of the lamp over the still box";
  }
  EXPECT_GT(changed, 0) << "the moved box's tiles were drawn again";
}

TEST_F(LightingGpuTest, LampCullingFillsEachClusterInLampOrder) {
  camera.position = {0.0f, 0.0f, 0.0f};
  camera.near_plane = 0.1f;
  camera.far_plane = 100.0f;
  std::vector<uint32_t> none = Cull({});
  uint32_t nonZero = 0;
  // Only the first word of each list is looked at, as it holds the count.
  for (uint32_t c = 0; c < 3456; ++c) nonZero += none[c * 64] != 0;
  EXPECT_EQ(nonZero, 0u) << "no lamps: every count 0";

  // lamps all covering the cluster straight ahead at 5 m
  std::vector<glm::vec4> many(63, glm::vec4(0.0f, 0.0f, -5.0f, 0.3f));
  const float depth = 5.0f;
  const glm::vec2 grid = ClusterDepthRange(camera.near_plane, camera.far_plane);
  // Slices are spaced by the logarithm of depth: grid.x is the depth where slice 0 starts and
  // grid.y the number of slices per unit of natural log. The test has to use the same formula as
  // the culling to find the right slice.
  const uint32_t k = uint32_t(std::floor(std::log(depth / grid.x) * grid.y));
  std::vector<uint32_t> full = Cull(many);
  // Row 4 is the middle of the nine. With 16 columns the view's axis runs between columns 7 and 8,
  // and spheres of radius 0.3 on the axis reach into both.
  const uint32_t at = Cell(8, 4, k);
  ASSERT_EQ(full[at], 63u);
  for (uint32_t i = 0; i < 63; ++i) EXPECT_EQ(full[at + 1 + i], i) << "lamp order";
  many.push_back(glm::vec4(0.0f, 0.0f, -5.0f, 0.3f));
  // A list has room for 63 numbers after its count, so one lamp more turns the count into this
  // marker instead of 64.
  EXPECT_EQ(Cull(many)[at], 0xFFFFFFFFu) << "a 64th lamp";

  // a sphere round the camera touches the first slice of every tile
  std::vector<uint32_t> around = Cull({glm::vec4(0.0f, 0.0f, 0.0f, 0.5f)});
  for (uint32_t y = 0; y < 9; ++y)
    for (uint32_t x = 0; x < 16; ++x) EXPECT_EQ(around[Cell(x, y, 0)], 1u) << x << "," << y;
  // The sphere ends 0.5 m from the camera, far short of the last slice, which lies towards the 100
  // m far plane.
  EXPECT_EQ(around[Cell(8, 4, 23)], 0u);
}

TEST_F(LightingGpuTest, AnOrthographicCameraCullsInStraightColumns) {
  camera.ortho = true;
  camera.ortho_size = 10.0f;
  camera.near_plane = 0.1f;
  camera.far_plane = 400.0f;
  const glm::vec2 grid = ClusterDepthRange(camera.near_plane, camera.far_plane);
  // Under perspective the same sphere would cover other columns at 100 m than at 10 m; here both
  // depths must give the same two.
  for (float depth : {10.0f, 100.0f}) {
    SCOPED_TRACE(depth);
    // x 2..3 of a view 10 wide: tiles 11 and 12 at any depth
    std::vector<uint32_t> lists = Cull({glm::vec4(2.5f, 0.0f, -depth, 0.5f)}, 1.0f);
    const uint32_t k = uint32_t(std::floor(std::log(depth / grid.x) * grid.y));
    // With an aspect of 1 the view spans x from -5 to 5 in tiles 0.625 wide, so the sphere's edges
    // at 2 and 3 fall at 11.2 and 12.8. Vertically it lies within row 4, which covers about -0.56
    // to 0.56.
    for (uint32_t x = 0; x < 16; ++x) EXPECT_EQ(lists[Cell(x, 4, k)], (x == 11 || x == 12) ? 1u : 0u) << x;
    EXPECT_EQ(lists[Cell(12, 4, 0)], 0u) << "nothing near the camera";
  }
}

TEST_F(LightingGpuTest, BakedLightingUploadsOnlyWhatChanged) {
  qs::test::TempDir dir;
  const std::string lightmap = (dir / "lm.png").string();
  const unsigned char red[4 * 4 * 3] = {255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0,
                                        255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0,
                                        255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0};
  // The last argument is the row stride: 4 pixels of 3 bytes.
  ASSERT_NE(stbi_write_png(lightmap.c_str(), 4, 4, 3, red, 12), 0);
  WorldSettings world;
  world.lightmap = lightmap;
  renderer.UpdateBakedLighting(world);
  EXPECT_TRUE(renderer.HasLevelLightmap());
  EXPECT_EQ(renderer.BakedLightingCounts().waits, 1u);
  EXPECT_EQ(renderer.BakedLightingCounts().lightmapLoads, 1u);

  // Nothing in the settings differs from the last call, so both counters must stand still.
  renderer.UpdateBakedLighting(world);
  EXPECT_EQ(renderer.BakedLightingCounts().waits, 1u) << "the same paths: no wait, no upload";
  EXPECT_EQ(renderer.BakedLightingCounts().lightmapLoads, 1u);

  // No such file is written, so no probes load below, yet the changed path by itself costs a
  // second wait.
  world.light_probes = (dir / "probes.qslp").string();
  renderer.UpdateBakedLighting(world);
  EXPECT_EQ(renderer.BakedLightingCounts().waits, 2u);
  EXPECT_EQ(renderer.BakedLightingCounts().lightmapLoads, 1u) << "a changed probe path reloads only the probes";
  EXPECT_TRUE(renderer.HasLevelLightmap());
  EXPECT_FALSE(renderer.LevelProbes().Loaded());

  // The paths stay as they were; it is this call that makes the next update load the lightmap
  // again.
  renderer.NewLevel();
  renderer.UpdateBakedLighting(world);
  EXPECT_EQ(renderer.BakedLightingCounts().lightmapLoads, 2u) << "a new level loads what it names again";
  world.lightmap.clear();
  renderer.UpdateBakedLighting(world);
  EXPECT_FALSE(renderer.HasLevelLightmap()) << "no lightmap: the placeholder";
}

TEST_F(LightingGpuTest, ANewCellGenerationUploadsEverySlotAndLaterOnlyTheDirtyOnes) {
  // Three lightmaps of 2 x 2 texels with four floats each.
  std::vector<std::vector<float>> lightmaps(3, std::vector<float>(2 * 2 * 4, 0.5f));
  CellLightingView view;
  view.cellsWithLighting = 3;
  view.generation = 7;
  view.atlasSize = 2;
  view.grid = {0, 0, 3, 1};
  view.slotTable = {0, -1, 1, -1, 2, -1};
  // The slots point into lightmaps, so that vector must outlive the view and not be resized. The
  // upload empties the vectors through these pointers.
  for (int s = 0; s < 3; ++s) view.slots.push_back({s, &lightmaps[size_t(s)], nullptr});
  renderer.UpdateCellLighting(view);
  EXPECT_EQ(renderer.BakedLightingCounts().lastCellSlots, (std::vector<int32_t>{0, 1, 2}));
  for (const auto& l : lightmaps) EXPECT_TRUE(l.empty()) << "the CPU copy goes after its upload";

  // The first upload emptied this vector, so it needs new texels before the slot can be sent
  // again.
  lightmaps[1].assign(2 * 2 * 4, 1.0f);
  // The slot is named twice but must be uploaded once.
  view.dirty = {1, 1};
  renderer.UpdateCellLighting(view);
  EXPECT_EQ(renderer.BakedLightingCounts().lastCellSlots, (std::vector<int32_t>{1}));
  const uint32_t waits = renderer.BakedLightingCounts().waits;
  renderer.UpdateCellLighting(view);
  EXPECT_EQ(renderer.BakedLightingCounts().waits, waits) << "nothing dirty, nothing new: no work";
  // The slot is dirty and its lightmap is filled again below, so a cell of -1 is the one thing
  // left to stop the upload.
  view.slots[2].cell = -1;  // its cell left
  view.dirty = {2};
  lightmaps[2].assign(2 * 2 * 4, 1.0f);
  renderer.UpdateCellLighting(view);
  EXPECT_TRUE(renderer.BakedLightingCounts().lastCellSlots.empty()) << "an empty slot is not uploaded";
}

TEST(BakedLighting, FloatsBecomeClampedRoundedHalves) {
  // The largest finite half is 65504, so 1e6 would become infinity without the clamp to 60000.
  // Halves just above 1 are 1/1024 apart, so 1 + 1/4096 rounds back to 1.
  const float values[] = {0.0f, 1.0f, -2.5f, 1e6f, -1e6f, 1.0f + 1.0f / 4096.0f, 60000.0f};
  const std::vector<uint16_t> h = FloatsToHalves(values, 7);
  ASSERT_EQ(h.size(), 7u);
  EXPECT_EQ(h[0], 0x0000);
  EXPECT_EQ(h[1], 0x3C00);
  EXPECT_EQ(h[2], 0xC100);
  EXPECT_EQ(h[3], glm::packHalf1x16(60000.0f)) << "clamped";
  EXPECT_EQ(h[4], glm::packHalf1x16(-60000.0f));
  EXPECT_NEAR(glm::unpackHalf1x16(h[5]), 1.0f, 1e-3f) << "rounded to the nearest half";
  EXPECT_NE(h[3], 0x7C00) << "never infinity";
}

TEST(BakedLighting, ProbeTexelsFollowTheShadersLayout) {
  const int nx = 8, ny = 4, nz = 6;
  // Each probe has 27 SH floats and 6 distances.
  std::vector<float> sh(size_t(nx) * ny * nz * 27), distances(size_t(nx) * ny * nz * 6);
  for (size_t i = 0; i < sh.size(); ++i) sh[i] = float(i);
  // Distances are negative and start at -1, so none can be mistaken for an SH value or for the
  // zeros that pad a texel.
  for (size_t i = 0; i < distances.size(); ++i) distances[i] = -float(i) - 1.0f;
  const std::vector<float> t = PackProbeTexels(nx, ny, nz, sh, distances);
  // Each probe takes nine texels of four floats, laid out as nine tiles side by side along x:
  // seven hold the 27 SH floats and two the 6 distances. Hence 8 * 9 = 72 columns.
  ASSERT_EQ(t.size(), size_t(72) * 4 * 6 * 4) << "an 8 x 4 x 6 grid makes a 72 x 4 x 6 image";
  // probe (3, 2, 5): float l of its SH in tile l / 4, component l mod 4
  const size_t probe = (5 * 4 + 2) * 8 + 3;
  auto texel = [&](int tile, int component) { return t[(((5 * 4 + 2) * 72) + 3 + 8 * tile) * 4 + size_t(component)]; };
  // The probe's index is 22 * 8 + 3 = 179, so its SH runs from 4833 in tile 0 to 4859 in tile 6,
  // component 2. Its distances run from -1075 in tile 7 to -1080 in tile 8, component 1.
  EXPECT_EQ(texel(0, 0), float(probe * 27));
  EXPECT_EQ(texel(6, 2), float(probe * 27 + 26));
  EXPECT_EQ(texel(6, 3), 0.0f);
  EXPECT_EQ(texel(7, 0), -float(probe * 6) - 1.0f);
  EXPECT_EQ(texel(8, 1), -float(probe * 6 + 5) - 1.0f);
  EXPECT_EQ(texel(8, 2), 0.0f);
  EXPECT_TRUE(PackProbeTexels(nx, ny, nz, {}, {}).empty()) << "short data packs nothing";
}

TEST(BakedLighting, CellUploadPlans) {
  CellLightingView three;
  three.cellsWithLighting = 3;
  three.generation = 2;
  three.slots.resize(3);
  three.atlasSize = 4;
  struct Case {
    const char* label;
    CellLightingView view;
    // The generation uploaded last; the view's is 2, so 1 asks for every slot and 2 only for the
    // dirty ones.
    uint32_t remembered;
    bool arrays;
    bool work;
    std::vector<int32_t> slots;
  } cases[] = {
      {"a new generation", three, 1, true, true, {0, 1, 2}},
      {"the same, nothing dirty", three, 2, true, false, {}},
      {"the same, arrays missing", three, 2, false, true, {}},
      {"no cells with lighting", CellLightingView{}, 1, false, false, {}},
  };
  for (const Case& c : cases) {
    const CellUploadPlan plan = PlanCellUpload(c.view, c.remembered, c.arrays, c.arrays);
    // Work and slots are checked apart because missing arrays are work even when no slot is to be
    // uploaded.
    EXPECT_EQ(plan.work, c.work) << c.label;
    EXPECT_EQ(plan.slots, c.slots) << c.label;
  }
  // 2 comes twice and 9 lies beyond the three slots, so only 0 and 2 may remain.
  three.dirty = {2, 0, 2, 9};
  const CellUploadPlan dirty = PlanCellUpload(three, 2, true, true);
  EXPECT_EQ(dirty.slots, (std::vector<int32_t>{0, 2})) << "sorted, once each, within the slots";
}

}  // namespace
}  // namespace qs::vk::test
