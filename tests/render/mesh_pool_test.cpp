// The OpenGL mesh pools on a real context: first-fit ranges, merging, growth that keeps contents and
// offsets, the shared vertex array, and meshes drawing, updating and releasing through them.
#include "render/MeshPool.h"
#include "render/Mesh.h"
#include "render/renderer_gl_context.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <numeric>

namespace qs {
namespace {

using Ranges = std::map<uint64_t, uint64_t>;

// ReadBuffer and the looked-up glIsBuffer_ and glGetVertexAttribiv_ come from the base fixture.
// Tests that go through MeshPools::Get() expect fixed offsets such as 24 and 36, so they depend on
// the shared pools being empty when each test starts.
class MeshPoolTest : public test::RendererGlTest {};

TEST_F(MeshPoolTest, RangesAreTakenFirstFitAndFreedRangesAreReused) {
  MeshPool pool(4);
  // A new pool has no room until it grows. Growth takes the larger of twice the capacity and
  // capacity + count, so from 0 this gives exactly 65,536 elements in one free range.
  pool.Grow(65536);
  EXPECT_EQ(pool.FreeRanges(), (Ranges{{0, 65536}}));
  bool grew = false;
  EXPECT_EQ(pool.Allocate(10, grew), 0u);
  EXPECT_EQ(pool.Allocate(20, grew), 10u);
  // Opens a 10-element hole at 0 while 10..30 stays in use. The next request for 5 takes the
  // hole's lower end and leaves {5, 5}; the tail still starts at 30 and holds 65,536 - 30 =
  // 65,506.
  pool.Free(0, 10);
  EXPECT_EQ(pool.Allocate(5, grew), 0u) << "the first range long enough, not the biggest";
  EXPECT_EQ(pool.FreeRanges(), (Ranges{{5, 5}, {30, 65506}}));
  EXPECT_EQ(pool.Allocate(6, grew), 30u) << "the 5-element hole is too short";
  EXPECT_FALSE(grew);
  EXPECT_EQ(pool.Capacity(), 65536u);
}

TEST_F(MeshPoolTest, FreedNeighboursMergeInEitherOrder) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, uint64_t>> frees;
  };
  const Case cases[] = {
      {"lower then upper", {{10, 10}, {20, 10}}},
      {"upper then lower", {{20, 10}, {10, 10}}},
      {"both ends, then the middle joins all three", {{0, 10}, {20, 10}, {10, 10}}},
  };
  for (const Case& c : cases) {
    MeshPool pool(4);
    pool.Grow(64);
    bool grew = false;
    for (int i = 0; i < 4; ++i) pool.Allocate(10, grew);  // 0..40 in use, 40..64 free
    for (const auto& [first, count] : c.frees) pool.Free(first, count);
    Ranges expected = {{40, 24}};
    // The case with three frees also gives back 0..10, so its merged range starts at 0 and is 30
    // long. The other two start at 10 and are 20 long. Block 30..40 is still in use and keeps the
    // merged range apart from the tail at 40.
    const uint64_t low = c.frees.size() == 3 ? 0 : 10;
    expected[low] = 30 - low;
    EXPECT_EQ(pool.FreeRanges(), expected) << c.what;
    // Freeing the last used block has to join on both sides at once, the merged range below and
    // the tail above. One range up to 64 remains: {10, 54} or {0, 64}.
    pool.Free(30, 10);
    EXPECT_EQ(pool.FreeRanges(), (Ranges{{low, 64 - low}})) << c.what << ": joined to the tail too";
  }
}

TEST_F(MeshPoolTest, ReleasingNothingChangesNothing) {
  MeshPool pool(4);
  pool.Grow(100);
  bool grew = false;
  pool.Allocate(40, grew);
  const Ranges before = pool.FreeRanges();
  // Offset 10 lies inside the used range and 40 is where the free tail starts. Free ranges are
  // keyed by their first element, so a zero-length entry at 40 would clash with the tail's own
  // entry.
  pool.Free(10, 0);
  pool.Free(40, 0);
  EXPECT_EQ(pool.FreeRanges(), before);
  // The 0 returned here is not a claim on element 0, which the 40-element range still owns. An
  // offset means something only together with a count above zero.
  EXPECT_EQ(pool.Allocate(0, grew), 0u);
  EXPECT_EQ(pool.FreeRanges(), before) << "an empty range takes nothing";
  EXPECT_FALSE(grew);
}

TEST_F(MeshPoolTest, GrowthAtLeastDoublesAndKeepsTheContentsAtTheirOffsets) {
  MeshPool pool(4);
  // The sizes are in elements of the 4 bytes given to the constructor, which is why uint32_t data
  // can be uploaded and read back with the same offsets and counts.
  pool.Grow(16);
  bool grew = false;
  std::vector<uint32_t> data(12);
  std::iota(data.begin(), data.end(), 100u);
  const uint64_t first = pool.Allocate(12, grew);
  pool.Upload(first, data.size(), data.data());
  // Taken before the growth, because growing moves the contents to a new buffer and the name held
  // here stops being valid. Whoever stores the name must fetch it again after a growth.
  const uint32_t oldBuffer = pool.Buffer();

  // 12 of 16 are used, so 8 don't fit in the remaining 4. The capacity becomes max(2 * 16, 16 + 8)
  // = 32, the free tail becomes 12..32, and the request takes 12..20 of it.
  EXPECT_EQ(pool.Allocate(8, grew), 12u) << "the 4 left joined the new tail";
  EXPECT_TRUE(grew);
  EXPECT_EQ(pool.Capacity(), 32u) << "twice the capacity is enough here";
  EXPECT_NE(pool.Buffer(), oldBuffer);
  EXPECT_FALSE(glIsBuffer_(oldBuffer)) << "the old buffer is deleted";
  EXPECT_EQ(pool.FreeRanges(), (Ranges{{20, 12}}));
  EXPECT_EQ(ReadBuffer<uint32_t>(pool.Buffer(), first, 12), data);

  grew = false;
  // 12 are free, too few for 100. The capacity becomes max(2 * 32, 32 + 100) = 132, the tail
  // 20..132 gives up 20..120, and 12 elements are left over.
  EXPECT_EQ(pool.Allocate(100, grew), 20u);
  EXPECT_EQ(pool.Capacity(), 132u) << "capacity + count when that is more than twice";
  EXPECT_EQ(pool.FreeRanges(), (Ranges{{120, 12}}));
  EXPECT_EQ(ReadBuffer<uint32_t>(pool.Buffer(), first, 12), data);
}

std::vector<Vertex> Numbered(size_t count, float base) {
  std::vector<Vertex> v(count);
  // The x coordinate carries base + index, so a vertex read back from the pool tells which mesh
  // and which position in it it came from. The largest value used, 569,999, is still exact in a
  // float, which lets the tests compare with EXPECT_EQ.
  for (size_t i = 0; i < count; ++i) v[i].position = glm::vec3(base + static_cast<float>(i), 0.0f, 1.0f);
  return v;
}

TEST_F(MeshPoolTest, ABigFirstMeshGrowsThePoolAndTheVertexArrayFollows) {
  auto big = std::make_shared<Mesh>(Numbered(100000, 0.0f), std::vector<uint32_t>{0, 1, 2});
  MeshPools& pools = MeshPools::Get();
  EXPECT_EQ(pools.vertices.Capacity(), 165536u) << "65,536 + 100,000 is more than twice 65,536";
  // Three indices fit in the initial index pool, so growth of the vertex pool leaves the index
  // pool's size alone.
  EXPECT_EQ(pools.indices.Capacity(), 262144u);
  EXPECT_EQ(big->vertex_offset, 0u);
  ASSERT_NE(pools.vertex_array, 0u);

  auto small = std::make_shared<Mesh>(Numbered(70000, 500000.0f), std::vector<uint32_t>{2, 1, 0});
  // 65,536 elements are free after the first mesh, too few for 70,000. This time doubling wins: 2
  // * 165,536 = 331,072 against 165,536 + 70,000 = 235,536.
  EXPECT_EQ(pools.vertices.Capacity(), 331072u);
  EXPECT_EQ(small->vertex_offset, 100000u);
  // Four vertices across the border between the meshes: 99,998 and 99,999 are the last of the
  // first mesh, 100,000 and 100,001 the first of the second.
  const auto kept = ReadBuffer<Vertex>(pools.vertices.Buffer(), 99998, 4);
  EXPECT_EQ(kept[0].position.x, 99998.0f) << "the first mesh's vertices survive the growth";
  EXPECT_EQ(kept[1].position.x, 99999.0f);
  EXPECT_EQ(kept[2].position.x, 500000.0f);
  EXPECT_EQ(ReadBuffer<uint32_t>(pools.indices.Buffer(), small->index_offset, 3), small->indices);

  // The vertex array now reads the grown buffer.
  GLint previous = 0;
  // The attribute queries and the element buffer binding both read the bound vertex array, so the
  // shared one is bound for them and the earlier binding is put back afterwards.
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &previous);
  glBindVertexArray(pools.vertex_array);
  // enabled6 starts at 1, the opposite of the expected 0, so a query that writes nothing cannot
  // pass the check.
  GLint arrayBuffer = 0, elementBuffer = 0, stride = 0, enabled6 = 1;
  glGetVertexAttribiv_(7, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING, &arrayBuffer);
  glGetVertexAttribiv_(5, GL_VERTEX_ATTRIB_ARRAY_STRIDE, &stride);
  glGetVertexAttribiv_(6, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled6);
  glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &elementBuffer);
  glBindVertexArray(static_cast<GLuint>(previous));
  EXPECT_EQ(static_cast<uint32_t>(arrayBuffer), pools.vertices.Buffer());
  EXPECT_EQ(static_cast<uint32_t>(elementBuffer), pools.indices.Buffer());
  EXPECT_EQ(stride, 88);
  EXPECT_EQ(enabled6, 0) << "location 6 is left for the instance ids";
}

TEST_F(MeshPoolTest, ADroppedMeshGivesItsRangesToTheNextMesh) {
  auto first = MakeBoxMesh({1, 1, 1}, 1.0f);
  auto second = MakeSphereMesh(1.0f, 8, 4);
  // The first box owns vertices 0..24 and indices 0..36, so the sphere starts right behind it.
  EXPECT_EQ(second->vertex_offset, 24u);
  EXPECT_EQ(second->index_offset, 36u);
  first.reset();
  // This box has the same counts as the dropped one and fits its hole exactly, while its different
  // size lets the read-back below tell new vertices from stale ones.
  auto third = MakeBoxMesh({2, 2, 2}, 1.0f);
  EXPECT_EQ(third->vertex_offset, 0u);
  EXPECT_EQ(third->index_offset, 0u);
  const auto stored = ReadBuffer<Vertex>(MeshPools::Get().vertices.Buffer(), 0, 1);
  EXPECT_EQ(stored[0].position, third->vertices[0].position);
}

// A pass-through program colouring each pixel from the attributes the fragment must see.
GLuint Program(const char* vertexSource, const char* fragmentSource) {
  auto compile = [](GLenum type, const char* source) {
    GLuint shader = glCreateShader(type);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    // A fatal ASSERT returns without a value and so can't be used in a function that returns one;
    // a failed compile is reported with its source and the test runs on.
    EXPECT_TRUE(ok) << source;
    return shader;
  };
  GLuint program = glCreateProgram();
  glAttachShader(program, compile(GL_VERTEX_SHADER, vertexSource));
  glAttachShader(program, compile(GL_FRAGMENT_SHADER, fragmentSource));
  glLinkProgram(program);
  GLint ok = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  EXPECT_TRUE(ok);
  return program;
}

// Draws into a 16 x 16 target and reads back the centre and a corner pixel.
struct Target {
  // Leaves its framebuffer bound for drawing and reading and sets the viewport, so a Target has to
  // be made before the draw it should catch. Pixel reads whichever framebuffer is bound at that
  // time.
  Target() {
    glGenRenderbuffers(1, &color);
    glBindRenderbuffer(GL_RENDERBUFFER, color);
    // Zero samples means ordinary single-sample storage, which glReadPixels can read directly.
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, 0, GL_RGBA8, 16, 16);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, color);
    glViewport(0, 0, 16, 16);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  std::array<uint8_t, 4> Pixel(int x, int y) {
    std::array<uint8_t, 4> p{};
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p.data());
    return p;
  }
  GLuint fbo = 0, color = 0;
};

// A quad over the middle half of the screen, its uv (1, 0) and lightmap (0, 1): magenta.
std::shared_ptr<Mesh> MiddleQuad() {
  std::vector<Vertex> v(4);
  // The shaders pass positions through as clip coordinates, so -0.5..0.5 covers pixels 4..12 of
  // the 16-pixel target: (8, 8) is inside the quad and (1, 1) outside.
  const glm::vec2 corners[4] = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}};
  for (int i = 0; i < 4; ++i) {
    v[i].position = glm::vec3(corners[i], 0.0f);
    v[i].uv = {1.0f, 0.0f};
    v[i].lightmap_uv = {0.0f, 1.0f};
  }
  return std::make_shared<Mesh>(std::move(v), std::vector<uint32_t>{0, 1, 2, 0, 2, 3});
}

TEST_F(MeshPoolTest, AMeshDrawsFromItsOwnRangesThroughTheSharedVertexArray) {
  auto before = MakeBoxMesh({5, 5, 5}, 1.0f);  // so the quad's ranges don't start at 0
  auto quad = MiddleQuad();
  ASSERT_EQ(quad->vertex_offset, 24u);
  const GLuint program = Program(
      "#version 450\nlayout(location=0) in vec3 p; layout(location=2) in vec2 uv; layout(location=7) in vec2 lm;\n"
      "out vec3 c; void main() { c = vec3(uv, lm.y); gl_Position = vec4(p, 1); }",
      "#version 450\nin vec3 c; out vec4 o; void main() { o = vec4(c, 1); }");
  Target target;
  glUseProgram(program);
  quad->Draw();
  // Red and green come from uv (1, 0) and blue from the lightmap's y of 1. Reading the box's
  // vertices instead, or an attribute at a wrong offset, would give another colour or shape.
  EXPECT_EQ(target.Pixel(8, 8), (std::array<uint8_t, 4>{255, 0, 255, 255})) << "position, uv and lightmap at 0, 24, 80";
  EXPECT_EQ(target.Pixel(1, 1), (std::array<uint8_t, 4>{0, 0, 0, 255})) << "only the quad is drawn";
  EXPECT_EQ(glGetError_(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(MeshPoolTest, InstancedDrawsWithoutIdsSeeIdZeroAndLeaveTheIdBufferFeeding) {
  auto quad = MiddleQuad();
  // The fragment shader turns the id into a colour: red for 0, green for 7. The buffer below holds
  // nothing but sevens, so red shows the buffer was bypassed and green that it was read.
  const GLuint program = Program(
      "#version 450\nlayout(location=0) in vec3 p; layout(location=6) in uint id;\n"
      "flat out uint i; void main() { i = id; gl_Position = vec4(p, 1); }",
      "#version 450\nflat in uint i; out vec4 o; void main() { o = vec4(i == 0u ? 1 : 0, i == 7u ? 1 : 0, 0, 1); }");
  GLuint ids = 0;
  const uint32_t sevens[2] = {7, 7};
  glGenBuffers(1, &ids);
  glBindBuffer(GL_ARRAY_BUFFER, ids);
  glBufferData(GL_ARRAY_BUFFER, sizeof sevens, sevens, GL_STATIC_DRAW);
  quad->SetInstanceIdBuffer(ids);

  Target target;
  glUseProgram(program);
  quad->DrawInstancedNoIds(2);
  EXPECT_EQ(target.Pixel(8, 8)[0], 255) << "id 0 for the call";
  GLint enabled = 0;
  // Needed twice: the attribute query reads the bound vertex array, and the raw draw below takes
  // its vertices, indices and ids from it.
  glBindVertexArray(MeshPools::Get().vertex_array);
  glGetVertexAttribiv_(6, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
  EXPECT_EQ(enabled, 1) << "switched back to the id buffer";

  // Wipes the first draw's red quad, so the next pixel read shows the second draw alone.
  glClear(GL_COLOR_BUFFER_BIT);
  // The index offset is passed in bytes, 4 for each 32-bit index, while the vertex offset is added
  // to each index as the base vertex. A mesh at index 36 would pass byte 144.
  glDrawElementsInstancedBaseVertex(GL_TRIANGLES, 6, GL_UNSIGNED_INT,
                                    reinterpret_cast<const void*>(quad->index_offset * 4), 1,
                                    static_cast<GLint>(quad->vertex_offset));
  EXPECT_EQ(target.Pixel(8, 8)[1], 255) << "an ordinary instanced draw reads the buffer";
  EXPECT_EQ(glGetError_(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(MeshPoolTest, VertexUpdatesRewriteThePoolRangeAndKeepPreviousPositionsWhenAsked) {
  // Holds vertices 0..24, so the updated mesh sits at 24 and a write that ignored its offset would
  // show up in this one.
  auto before = MakeBoxMesh({1, 1, 1}, 1.0f);
  auto mesh = MakeBoxMesh({1, 1, 1}, 1.0f);
  std::vector<Vertex> moved = mesh->vertices;
  for (Vertex& v : moved) v.position += glm::vec3(10, 0, 0);

  mesh->UpdateVertices(moved);
  EXPECT_EQ(mesh->previous_positions_buffer, 0u) << "not asked to keep them";
  const auto stored = ReadBuffer<Vertex>(MeshPools::Get().vertices.Buffer(), mesh->vertex_offset, 24);
  EXPECT_EQ(stored[5].position, moved[5].position);
  EXPECT_EQ(ReadBuffer<Vertex>(MeshPools::Get().vertices.Buffer(), 0, 1)[0].position, before->vertices[0].position)
      << "the neighbour's range is untouched";

  // The flag is looked at during an update, so setting it on an existing mesh takes effect with
  // the next one.
  mesh->keep_previous_positions = true;
  std::vector<Vertex> again = moved;
  for (Vertex& v : again) v.position += glm::vec3(0, 3, 0);
  mesh->UpdateVertices(again);
  ASSERT_NE(mesh->previous_positions_buffer, 0u);
  auto previous = ReadBuffer<glm::vec4>(mesh->previous_positions_buffer, 0, 24);
  EXPECT_EQ(previous[5], glm::vec4(moved[5].position, 1.0f));
  const uint32_t buffer = mesh->previous_positions_buffer;
  // The buffer lags one update behind: the second call left the positions of moved in it, and this
  // third call goes back to moved and leaves those of again.
  mesh->UpdateVertices(moved);
  EXPECT_EQ(mesh->previous_positions_buffer, buffer) << "overwritten, not made again";
  previous = ReadBuffer<glm::vec4>(buffer, 0, 24);
  EXPECT_EQ(previous[5], glm::vec4(again[5].position, 1.0f));
  EXPECT_EQ(mesh->revision, 3u);

  mesh.reset();
  EXPECT_FALSE(glIsBuffer_(buffer)) << "the previous-positions buffer dies with the mesh";
}

TEST_F(MeshPoolTest, MorphDeltasAreUploadedAndDeletedWithTheMesh) {
  auto mesh = MakeBoxMesh({1, 1, 1}, 1.0f);
  mesh->SetMorphTargets({std::vector<glm::vec3>(24, glm::vec3(0, 1, 0))}, {});
  ASSERT_NE(mesh->morph_buffer, 0u);
  // One target of 24 vertices gives 48 entries, a position and a normal delta for each vertex.
  // Unlike cluster indices, the deltas also stay in the mesh, which makes this comparison
  // possible.
  const auto uploaded = ReadBuffer<glm::vec4>(mesh->morph_buffer, 0, mesh->morph_deltas.size());
  EXPECT_EQ(uploaded, mesh->morph_deltas);
  const uint32_t buffer = mesh->morph_buffer;
  mesh.reset();
  EXPECT_FALSE(glIsBuffer_(buffer));
}

TEST_F(MeshPoolTest, ClusterIndicesTakeAnIndexRangeThatIsReplacedAndReleased) {
  auto mesh = MakeBoxMesh({1, 1, 1}, 1.0f);
  MeshPools& pools = MeshPools::Get();
  // The box's own indices fill 0..36 of the pool, so its cluster indices land at 36..42.
  mesh->SetClusters(nullptr, 1, {3, 2, 1, 0, 1, 2});
  EXPECT_EQ(mesh->cluster_index_offset, 36u);
  EXPECT_EQ(mesh->cluster_index_count, 6u);
  EXPECT_TRUE(mesh->cluster_indices.empty()) << "kept on the GPU, not in the mesh";
  EXPECT_EQ(ReadBuffer<uint32_t>(pools.indices.Buffer(), 36, 6), (std::vector<uint32_t>{3, 2, 1, 0, 1, 2}));

  // Had the new range been taken before the old one was freed, it would start at 42.
  mesh->SetClusters(nullptr, 1, {0, 1, 2});
  EXPECT_EQ(mesh->cluster_index_offset, 36u) << "the old range was given back first";
  // An empty list gives the range back without taking another, so the free tail starts at 36
  // again.
  mesh->SetClusters(nullptr, 0, {});
  EXPECT_EQ(mesh->cluster_index_count, 0u);
  EXPECT_EQ(pools.indices.FreeRanges(), (Ranges{{36, MeshPools::kInitialIndices - 36}}));
  mesh.reset();
  // Destroying the mesh returns its ranges in both pools, and with no other mesh alive each pool
  // is one free range again.
  EXPECT_EQ(pools.indices.FreeRanges(), (Ranges{{0, MeshPools::kInitialIndices}}));
  EXPECT_EQ(pools.vertices.FreeRanges(), (Ranges{{0, MeshPools::kInitialVertices}}));
}

}  // namespace
}  // namespace qs
