// The fluid solver on the GPU through the renderer's own dispatch: bodies push particles out at a
// bounded speed and feel the reaction in the read-back record, sub-steps collect their pushes in
// the fluid's last one, and a block of fluid settles in an open container without leaving it.
#include "render/ParticleState.h"
#include "render/RenderComponents.h"
#include "render/RendererCore.h"
#include "render/renderer_gl_context.h"
#include "scene/Scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include <glm/ext/matrix_transform.hpp>

namespace qs {
namespace {

class FluidComputeTest : public test::RendererGlTest {
 protected:
  void SetUp() override {
    test::RendererGlTest::SetUp();
    ASSERT_TRUE(renderer.CompilePrograms());
    emitter.fluid = true;
    emitter.fluid_spacing = 0.1f;
    emitter.density = 1000.0f;  // a particle of 0.1 m spacing weighs 1 kg
    emitter.drag = 0.0f;
  }
  void TearDown() override {
    if (particles != 0) glDeleteBuffers(1, &particles);
    renderer.Shutdown();
    test::RendererGlTest::TearDown();
  }
  void Upload(const std::vector<GpuParticle>& initial) {
    if (particles == 0) glGenBuffers(1, &particles);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, particles);
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(initial.size() * sizeof(GpuParticle)),
                 initial.data(), GL_DYNAMIC_DRAW);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 12, particles);
    slots = static_cast<uint32_t>(initial.size());
  }
  // One frame of the fluid; returns its read-back record (the fluid's last sub-step).
  GpuFluid Step(float seconds) {
    renderer.SimulateFluids(scene, {{1, &emitter, container, 0, slots, seconds}});
    Finish();
    const int slot = Renderer::Core::CollectReadback(renderer.FluidReadback());
    EXPECT_GE(slot, 0);
    GpuFluid record{};
    if (slot >= 0) record = *static_cast<const GpuFluid*>(renderer.FluidReadback().Data(slot));
    return record;
  }
  static GpuParticle At(glm::vec3 p, glm::vec3 v = glm::vec3(0.0f)) { return {{p, 0.0f}, {v, 100.0f}, {0, 0, 1, 0}}; }

  Renderer::Core renderer;
  Scene scene;
  ParticleEmitter emitter;
  glm::mat4 container{1.0f};
  uint32_t particles = 0;
  uint32_t slots = 0;
};

TEST_F(FluidComputeTest, ABodyPushesAParticleOutAtMost4MetresASecondAndFeelsTheReaction) {
  emitter.fluid_collide = true;
  FluidCollider box;
  box.entity = Entity{5};
  box.kind = 1;
  box.size = {1, 1, 1};
  emitter.fluid_colliders = {box};
  scene.settings.gravity = {0, 0, 0};
  struct Case {
    float seconds;
    int substeps;
    float step;
  } cases[] = {{1.0f / 120.0f, 1, 1.0f / 120.0f}, {0.05f, 4, 0.0125f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    emitter.max_substeps = 4;
    Upload({At({0, 0.5f, 0})});  // at rest, 0.5 m deep below the box's top face
    const GpuFluid record = Step(c.seconds);
    const auto after = ReadBuffer<GpuParticle>(particles, 0, 1)[0];
    if (c.substeps == 1)
      EXPECT_NEAR(after.posAge.y - 0.5f, 4.0f * c.step, 1e-4f) << "4 m/s x dt, however many passes push";
    EXPECT_EQ(record.stats[3], 1u) << "the statistics are written once, by the last sub-step";
    // Every sub-step's reaction lands in the read-back record: mass x distance / dt each.
    EXPECT_NEAR(record.pushes[1] / 1000.0f, -4.0f * c.substeps, 0.05f) << record.pushes[1];
    EXPECT_EQ(record.pushes[0], 0);
    EXPECT_EQ(record.stats[11], 1u) << "touching the body";
  }
}

TEST_F(FluidComputeTest, ABlockSettlesInAnOpenContainerAndOnlyRisesAboveItsTop) {
  emitter.max_substeps = 2;
  emitter.gravity_factor = 1.0f;
  emitter.container = {0.2f, 0.4f, 0.2f};  // twice as tall as the block
  emitter.open_container = true;
  container = glm::translate(glm::mat4(1.0f), glm::vec3(3, 1, 0));
  std::vector<GpuParticle> initial;
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) initial.push_back(At(glm::vec3(2.85f + 0.1f * x, 0.65f + 0.1f * y, -0.15f + 0.1f * z)));
  initial.push_back(At({3, 2.5f, 0}));            // above the open top
  initial.push_back(At({3.2f, 1, 0}, {5, 0, 0}));  // at a side, moving out
  GpuParticle dead = At({0, 0, 0});
  dead.velLife.w = 0.0f;
  initial.push_back(dead);
  Upload(initial);
  GpuFluid record{};
  for (int frame = 0; frame < 20; ++frame) record = Step(1.0f / 60.0f);

  EXPECT_EQ(record.stats[3], 66u) << "the dead slot is not counted";
  EXPECT_EQ(record.stats[7], 0u) << "every particle stays finite";
  EXPECT_EQ(record.stats[9], 0u) << "nothing leaves through the sides or the floor";
  EXPECT_EQ(record.stats[10], 1u) << "the one above the top stays above it";
  const auto after = ReadBuffer<GpuParticle>(particles, 0, slots);
  float low = 1e9f, high = -1e9f;
  for (int i = 0; i < 66; ++i) {
    EXPECT_LE(std::abs(after[i].posAge.x - 3.0f), 0.2f + 1e-4f) << i;
    EXPECT_LE(std::abs(after[i].posAge.z), 0.2f + 1e-4f) << i;
    if (i >= 64) continue;
    low = std::min(low, after[i].posAge.y);
    high = std::max(high, after[i].posAge.y);
  }
  EXPECT_GE(low, 0.6f - 1e-4f) << "the floor holds";
  EXPECT_GT(high - low, 0.15f) << "the block keeps its volume instead of collapsing to a sheet";
  EXPECT_GT(after[64].posAge.y, 1.4f + 0.05f);

  // The grid of the last sub-step: every live particle listed once, in cell order.
  const GpuFluid& r = record;
  const uint32_t T = r.range.z;
  const auto grid = ReadBuffer<uint32_t>(renderer.Particles().fluid_grid, 0, 2 * T + 1 + slots);
  EXPECT_EQ(grid[T], 66u) << "the end mark is the live count";
  std::vector<uint32_t> listed(grid.begin() + 2 * T + 1, grid.begin() + 2 * T + 1 + 66);
  std::sort(listed.begin(), listed.end());
  std::vector<uint32_t> expected(66);
  std::iota(expected.begin(), expected.end(), 0u);
  EXPECT_EQ(listed, expected);
  for (uint32_t c = 0; c + 1 <= T; ++c) ASSERT_LE(grid[c], grid[c + 1]) << "cell starts ascend, cell " << c;
}

}  // namespace
}  // namespace qs
