// The OpenGL path tracer inside the frame: the running mean it leaves, the statistics and the
// restart on a resize, and the raster frame that stands in when pathtrace.comp doesn't compile.
#include "render/lit_frame_fixture.h"
#include "render/test_shader_table.h"

#include "render/RayScene.h"

namespace qs::test {
namespace {

// Path tracing is switched on before any frame is drawn, so in each test the first Frame call
// gives sample 1.
class PathTracerGlTest : public LitFrameTest {
 protected:
  void SetUp() override {
    LitFrameTest::SetUp();
    AddBox(glm::vec3(0.0f, -0.5f, 0.0f), glm::vec3(6.0f, 0.5f, 6.0f));  // the floor
    AddBox(glm::vec3(0.0f, 0.75f, 0.0f), glm::vec3(0.75f));
    renderer.Settings().path_tracing = true;
    renderer.Settings().path_bounces = 3;
  }
  // Mean of the path tracer's output.
  glm::vec4 OutputMean() {
    // The size is read from the tracer rather than from kSize, so the read fits the texture
    // whatever frame size was drawn last.
    const glm::ivec2 size(renderer.m_pathTracer.width, renderer.m_pathTracer.height);
    const std::vector<glm::vec4> texels = Texels(renderer.m_pathTracer.output, size);
    glm::vec4 sum(0.0f);
    for (const glm::vec4& t : texels) sum += t;
    // A frame must have been traced before this call, since an empty list would divide zero by
    // zero.
    return sum / static_cast<float>(texels.size());
  }
};

TEST_F(PathTracerGlTest, TheMeanHoldsStillWhileTheSamplesGrow) {
  std::vector<float> means;
  for (int i = 1; i <= 6; ++i) {
    const RenderStats& stats = Frame();
    EXPECT_EQ(stats.path_samples, static_cast<uint32_t>(i));
    // One channel stands for the brightness in these tests.
    means.push_back(OutputMean().g);
  }
  // The band is a quarter of the first mean: 0.4 would allow 0.3 to 0.5. An output that held the
  // sum instead of the mean would double on the second frame and fail.
  for (size_t i = 1; i < means.size(); ++i) EXPECT_NEAR(means[i], means[0], means[0] * 0.25f) << "frame " << i + 1;
  // Without this floor an all-black output would pass the loop above, because zeros are equal to
  // each other.
  EXPECT_GT(means[0], 0.05f) << "the sky lights the floor";
}

TEST_F(PathTracerGlTest, TheFrameShowsThePathTracedPictureAndOnlyThat) {
  for (int i = 0; i < 2; ++i) Frame();
  const RenderStats& stats = Frame();
  EXPECT_EQ(stats.path_samples, 3u);
  EXPECT_EQ(stats.draws, 0u) << "no raster pass ran";
  EXPECT_GE(GpuTime("path tracing"), 0.0f) << "the section is marked";
  // A negative time is how the test recognises a section that wasn't marked.
  EXPECT_LT(GpuTime("shadows"), 0.0f) << "and the raster ones are not";
  const std::array<int, 3> floor = Pixel(kSize / 2, kSize - 4);
  EXPECT_GT(floor[0] + floor[1] + floor[2], 60) << "the sky lights the floor";
  EXPECT_FALSE(renderer.m_historyValid);
}

TEST_F(PathTracerGlTest, AResizeRestartsTheSumAndAnOrthographicCameraIsRasterised) {
  for (int i = 0; i < 3; ++i) Frame();
  EXPECT_EQ(renderer.Stats().path_samples, 3u);
  // The sides differ, so a swapped width and height would show in the two checks below.
  EXPECT_EQ(Frame({32, 16}).path_samples, 1u) << "new textures, a new sum";
  EXPECT_EQ(renderer.m_pathTracer.width, 32);
  EXPECT_EQ(renderer.m_pathTracer.height, 16);
  camera.ortho = true;
  // The path_tracing setting is still on here; the camera alone sends the frame to the raster
  // passes.
  const RenderStats& ortho = Frame();
  EXPECT_EQ(ortho.path_samples, 0u);
  EXPECT_GT(ortho.draws, 0u);
}

TEST_F(PathTracerGlTest, ALampLightsTheFloorBelowIt) {
  Frame();
  const float unlit = OutputMean().g;
  AddLight(1, glm::vec3(0.0f, 2.0f, 2.0f), glm::vec3(0, -1, 0), 400.0f);
  const RenderStats& stats = Frame();
  EXPECT_EQ(stats.path_samples, 2u) << "a light change keeps the samples (under 16)";
  // This makes six samples, five of them with the lamp. In a plain mean the dark one still weighs
  // 1/6, so the lit samples must average about 1.24 times the unlit level to pass the 1.2 below.
  for (int i = 0; i < 4; ++i) Frame();
  EXPECT_GT(OutputMean().g, unlit * 1.2f);
}

TEST_F(PathTracerGlTest, AShaderThatDoesNotCompileSaysSoOnceAndTheFrameIsRasterised) {
  TestShaderTable broken = TestShaderTable::CopyOfEmbedded();
  broken.Text("pathtrace.comp") = "#version 450 core\nlayout(local_size_x = 8) in;\nvoid main() { nothing here; }\n";
  renderer.m_pathTracer.table = broken.Library();
  // Several frames are drawn because a message repeated on each failure would only show from the
  // second one on.
  for (int i = 0; i < 3; ++i) {
    const RenderStats& stats = Frame();
    EXPECT_EQ(stats.path_samples, 0u);
    EXPECT_GT(stats.draws, 0u) << "raster frame " << i;
  }
  EXPECT_EQ(log->Count("Path tracing isn't available (its shader didn't compile)"), 1);
  EXPECT_TRUE(renderer.m_pathTracer.failed);
  const std::array<int, 3> floor = Pixel(kSize / 2, kSize - 4);
  EXPECT_GT(floor[0] + floor[1] + floor[2], 30) << "a drawn picture";
}

}  // namespace
}  // namespace qs::test
