// The probe-GI volume inside the OpenGL frame: when it runs, its statistics, its refit past 2 m,
// a failed program, the counters' read-back and the per-level reset.
#include "render/lit_frame_fixture.h"
#include "render/test_shader_table.h"

#include "render/GlDdgi.h"
#include "render/GlReadbackRing.h"

namespace qs::test {
namespace {

// Renders whole frames of a small lit scene and watches the probe volume through its own fields,
// the frame's statistics and the log. The scene is a floor and a post, and moving the post changes
// the scene's box and so decides whether the volume is fitted again. Each fit writes one log line,
// which the tests count. One test leaves the frame aside and drives the read-back ring directly.
class DdgiGlTest : public LitFrameTest {
 protected:
  void SetUp() override {
    LitFrameTest::SetUp();
    AddBox(glm::vec3(0.0f, -0.5f, 0.0f), glm::vec3(4.0f, 0.5f, 4.0f));  // the floor
    post = AddBox(glm::vec3(6.0f, 1.0f, 0.0f), glm::vec3(0.5f, 1.0f, 0.5f));
    renderer.Settings().gi = true;
  }
  void MovePost(float x) {
    // Replaces the whole matrix with a plain translation, so the post keeps its size and its right
    // side lies at x + 0.5.
    scene.registry.EmplaceOrReplace<WorldTransform>(post).world = glm::translate(glm::mat4(1.0f), glm::vec3(x, 1, 0));
  }
  // Looks for the prefix at position 0 only, so a line that mentions it further on isn't counted.
  int VolumeLines() const {
    int n = 0;
    for (const LogCapture::Line& line : log->Lines()) n += line.text.rfind("GI: ", 0) == 0 ? 1 : 0;
    return n;
  }

  Entity post;
};

TEST_F(DdgiGlTest, APerspectiveFrameUpdatesTheVolumeAndReportsItsProbes) {
  const RenderStats& first = Frame();
  const GlDdgi& ddgi = renderer.m_ddgi;
  ASSERT_GT(ddgi.grid.total, 0);
  EXPECT_EQ(first.gi_probes, static_cast<uint32_t>(ddgi.grid.total));
  EXPECT_EQ(VolumeLines(), 1);
  // The box from the top level's root, grown by half a metre.
  EXPECT_NEAR(ddgi.fitted_lower.x, -4.5f, 1e-3f);
  // The post ends at 6 + 0.5 = 6.5, and the half metre of margin makes 7. The floor likewise gives
  // -4 - 0.5 on the other side.
  EXPECT_NEAR(ddgi.fitted_upper.x, 7.0f, 1e-3f);
  EXPECT_NEAR(ddgi.fitted_lower.y, -1.5f, 1e-3f);
  EXPECT_EQ(ddgi.probes_per_frame, std::min(ddgi.grid.total, 1536));
  for (int i = 0; i < 3; ++i) Frame();
  EXPECT_EQ(ddgi.frame, 4u);
  // The grid is small enough to fit in one frame's share of probes, so four frames make four
  // sweeps.
  EXPECT_EQ(ddgi.sweeps, 4u) << "the whole grid every frame";
  EXPECT_EQ(VolumeLines(), 1) << "no refit while nothing moves";
  EXPECT_GT(renderer.Stats().gi_probes_moved, 0u) << "the probes inside the floor box are pushed out of it";

  camera.ortho = true;
  const RenderStats& ortho = Frame();
  EXPECT_EQ(ortho.gi_probes, 0u);
  EXPECT_EQ(ortho.gi_probes_off, 0u);
  camera.ortho = false;
  renderer.Settings().path_tracing = true;
  EXPECT_EQ(Frame().gi_probes, 0u) << "the path tracer's frame has no GI";
  // Neither the orthographic nor the path-traced frame advanced the volume, which still stands at
  // the four frames from before.
  EXPECT_EQ(ddgi.frame, 4u);
}

TEST_F(DdgiGlTest, TheVolumeIsFittedAgainOnlyWhenTheBoxDriftsPastTwoMetres) {
  Frame();
  ASSERT_EQ(VolumeLines(), 1);
  // The fitted corner would be 7.9 + 0.5 + 0.5 = 8.9, against 7.0 now. The next move gives 9.1;
  // drift is measured from the last fit, not from the previous frame, where it would be just 0.2.
  MovePost(7.9f);  // the upper corner 1.9 m on
  Frame();
  EXPECT_EQ(VolumeLines(), 1);
  EXPECT_NEAR(renderer.m_ddgi.fitted_upper.x, 7.0f, 1e-3f);
  MovePost(8.1f);  // 2.1 m from the fit
  Frame();
  EXPECT_EQ(VolumeLines(), 2);
  EXPECT_NEAR(renderer.m_ddgi.fitted_upper.x, 9.1f, 1e-3f);
  EXPECT_EQ(renderer.m_ddgi.sweeps, 1u) << "a new volume starts its sweeps over";
}

TEST_F(DdgiGlTest, AProgramThatDoesNotBuildSaysSoOnceAndTheFrameDrawsWithoutGi) {
  TestShaderTable broken = TestShaderTable::CopyOfEmbedded();
  // The undeclared name makes this one program fail to compile, while the others keep their
  // embedded text.
  broken.Text("ddgi_relocate.comp") = "#version 450 core\nlayout(local_size_x = 64) in;\nvoid main() { nothing; }\n";
  renderer.m_ddgi.table = broken.Library();
  for (int i = 0; i < 3; ++i) {
    const RenderStats& stats = Frame();
    EXPECT_EQ(stats.gi_probes, 0u);
    EXPECT_GT(stats.draws, 0u) << "the raster frame still draws";
  }
  EXPECT_EQ(log->Count("Global illumination isn't available (its shaders didn't compile)"), 1);
  EXPECT_TRUE(renderer.m_ddgi.failed);
  // One bad program is enough to leave the trace program unset as well, so a partial set is not
  // kept.
  EXPECT_EQ(renderer.m_ddgi.trace.program, 0u);
  EXPECT_EQ(VolumeLines(), 0);
}

TEST_F(DdgiGlTest, CollectTakesTheNewestFinishedCountsAndFreesTheirSlots) {
  GlDdgi volume;
  GlReadbackRing& ring = volume.ring;
  auto submit = [&](uint32_t moved, uint32_t off) {
    const int slot = ring.Acquire(8);
    const uint32_t counts[2] = {moved, off};
    // Writes the counters straight into the ring's source buffer, in place of a shader, before
    // Submit sends them to the slot.
    glBindBuffer(GL_COPY_WRITE_BUFFER, ring.source.buffer);
    glBufferSubData(GL_COPY_WRITE_BUFFER, 0, 8, counts);
    glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
    ring.Submit(slot);
    return slot;
  };
  // A value that neither submission uses, so an early overwrite would show.
  volume.probes_moved = 7;
  ring.Collect(volume);
  EXPECT_EQ(volume.probes_moved, 7u) << "nothing finished: the old counts stay";
  submit(3, 4);
  submit(5, 6);
  // Waits for the GPU, so both submissions are ready at once and Collect has to prefer the second.
  Finish();
  ring.Collect(volume);
  EXPECT_EQ(volume.probes_moved, 5u);
  EXPECT_EQ(volume.probes_off, 6u);
  for (const GlReadbackRing::Slot& s : ring.slots) EXPECT_EQ(s.fence, nullptr) << "every finished slot is free";
  volume.Release();
}

TEST_F(DdgiGlTest, ANewLevelDropsTheVolumeAndShutDownFreesEverything) {
  Frame();
  Frame();
  ASSERT_NE(renderer.m_ddgi.irradiance, 0u);
  // The name is kept because NewLevel zeroes the field, and the texture itself must be shown to be
  // gone.
  const uint32_t atlas = renderer.m_ddgi.irradiance;
  renderer.NewLevel();
  EXPECT_EQ(renderer.m_ddgi.irradiance, 0u);
  EXPECT_EQ(renderer.m_ddgi.grid.total, 0);
  EXPECT_FALSE(glIsTexture_(atlas));
  Frame();
  EXPECT_EQ(VolumeLines(), 2) << "the next frame fits a volume for the new level";
  renderer.Shutdown();
  EXPECT_EQ(renderer.m_ddgi.irradiance, 0u);
  EXPECT_EQ(renderer.m_ddgi.ray_buffer, 0u);
  EXPECT_EQ(renderer.m_ddgi.trace.program, 0u);
}

}  // namespace
}  // namespace qs::test
