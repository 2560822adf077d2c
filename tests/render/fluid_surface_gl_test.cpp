// The fluid surface pass: one splat, four smoothing passes and a composite per fluid that asks for
// a surface, its targets made at the render size once and remade when that changes.
#include "app/core/Camera.h"
#include "render/ParticleState.h"
#include "render/RenderComponents.h"
#include "render/RendererCore.h"
#include "render/renderer_gl_context.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

// Three fluids share one block of thirty particles, and a hand-written draw plan gives each of
// them ten. SetUp builds the programs, the targets, the particles and the plan, so a test only
// calls Draw and then reads the counters and the target names it left. Two of the fluids want a
// surface and the third does not, so the counts show which plan entries were taken up.
class FluidSurfaceTest : public test::RendererGlTest {
 protected:
  void SetUp() override {
    test::RendererGlTest::SetUp();
    ASSERT_TRUE(renderer.CompilePrograms());
    renderer.Settings().aa = kAaTaa;
    renderer.EnsureTargets({64, 48}, {64, 48});
    const uint32_t first = renderer.AllocParticles(30);
    std::vector<GpuParticle> drops(30);
    // A grid of six columns and five rows, 5 cm apart: drop 13 is in column 1 of row 2, at x 0.05
    // and y 1.7.
    for (int i = 0; i < 30; ++i) drops[i] = {{0.05f * (i % 6), 1.6f + 0.05f * (i / 6), 0, 0}, {0, 0, 0, 100}, {0, 0, 1, 0}};
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, renderer.m_startup.particle_buffers[0]);
    glBufferSubData(GL_SHADER_STORAGE_BUFFER, first * sizeof(GpuParticle), sizeof(GpuParticle) * 30, drops.data());
    for (ParticleEmitter* e : {&water, &oil, &sprites}) e->fluid = true;
    sprites.surface = false;
    ParticleGpuState& ps = renderer.Particles();
    // The fluid without a surface sits between the other two, so passing over it must not end the
    // walk through the plan.
    ps.plan.draws = {{&water, 1, first, 10, false}, {&sprites, 2, first + 10, 10, false}, {&oil, 3, first + 20, 10, false}};
    ps.surfaces_on = true;
  }
  void TearDown() override {
    renderer.Shutdown();
    test::RendererGlTest::TearDown();
  }
  void Draw() {
    // Counters start from zero here, so each expectation is about a single call.
    renderer.Stats() = RenderStats{};
    const glm::mat4 view = camera.View(), projection = camera.Projection(64.0f / 48.0f);
    renderer.DrawFluidSurfaces(camera, view, projection, projection * view, projection * view, false, {0, -1, 0}, {});
  }
  Renderer::Core renderer;
  Camera camera;
  ParticleEmitter water, oil, sprites;
};

TEST_F(FluidSurfaceTest, EachSurfaceFluidRunsItsOwnSixDrawsAndTheTargetsFollowTheRenderSize) {
  Draw();
  EXPECT_EQ(renderer.Stats().fluid_surfaces, 2u) << "the fluid without a surface is left to the sprites";
  EXPECT_EQ(renderer.Stats().draws, 12u);
  // A copy, so the later draws are compared with the names from the first one.
  const FluidTargets made = renderer.m_fluidTargets;
  EXPECT_EQ(made.size, glm::ivec2(64, 48));
  for (uint32_t name : {made.splat_depth, made.splat_thickness, made.splat_motion, made.smooth_a.texture,
                        made.smooth_b.texture, made.splat_framebuffer})
    EXPECT_NE(name, 0u);
  Draw();
  EXPECT_EQ(renderer.m_fluidTargets.splat_depth, made.splat_depth) << "same size: kept";
  EXPECT_EQ(renderer.m_fluidTargets.smooth_b.framebuffer, made.smooth_b.framebuffer);

  renderer.EnsureTargets({80, 60}, {80, 60});
  Draw();
  // GL may hand out a deleted name again, so the recorded size is checked and not a change of
  // names.
  EXPECT_EQ(renderer.m_fluidTargets.size, glm::ivec2(80, 60)) << "remade at the new render size";
  EXPECT_EQ(renderer.Stats().draws, 12u);
  EXPECT_FALSE(log->Contains("incomplete"));

  renderer.Particles().surfaces_on = false;  // fluid surfaces off, or MSAA
  Draw();
  EXPECT_EQ(renderer.Stats().fluid_surfaces, 0u);
  EXPECT_EQ(renderer.Stats().draws, 0u);
}

}  // namespace
}  // namespace qs
