// The GPU hair ribbons on SwiftShader with validation: a hand-made GPU hair (points in a buffer of
// its own, the along list, a ribbon mesh drawn once) turned into ribbon vertices in the vertex pool,
// checked against the ribbon rule, with the old positions in the morph pool.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <glm/gtc/matrix_transform.hpp>

#include "physics/SoftBodyComponents.h"
#include "render/GlObjects.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "vk/VkRendererCore.h"
#include "context_fixture.h"

namespace qs::vk::test {
namespace {

// Runs the hair ribbon pass on a real device and reads its results back from the renderer's shared
// pools. AddHair builds the points buffer, the mesh and the hair component, and looks up the
// mesh's place in the pools; RunPass then records the pass and copies out that mesh's range, so
// AddHair has to come first. The mesh starts with recognisable placeholder positions, which lets
// the tests tell written vertices from untouched ones. The fixture holds one hair at a time, since
// the buffer, the mesh and its pool record are single members.
class HairRibbonsGpuTest : public GpuTest {
 protected:
  void SetUp() override {
    glObjectsEnabled = false;
    unsetenv("QS_VK_LEGACY");
    GpuTest::SetUp();
    ASSERT_TRUE(renderer.Init(ctx));
  }
  // The points buffer belongs to the fixture and not to the renderer, so it is destroyed here,
  // while the context still exists.
  void TearDown() override {
    ctx.DestroyBuffer(points);
    renderer.Shutdown();
    GpuTest::TearDown();
  }

  // One strand of the given points (hair space) on an entity whose ribbon mesh has 2n vertices;
  // the mesh keeps previous positions when asked.
  Entity AddHair(const std::vector<glm::vec3>& strand, const glm::mat4& toWorld, bool previous) {
    const uint32_t n = uint32_t(strand.size());
    // Points are packed at 12 bytes each, three floats without padding, so a strand of four takes
    // 48 bytes.
    points = ctx.CreateBuffer(n * 12, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true);
    std::memcpy(points.mapped, strand.data(), n * 12);
    // Mapped memory need not be host-coherent, so the write is flushed before the device reads it.
    vmaFlushAllocation(ctx.allocator, points.allocation, 0, VK_WHOLE_SIZE);
    std::vector<Vertex> vertices(2 * n);
    // The placeholders lie far from the strands used here and differ in x, so a vertex the pass
    // left alone can be recognised, index included.
    for (uint32_t i = 0; i < 2 * n; ++i) vertices[i].position = glm::vec3(100.0f + float(i), -7.0f, 3.0f);
    std::vector<uint32_t> indices;
    // Each gap between neighbouring points becomes two triangles: k = 0 gives 0, 1, 2 and 1, 3, 2.
    // Four points have three gaps and so 18 indices. Point k owns vertices 2k and 2k + 1.
    for (uint32_t k = 0; k + 1 < n; ++k) indices.insert(indices.end(), {2 * k, 2 * k + 1, 2 * k + 2, 2 * k + 1, 2 * k + 3, 2 * k + 2});
    mesh = std::make_shared<Mesh>(std::move(vertices), std::move(indices));
    mesh->keep_previous_positions = previous;
    Entity e = scene.registry.Create();
    scene.registry.Emplace<MeshRenderer>(e).primitives.push_back({mesh, std::make_shared<Material>()});
    HairRibbonsGpu hair;
    // The component carries only the handle as a number, so the buffer must outlive each pass that
    // uses this hair.
    hair.buffer = reinterpret_cast<uint64_t>(points.buffer);
    hair.count = n;
    hair.toWorld = toWorld;
    glm::vec3 middle(0.0f);
    for (const glm::vec3& p : strand) middle += glm::vec3(toWorld * glm::vec4(p, 1.0f));
    hair.centre = middle / float(n);
    hair.width = 0.02f;
    hair.tip = 0.25f;
    for (uint32_t j = 0; j < n; ++j) {
      HairRibbonsGpu::Along a;
      // Neighbours are clamped at the ends. With four points the before indices are 0, 0, 1, 2 and
      // the after indices 1, 2, 3, 3, so the root and the tip take their direction from one side
      // only.
      a.before = j == 0 ? 0 : j - 1;
      a.after = std::min(n - 1, j + 1);
      // The root gets 0 and the last point 1. A strand needs at least two points, because a single
      // one would divide zero by zero.
      const float fraction = float(j) / float(n - 1);
      // The float's four bytes are copied as they are; an assignment could convert the number to
      // the field's type instead.
      std::memcpy(&a.fraction, &fraction, 4);
      hair.along.push_back(a);
    }
    scene.registry.Emplace<HairRibbonsGpu>(e, hair);
    gpu = renderer.MeshFor(mesh);
    return e;
  }
  // The pass, then the ribbon's vertices (22 floats each) and, with previous positions, its 2n
  // previous-position records.
  void RunPass(const glm::vec3& eye, std::vector<float>& vertices, std::vector<glm::vec4>& previous) {
    ctx.Immediate([&](VkCommandBuffer cmd) { renderer.RecordHairRibbons(cmd, scene, 0, eye); });
    const uint64_t count = mesh->vertices.size();
    // A vertex is 22 floats, 88 bytes, and the pool is shared, so the read starts at this mesh's
    // base vertex.
    const std::vector<uint8_t> v = ReadBuffer(const_cast<Buffer&>(renderer.VertexPool()), count * 88,
                                              uint64_t(gpu->baseVertex) * 88);
    vertices.assign(reinterpret_cast<const float*>(v.data()), reinterpret_cast<const float*>(v.data()) + count * 22);
    previous.clear();
    // A negative base means the mesh has no previous positions, and the output then stays empty.
    if (gpu->prevBase >= 0) {
      const std::vector<uint8_t> m =
          ReadBuffer(const_cast<Buffer&>(renderer.MorphPool()), count * 16, uint64_t(gpu->prevBase) * 16);
      previous.assign(reinterpret_cast<const glm::vec4*>(m.data()), reinterpret_cast<const glm::vec4*>(m.data()) + count);
    }
  }
  // The field is a float offset within the vertex: 0 is the position, 3 the normal, 6 the texture
  // coordinates and 8 the tangent.
  static glm::vec3 At(const std::vector<float>& v, uint32_t vertex, uint32_t field) {
    return glm::vec3(v[vertex * 22 + field], v[vertex * 22 + field + 1], v[vertex * 22 + field + 2]);
  }

  VkRenderer owner;
  VkRenderer::Core& renderer = owner.Internals();
  Scene scene;
  Buffer points;
  std::shared_ptr<Mesh> mesh;
  VkRenderer::Core::GpuMesh* gpu = nullptr;
};

TEST_F(HairRibbonsGpuTest, PointsBecomeRibbonsAcrossTheStrandFacingTheEyeNarrowingToTheTip) {
  struct Case {
    const char* label;
    glm::vec3 eye;
  } cases[] = {
      {"seen from the side", {1.0f, 1.85f, 2.0f}},
      {"seen from right above, along the strand's own line", {1.0f, 5.0f, 0.0f}},
  };
  const std::vector<glm::vec3> strand = {{0, 0, 0}, {0, -0.1f, 0}, {0, -0.2f, 0}, {0, -0.3f, 0}};
  const glm::mat4 toWorld = glm::translate(glm::mat4(1.0f), glm::vec3(1.0f, 2.0f, 0.0f));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    scene.registry.Clear();
    renderer.NewLevel();
    // AddHair overwrites the handle, so the last case's buffer has to be destroyed before it is
    // called.
    ctx.DestroyBuffer(points);
    AddHair(strand, toWorld, false);
    ASSERT_NE(gpu, nullptr);
    std::vector<float> v;
    std::vector<glm::vec4> previous;
    RunPass(c.eye, v, previous);
    for (uint32_t k = 0; k < 4; ++k) {
      SCOPED_TRACE(k);
      const glm::vec3 p = glm::vec3(toWorld * glm::vec4(strand[k], 1.0f));
      const glm::vec3 left = At(v, 2 * k, 0), right = At(v, 2 * k + 1, 0);
      // This matters most for the eye above the strand, where the view direction and the strand
      // are parallel and a bare cross product would have no length to normalise.
      ASSERT_TRUE(std::isfinite(left.x) && std::isfinite(right.z));
      const glm::vec3 across = right - left;
      const float fraction = float(k) / 3.0f;
      // The width runs linearly from full to a quarter: 0.02, 0.015, 0.01 and 0.005 for the four
      // points.
      EXPECT_NEAR(glm::length(across), 0.02f * (1.0f + (0.25f - 1.0f) * fraction), 1e-5f) << "the width narrows";
      EXPECT_NEAR(glm::length((left + right) * 0.5f - p), 0.0f, 1e-5f) << "centred on the point";
      EXPECT_NEAR(std::abs(glm::dot(glm::normalize(across), glm::vec3(0, 1, 0))), 0.0f, 1e-5f)
          << "across the strand";
      // From right above, no direction across the strand is preferred by the eye, so facing is
      // checked only for the side view.
      if (c.eye.y < 3.0f)
        EXPECT_NEAR(std::abs(glm::dot(glm::normalize(across), glm::normalize(c.eye - p))), 0.0f, 1e-4f)
            << "the ribbon's width faces the eye";
      const glm::vec3 normal = At(v, 2 * k, 3);
      EXPECT_NEAR(glm::length(normal), 1.0f, 1e-4f);
      EXPECT_EQ(glm::vec2(v[2 * k * 22 + 6], v[2 * k * 22 + 7]), glm::vec2(0.0f, fraction));
      EXPECT_EQ(glm::vec2(v[(2 * k + 1) * 22 + 6], v[(2 * k + 1) * 22 + 7]), glm::vec2(1.0f, fraction));
      EXPECT_NEAR(glm::distance(At(v, 2 * k, 8), glm::vec3(0, -1, 0)), 0.0f, 1e-5f) << "the tangent runs down the strand";
      EXPECT_EQ(v[2 * k * 22 + 11], 1.0f);
      EXPECT_EQ(v[2 * k * 22 + 20], -1.0f) << "the lightmap coordinates (past float 11) are left alone";
    }
  }
}

TEST_F(HairRibbonsGpuTest, TheOldPositionsReachTheMorphPoolWhenTheMeshKeepsThem) {
  const std::vector<glm::vec3> strand = {{0, 0, 0}, {0.1f, -0.1f, 0}, {0.2f, -0.15f, 0}};
  AddHair(strand, glm::mat4(1.0f), true);
  ASSERT_NE(gpu, nullptr);
  ASSERT_GE(gpu->prevBase, 0);
  std::vector<float> first, second;
  std::vector<glm::vec4> before, after;
  RunPass({0, 0, 2}, first, before);
  ASSERT_EQ(before.size(), 6u);
  for (uint32_t i = 0; i < 6; ++i)
    EXPECT_EQ(before[i], glm::vec4(100.0f + float(i), -7.0f, 3.0f, 1.0f)) << "the mesh's own vertices went first";
  RunPass({0, 0, 2}, second, after);
  // The pass has to save the pool's positions before it overwrites them. Its second run therefore
  // returns what the first one wrote, with w set to 1.
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(after[i], glm::vec4(At(first, i, 0), 1.0f)) << "last pass's ribbon";
}

TEST_F(HairRibbonsGpuTest, AHairWhoseMeshHasTooFewVerticesIsSkipped) {
  const Entity e = AddHair({{0, 0, 0}, {0, -0.1f, 0}}, glm::mat4(1.0f), false);
  HairRibbonsGpu& hair = scene.registry.Get<HairRibbonsGpu>(e);
  // The list grows together with the count, so the two agree and the mesh's size is what rules
  // this hair out.
  hair.along.push_back(hair.along.back());
  hair.count = 3;  // six ribbon vertices wanted, four in the mesh
  std::vector<float> v;
  std::vector<glm::vec4> previous;
  RunPass({0, 0, 2}, v, previous);
  EXPECT_EQ(At(v, 0, 0), glm::vec3(100.0f, -7.0f, 3.0f)) << "nothing written";
}

}  // namespace
}  // namespace qs::vk::test
