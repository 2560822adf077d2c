// The renderer's GPU meshes, buffers and level textures on SwiftShader with validation: the two
// growth rules, the pools filled once per mesh and grown past 4 MiB with their contents kept, the
// deforming uploads, table positions from 9 with their failures, and the level change.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "render/GlObjects.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Texture.h"
#include "vk/VkRendererCore.h"
#include "context_fixture.h"

namespace qs::vk::test {
namespace {

// The renderer lives inside the base fixture's set-up: Init comes after GpuTest::SetUp and
// Shutdown before GpuTest::TearDown, because its objects are made on that context.
class RendererMeshesTest : public GpuTest {
 protected:
  void SetUp() override {
    glObjectsEnabled = false;  // meshes keep their lists and take no OpenGL pool ranges
    GpuTest::SetUp();
    ASSERT_TRUE(renderer.Init(ctx));
  }
  void TearDown() override {
    renderer.Shutdown();
    GpuTest::TearDown();
  }
  // Runs the deforming uploads of slot 0 in one submission.
  void Deform() {
    // The tests read the pools right after this returns, so they rely on Immediate having finished
    // the work on the GPU.
    ctx.Immediate([&](VkCommandBuffer cmd) {
      renderer.UploadDeforming(cmd, const_cast<VkRenderer::Core::PerFrame&>(renderer.Slot(0)));
    });
  }
  // first and count are in records of 16 bytes, one vec4 each, while ReadBuffer takes bytes, size
  // before offset. MorphRecords(4, 1) reads 16 bytes from byte 64.
  std::vector<glm::vec4> MorphRecords(uint64_t first, size_t count) {
    std::vector<uint8_t> bytes = ReadBuffer(const_cast<Buffer&>(renderer.MorphPool()), count * 16, first * 16);
    std::vector<glm::vec4> out(count);
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
  }

  VkRenderer owner;
  VkRenderer::Core& renderer = owner.Internals();
};

// Makes a triangle list, not strip topology: n vertices give n - 2 triangles and 3 * (n - 2)
// indices, so 30 give 84. The loop tests i + 2 < vertices because vertices - 2 would wrap round
// below two vertices.
std::shared_ptr<Mesh> Strip(size_t vertices, float x = 0.0f) {
  std::vector<Vertex> v(vertices);
  for (size_t i = 0; i < vertices; ++i) v[i].position = {x + float(i), float(i % 7), 0.0f};
  std::vector<uint32_t> indices;
  for (uint32_t i = 0; i + 2 < vertices; ++i) indices.insert(indices.end(), {i, i + 1, i + 2});
  return std::make_shared<Mesh>(std::move(v), std::move(indices));
}

TEST_F(RendererMeshesTest, EnsureBufferAndGrowFollowTheirSizes) {
  struct Case {
    uint64_t ask;
    uint64_t made;
  };
  // EnsureBuffer adds half of what is asked and never goes below 4096: 10000 becomes 15000, while
  // 2000 would be 3000 and is raised to 4096.
  for (const Case& c : {Case{0, 4096}, Case{10000, 15000}, Case{2000, 4096}}) {
    Buffer b;
    renderer.EnsureBuffer(b, c.ask, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true);
    EXPECT_EQ(b.size, c.made) << c.ask;
    const VkBuffer before = b.buffer;
    // Asks for exactly the size it has, the boundary at which an off-by-one comparison would make
    // a new buffer.
    renderer.EnsureBuffer(b, c.made, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true);
    EXPECT_EQ(b.buffer, before) << "big enough already: kept";
    ctx.DestroyBuffer(b);
  }
  Buffer g;
  renderer.Grow(g, 10000, 0xFFFFFFFFu);
  // Grow doubles what is needed, unlike EnsureBuffer with its half on top, so a pool that is
  // filled mesh by mesh is copied less often.
  EXPECT_EQ(g.size, 20000u);
  const VkBuffer grown = g.buffer;
  renderer.Grow(g, 20000, 0xFFFFFFFFu);
  EXPECT_EQ(g.buffer, grown) << "20,000 fits: nothing happens";
  EXPECT_EQ(g.size, 20000u);
  ctx.DestroyBuffer(g);

  Buffer lights;
  renderer.UploadRecords(lights, {});
  // An empty list still yields a buffer of the smallest size, so there is something to bind when a
  // scene has no lights.
  ASSERT_GE(lights.size, 4096u);
  std::vector<uint8_t> zeros(80, 0);
  EXPECT_EQ(std::memcmp(lights.mapped, zeros.data(), 80), 0) << "one record of zeros for no lights";
  // These buffers belong to the test and not to the renderer, so they have to be destroyed while
  // the context is still up.
  ctx.DestroyBuffer(lights);
}

TEST_F(RendererMeshesTest, AMeshIsCopiedOnceAndTheGrownPoolKeepsWhatItHeld) {
  // The checks compare differences from this point, so they hold whatever the pools contain after
  // Init.
  const VkRenderer::Core::PoolCounts start = renderer.MeshPoolCounts();
  std::shared_ptr<Mesh> small = Strip(30);
  VkRenderer::Core::GpuMesh* first = renderer.MeshFor(small);
  ASSERT_NE(first, nullptr);
  const VkRenderer::Core::PoolCounts afterOne = renderer.MeshPoolCounts();
  EXPECT_EQ(afterOne.vertices - start.vertices, 30u);
  // 30 vertices make 28 triangles of three indices each.
  EXPECT_EQ(afterOne.indices - start.indices, 84u);
  EXPECT_EQ(renderer.MeshFor(small), first) << "the same record";
  EXPECT_EQ(renderer.MeshPoolCounts().vertices, afterOne.vertices) << "nothing uploaded the second time";
  EXPECT_EQ(first->morphBase, 0u);
  // -1 means the mesh has no range for previous positions; it gets one only when
  // keep_previous_positions is set.
  EXPECT_EQ(first->prevBase, -1);
  EXPECT_EQ(first->indexCount, 84u);
  EXPECT_EQ(renderer.MeshFor(nullptr), nullptr);

  // 70,000 vertices (6 MB) grow the vertex pool past its first 4 MiB; the first mesh is copied along
  const uint64_t before = renderer.VertexPool().size;
  // The x offset of 1000 makes these vertices differ from the small mesh's, so a copy that
  // overwrote the first range would show in the comparison.
  std::shared_ptr<Mesh> big = Strip(70000, 1000.0f);
  VkRenderer::Core::GpuMesh* large = renderer.MeshFor(big);
  ASSERT_NE(large, nullptr);
  EXPECT_GT(renderer.VertexPool().size, before);
  // The doubling rule of Grow, applied to everything the pool must hold: the vertices already
  // there plus the 70,000 new ones.
  EXPECT_GE(renderer.VertexPool().size, 2 * (afterOne.vertices + 70000) * sizeof(Vertex));
  EXPECT_EQ(large->baseVertex, int32_t(afterOne.vertices));
  // Read from the pool after it grew, at the base the first record still names: growing must keep
  // both the contents and their offsets.
  std::vector<uint8_t> kept =
      ReadBuffer(const_cast<Buffer&>(renderer.VertexPool()), 30 * sizeof(Vertex), first->baseVertex * sizeof(Vertex));
  EXPECT_EQ(std::memcmp(kept.data(), small->vertices.data(), kept.size()), 0);
  // The very last vertex, to show that the upload wasn't cut short.
  std::vector<uint8_t> tail = ReadBuffer(const_cast<Buffer&>(renderer.VertexPool()), sizeof(Vertex),
                                         (large->baseVertex + 69999) * sizeof(Vertex));
  EXPECT_EQ(std::memcmp(tail.data(), &big->vertices[69999], sizeof(Vertex)), 0);
  // 12 bytes are the first three 32-bit indices. They are 0, 1, 2 even though the mesh starts
  // further on in the pool; baseVertex has to be added when drawing.
  std::vector<uint8_t> indices = ReadBuffer(const_cast<Buffer&>(renderer.IndexPool()), 12, large->firstIndex * 4);
  const uint32_t expected[3] = {0, 1, 2};
  EXPECT_EQ(std::memcmp(indices.data(), expected, 12), 0) << "indices stay relative to the mesh's first vertex";
}

TEST_F(RendererMeshesTest, ShapeKeysLandInTheMorphPoolAndADeformingMeshSendsItsLastPositionsOnceMore) {
  std::shared_ptr<Mesh> keyed = Strip(4);
  keyed->SetMorphTargets({{{0.0f, 1.0f, 0.0f}, {0.0f, 2.0f, 0.0f}, {0.0f, 3.0f, 0.0f}, {0.0f, 4.0f, 0.0f}}}, {});
  VkRenderer::Core::GpuMesh* k = renderer.MeshFor(keyed);
  ASSERT_NE(k, nullptr);
  // A vertex takes two records per target with the position delta first, so vertex 2 of target 0
  // lies at morphBase + 4. Its delta of 3 in y was set above.
  EXPECT_EQ(MorphRecords(k->morphBase + 2 * 2, 1)[0].y, 3.0f) << "target 0, vertex 2, its position delta";

  std::shared_ptr<Mesh> cloth = Strip(3);
  // Set before MeshFor, which reserves the range for previous positions when it makes the record.
  cloth->keep_previous_positions = true;
  VkRenderer::Core::GpuMesh* d = renderer.MeshFor(cloth);
  ASSERT_NE(d, nullptr);
  ASSERT_GE(d->prevBase, 0);
  // The range starts out filled with the mesh's own positions: vertex 1 of the strip is (1, 1, 0),
  // with 1 in w. The first frame thus sees no motion.
  EXPECT_EQ(MorphRecords(uint64_t(d->prevBase), 3)[1], glm::vec4(1.0f, 1.0f, 0.0f, 1.0f));

  std::vector<Vertex> moved = cloth->vertices;
  for (Vertex& v : moved) v.position.z = 5.0f;
  // Changes the mesh on the CPU only; the GPU pools follow with the next Deform.
  cloth->UpdateVertices(moved);
  Deform();  // it moved: the old positions go out and the new ones become next frame's previous
  EXPECT_EQ(MorphRecords(uint64_t(d->prevBase), 3)[1].z, 0.0f);
  ASSERT_NE(renderer.PreviousOf(cloth.get()), nullptr);
  // pending records that one more upload is owed, since the pool now holds positions older than
  // the mesh's current ones.
  EXPECT_TRUE(renderer.PreviousOf(cloth.get())->pending);
  std::vector<uint8_t> pooled = ReadBuffer(const_cast<Buffer&>(renderer.VertexPool()), sizeof(Vertex),
                                           uint64_t(d->baseVertex + 1) * sizeof(Vertex));
  EXPECT_EQ(std::memcmp(pooled.data(), &moved[1], sizeof(Vertex)), 0) << "the pool holds the new vertices";

  Deform();  // it stopped: its previous positions go out once more, equal to the current ones
  // Without this second upload the pool would keep z = 0 against a current z of 5, and a cloth at
  // rest would go on showing motion.
  EXPECT_EQ(MorphRecords(uint64_t(d->prevBase), 3)[1].z, 5.0f);
  EXPECT_FALSE(renderer.PreviousOf(cloth.get())->pending);

  // Written straight over vertex 1's previous position. If the next Deform sent anything for this
  // mesh, the marker would be gone.
  const glm::vec4 marker(-9.0f);
  ctx.Upload(const_cast<Buffer&>(renderer.MorphPool()), &marker, sizeof marker, uint64_t(d->prevBase + 1) * 16);
  Deform();  // still: nothing is sent
  EXPECT_EQ(MorphRecords(uint64_t(d->prevBase + 1), 1)[0], marker);
}

// Each call makes a new Texture object, so two calls with the same colour count as two textures.
std::shared_ptr<Texture> Solid(uint8_t r, uint8_t g, uint8_t b, int size = 4, bool srgb = true) {
  std::vector<uint8_t> pixels(size_t(size) * size * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = r;
    pixels[i + 1] = g;
    pixels[i + 2] = b;
    pixels[i + 3] = 255;
  }
  return Texture::FromRgba8(pixels.data(), size, size, srgb);
}

TEST_F(RendererMeshesTest, TexturesTakePositionsFromNineAndBadOnesGetNone) {
  std::shared_ptr<Texture> blue = Solid(0, 0, 255);
  EXPECT_EQ(renderer.TextureIndex(blue, true), 9);
  EXPECT_EQ(renderer.TextureIndex(blue, true), 9) << "the same texture, the same position";
  EXPECT_EQ(renderer.TextureIndex(nullptr, true), -1);
  EXPECT_EQ(renderer.TextureIndex(Solid(1, 2, 3), false), 10);
  // The levels are 4, 2 and 1 texels wide.
  EXPECT_EQ(renderer.TextureImage(9).mipLevels, 3u) << "4 x 4: three levels";

  auto empty = std::make_shared<Texture>();  // neither pixels nor levels
  empty->width = empty->height = 8;
  EXPECT_EQ(renderer.TextureIndex(empty, true), -1);
  auto odd = std::make_shared<Texture>();  // a block size no format has
  odd->levels = {std::vector<uint8_t>(16, 0)};
  odd->block_width = odd->block_height = 5;
  EXPECT_EQ(renderer.TextureIndex(odd, true), -1);
  // The 9 built-in textures and the two good ones: the two that failed didn't use up a position.
  EXPECT_EQ(renderer.TextureCount(), 11u) << "failures take no position";

  // cooked levels: BC7 and ASTC 4 x 4 blocks of 16 bytes, 8 x 8 texels in two levels
  for (int block : {0, 4}) {
    auto cooked = std::make_shared<Texture>();
    cooked->width = cooked->height = 8;
    // 8 x 8 texels are four blocks, so 64 bytes, and the 4 x 4 level below is a single block of
    // 16.
    cooked->levels = {std::vector<uint8_t>(64, 0), std::vector<uint8_t>(16, 0)};
    // A block size of 0 is read as BC7, and 4 as ASTC 4 x 4. The bytes are the same in both
    // rounds, so only this field decides the format.
    cooked->block_width = cooked->block_height = block;
    cooked->srgb = true;
    const int32_t slot = renderer.TextureIndex(cooked, true);
    ASSERT_GE(slot, 9) << block;
    EXPECT_EQ(renderer.TextureImage(slot).format,
              block == 0 ? VK_FORMAT_BC7_SRGB_BLOCK : VK_FORMAT_ASTC_4x4_SRGB_BLOCK);
    EXPECT_EQ(renderer.TextureImage(slot).mipLevels, 2u);
  }

  // a made texture with its first level kept back is halved on the CPU and mipped on the GPU
  Image halved = renderer.MakeTexture(*Solid(200, 100, 50, 8, false), 1, VK_NULL_HANDLE);
  ASSERT_NE(halved.image, VK_NULL_HANDLE);
  // Dropping one level turns 8 texels into 4, which leaves levels of 4, 2 and 1.
  EXPECT_EQ(halved.width, 4u);
  EXPECT_EQ(halved.mipLevels, 3u);
  std::vector<uint8_t> texel = ReadLevel(halved, 0);
  // Exact equality is fair here: averaging a single colour gives that colour, and the texture
  // isn't sRGB, so no conversion rounds it.
  EXPECT_EQ(texel[0], 200);
  EXPECT_EQ(texel[1], 100);
  // An image from MakeTexture isn't entered in the table, so Shutdown wouldn't release it.
  ctx.DestroyImage(halved);

  renderer.NewLevel();
  // Only the built-in textures are left, and the byte count of 0 shows that they aren't counted in
  // it.
  EXPECT_EQ(renderer.TextureCount(), 9u);
  EXPECT_EQ(renderer.TextureBytes(), 0u);
  EXPECT_EQ(renderer.TextureIndex(Solid(0, 255, 0), true), 9) << "the next level's first texture";
  EXPECT_NE(renderer.TextureView(0), VK_NULL_HANDLE) << "the white texel stays";
  EXPECT_NE(renderer.TextureView(1), VK_NULL_HANDLE) << "the flat normal stays";
}

// One 1024-texel texture goes through a series of budgets and demands. firstMip is the finest
// level held, so the width is 1024 >> firstMip. Demands are noted before StreamTextures, which
// acts on them and records the copies in the command buffer.
TEST_F(RendererMeshesTest, StreamedTexturesFollowTheirDemandWithinTheBudget) {
  renderer.Settings().texture_streaming = true;
  renderer.Settings().texture_budget_mb = 1;
  auto material = std::make_shared<Material>();
  material->base_color_texture = Solid(10, 20, 30, 1024);
  const int32_t slot = renderer.TextureIndex(material->base_color_texture, true);
  ASSERT_EQ(slot, 9);
  ASSERT_NE(renderer.TextureStream(slot), nullptr);
  EXPECT_EQ(renderer.TextureStream(slot)->firstMip, 2) << "first seen without a demand: 256 texels";
  EXPECT_EQ(renderer.TextureImage(slot).width, 256u);

  // a demand of 64 texels fits the 1 MiB budget at level 4
  renderer.NoteTextureUse(*material, 64.0f);
  ctx.Immediate([&](VkCommandBuffer cmd) { renderer.StreamTextures(cmd); });
  // 64 texels would be level 4. The 256-texel image with its levels takes about 0.35 MB of the 1
  // MiB, so there is no need to give anything up.
  EXPECT_EQ(renderer.TextureStream(slot)->firstMip, 2) << "coarser than needed is only made under pressure";
  EXPECT_EQ(renderer.TextureStream(slot)->demand, 64.0f);

  // full resolution asked for: 5.3 MB don't fit 1 MiB, so it goes to the finest level that does
  renderer.NoteTextureUse(*material, 1e9f);
  ctx.Immediate([&](VkCommandBuffer cmd) { renderer.StreamTextures(cmd); });
  // 512 texels alone are exactly 1 MiB at 4 bytes each, and their smaller levels push them over
  // it, so 256 is the finest that fits. The texture counts as reduced because it got less than it
  // asked for.
  EXPECT_EQ(renderer.TextureStream(slot)->firstMip, 2);
  EXPECT_GT(renderer.Stats().texture_budget_mb, 0.9f);
  EXPECT_EQ(renderer.Stats().textures_reduced, 1u);

  renderer.Settings().texture_budget_mb = 64;
  renderer.NoteTextureUse(*material, 1e9f);
  ctx.Immediate([&](VkCommandBuffer cmd) { renderer.StreamTextures(cmd); });
  EXPECT_EQ(renderer.TextureStream(slot)->firstMip, 0) << "room enough: the whole texture";
  EXPECT_EQ(renderer.TextureImage(slot).width, 1024u);
  // 1024 is 2 to the power of 10, which makes 11 levels down to a single texel.
  EXPECT_EQ(renderer.TextureImage(slot).mipLevels, 11u);
  EXPECT_EQ(renderer.Stats().textures_reduced, 0u);

  renderer.Settings().texture_budget_mb = 1;
  // The same kind of small demand as before, but now the whole texture is loaded and exceeds the
  // budget, so it does shrink. 16 texels would be level 6, yet it stops at level 5.
  renderer.NoteTextureUse(*material, 16.0f);
  ctx.Immediate([&](VkCommandBuffer cmd) { renderer.StreamTextures(cmd); });
  EXPECT_EQ(renderer.TextureStream(slot)->firstMip, 5) << "under pressure: held at 32 texels";
  EXPECT_EQ(renderer.TextureImage(slot).width, 32u);
  std::vector<uint8_t> texel = ReadLevel(const_cast<Image&>(renderer.TextureImage(slot)), 0);
  // A tolerance of 1 leaves room for rounding in the sRGB levels.
  EXPECT_NEAR(texel[2], 30, 1) << "the smaller image holds the old image's levels";

  // No demand is noted this time and the budget is still 1: with streaming off neither of them
  // holds the texture back.
  renderer.Settings().texture_streaming = false;
  ctx.Immediate([&](VkCommandBuffer cmd) { renderer.StreamTextures(cmd); });
  EXPECT_EQ(renderer.TextureStream(slot)->firstMip, 0) << "streaming off: back to full resolution";

  renderer.Settings().texture_streaming = true;
  renderer.Settings().texture_budget_mb = 0;  // the device's budget: SwiftShader's heaps without the extension
  ctx.Immediate([&](VkCommandBuffer cmd) { renderer.StreamTextures(cmd); });
  EXPECT_FALSE(renderer.Stats().memory_budget);
  // More than the 64 set earlier, so a setting of 0 isn't taken as no memory at all.
  EXPECT_GT(renderer.Stats().texture_budget_mb, 64.0f);
}

// The textures are 1 x 1 to keep thousands of them cheap, and keep holds them so that the first
// can be asked for again at the end.
TEST_F(RendererMeshesTest, TheTableHoldsAtMost4096Textures) {
  std::vector<std::shared_ptr<Texture>> keep;
  int32_t last = 0;
  for (uint32_t i = vk::kBuiltInTextures; i < vk::kMaxTextures; ++i) {
    // The red value wraps round after 255, so colours repeat. Each texture still gets its own
    // position, as positions go by object and not by content.
    keep.push_back(Solid(uint8_t(i), 0, 0, 1));
    last = renderer.TextureIndex(keep.back(), false);
  }
  EXPECT_EQ(last, 4095);
  // A full table refuses a new texture with -1 and leaves the existing entries in place.
  EXPECT_EQ(renderer.TextureIndex(Solid(1, 1, 1, 1), false), -1) << "the 4097th texture";
  EXPECT_EQ(renderer.TextureIndex(keep.front(), false), 9) << "known textures still answer";
}

TEST_F(RendererMeshesTest, NewLevelTwiceIsNewLevelOnceAndShutdownTwiceDoesNothing) {
  std::shared_ptr<Mesh> mesh = Strip(10);
  ASSERT_NE(renderer.MeshFor(mesh), nullptr);
  renderer.TextureIndex(Solid(9, 9, 9), true);
  auto material = std::make_shared<Material>();
  // Position 0 belongs to the default material, so the first one from the scene gets 1.
  EXPECT_EQ(renderer.MaterialIndex(material), 1);
  const uint64_t pool = renderer.VertexPool().size;

  renderer.NewLevel();
  const VkRenderer::Core::PoolCounts once = renderer.MeshPoolCounts();
  const size_t textures = renderer.TextureCount();
  renderer.NewLevel();
  // The second NewLevel finds everything empty already and must change nothing, neither the counts
  // nor the built-in textures.
  EXPECT_EQ(renderer.MeshPoolCounts().vertices, once.vertices);
  EXPECT_EQ(renderer.MeshPoolCounts().vertices, 0u);
  EXPECT_EQ(renderer.GpuMeshCount(), 0u);
  EXPECT_EQ(renderer.TextureCount(), textures);
  // Only the fill counts go back to 0. Keeping the buffers spares the next level from growing them
  // all over again.
  EXPECT_EQ(renderer.VertexPool().size, pool) << "the pools keep their size";
  EXPECT_EQ(renderer.MaterialIndex(material), 1) << "materials start again after the default";
  // Asked for anew because NewLevel dropped the mesh records; a pointer from an earlier MeshFor
  // must not be used past it.
  VkRenderer::Core::GpuMesh* again = renderer.MeshFor(mesh);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->baseVertex, 0) << "refilled from the start";

  // With the call in TearDown, Shutdown runs three times on this renderer, so it has to accept one
  // that is already down.
  renderer.Shutdown();
  renderer.Shutdown();
  renderer.NewLevel();  // without a context: nothing
  // Shutdown takes the built-in textures too, where NewLevel keeps them.
  EXPECT_EQ(renderer.TextureCount(), 0u);
}

}  // namespace
}  // namespace qs::vk::test
