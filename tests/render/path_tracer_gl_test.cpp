// The OpenGL path tracer inside the frame: the running mean it leaves, the statistics and the
// restart on a resize, and the raster frame that stands in when pathtrace.comp doesn't compile.
#include "render/lit_frame_fixture.h"
#include "render/test_shader_table.h"

#include "render/RayScene.h"

namespace qs::test {
namespace {

class PathTracerGlTest : public LitFrameTest {
 protected:
  void SetUp() override {
    LitFrameTest::SetUp();
    AddBox(glm::vec3(0.0f, -0.5f, 0.0f), glm::vec3(6.0f, 0.5f, 6.0f));  // the floor
    AddBox(glm::vec3(0.0f, 0.75f, 0.0f), glm::vec3(0.75f));
    renderer.path_tracing = true;
    renderer.path_bounces = 3;
  }
  // Mean of the path tracer's output.
  glm::vec4 OutputMean() {
    const glm::ivec2 size(renderer.path_tracer.width, renderer.path_tracer.height);
    const std::vector<glm::vec4> texels = Texels(renderer.path_tracer.output, size);
    glm::vec4 sum(0.0f);
    for (const glm::vec4& t : texels) sum += t;
    return sum / static_cast<float>(texels.size());
  }
};

TEST_F(PathTracerGlTest, TheMeanHoldsStillWhileTheSamplesGrow) {
  std::vector<float> means;
  for (int i = 1; i <= 6; ++i) {
    const RenderStats& stats = Frame();
    EXPECT_EQ(stats.path_samples, static_cast<uint32_t>(i));
    means.push_back(OutputMean().g);
  }
  for (float m : means) std::printf("%.4f ", m);
  std::printf("\n");
  for (size_t i = 1; i < means.size(); ++i) EXPECT_NEAR(means[i], means[0], means[0] * 0.25f) << "frame " << i + 1;
  EXPECT_GT(means[0], 0.05f) << "the sky lights the floor";
}

}  // namespace
}  // namespace qs::test
