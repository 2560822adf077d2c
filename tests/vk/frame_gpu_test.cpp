// Whole frames of the Vulkan renderer in this process on SwiftShader with validation (the fixture
// fails on any message): the frame block of a known camera, the camera cut, the GPU time names,
// the environment key and the targets' sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "app/Camera.h"
#include "render/GlObjects.h"
#include "scene/Scene.h"
#include "vk/VkRenderer.h"
#include "renderer_fixture.h"

namespace qs::vk::test {
namespace {

class FrameGpuTest : public RendererGpuTest {
 protected:
  void SetUp() override {
    RendererGpuTest::SetUp();
    if (HasFatalFailure()) return;
    renderer.settings.taa = false;  // no jitter: the matrices can be compared exactly
  }
  void Frame() {
    ASSERT_TRUE(ctx.BeginFrame(true));
    renderer.Render(scene, camera, 1.0f / 60.0f);
    ctx.EndFrame();
  }
  static bool Same(const glm::mat4& a, const glm::mat4& b) {
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r)
        if (std::abs(a[c][r] - b[c][r]) > 1e-5f) return false;
    return true;
  }

  Scene scene;
  Camera camera;
};

TEST_F(FrameGpuTest, TheFirstFramesBlockHasNoMotionAndAPerspectiveCamera) {
  camera.position = {1.0f, 2.0f, 3.0f};
  Frame();
  const GpuFrameBlock& fb = renderer.LastFrameBlock();
  const glm::mat4 expected = camera.Projection(64.0f / 48.0f) * camera.View();
  EXPECT_TRUE(Same(fb.viewProj, expected));
  EXPECT_TRUE(Same(fb.curViewProj, expected));
  EXPECT_TRUE(Same(fb.prevViewProj, fb.viewProj)) << "no previous matrices yet";
  EXPECT_TRUE(Same(fb.invViewProj * expected, glm::mat4(1.0f)));
  EXPECT_EQ(fb.cameraPos, glm::vec4(1.0f, 2.0f, 3.0f, 0.0f));
  EXPECT_FLOAT_EQ(fb.params3.y, 64.0f);
  EXPECT_FLOAT_EQ(fb.params3.z, 48.0f);
  EXPECT_FLOAT_EQ(fb.params2.z, 0.72f) << "the gradient's brightness: max(0.2, ambient 0.6) x 1.2";
  EXPECT_EQ(fb.sunDir.w, 0.0f) << "no sun light";
  EXPECT_TRUE(Same(fb.viewProjR, fb.viewProj)) << "one view: the second eye's is the first's";
  EXPECT_FLOAT_EQ(fb.params2.x, 0.0f) << "no lights";
  EXPECT_FLOAT_EQ(fb.wind0.w, 1.0f / 60.0f) << "the clock after one frame";
  EXPECT_FLOAT_EQ(fb.wind1.x, fb.wind0.w) << "the first frame's last time is its own";
  EXPECT_EQ(fb.ocean0, glm::vec4(500, 97, 19, 0));
  EXPECT_FLOAT_EQ(fb.gradeWB.r, 1.0f) << "6500 K";

  // a small step: the previous view-projection is the last frame's
  const glm::mat4 first = expected;
  camera.position.x += 0.5f;
  Frame();
  EXPECT_TRUE(Same(renderer.LastFrameBlock().prevViewProj, first));
  EXPECT_FLOAT_EQ(renderer.LastFrameBlock().wind1.x, 1.0f / 60.0f) << "last frame's time";
  EXPECT_FALSE(Same(renderer.LastFrameBlock().viewProj, first));

  camera.ortho = true;
  Frame();
  EXPECT_EQ(renderer.LastFrameBlock().cameraPos.w, 1.0f);
}

TEST_F(FrameGpuTest, ACutDrawsThatFrameWithoutMotion) {
  struct Case {
    const char* label;
    glm::vec3 move;
    float turn;
    bool cut;
  };
  const Case cases[] = {{"a 5 m jump", {5, 0, 0}, 0, true},
                        {"a 45 degree turn", {0, 0, 0}, 45, true},
                        {"a small step", {0.5f, 0, 0}, 5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    camera = Camera{};
    Frame();
    Frame();
    ASSERT_TRUE(renderer.History().prevValid);
    camera.position += c.move;
    camera.yaw += c.turn;
    const glm::mat4 before = renderer.History().prevViewProj;
    Frame();
    const GpuFrameBlock& fb = renderer.LastFrameBlock();
    EXPECT_EQ(Same(fb.prevViewProj, fb.curViewProj), c.cut);
    if (!c.cut) EXPECT_TRUE(Same(fb.prevViewProj, before));
    EXPECT_FALSE(renderer.History().taaValid);
    EXPECT_FALSE(renderer.History().vendorValid);
  }
}

TEST_F(FrameGpuTest, EveryFrameMarksItsGpuTimesInOrder) {
  Frame();
  const std::vector<std::string> expected = {
      "GI probes",  "particles + fluids", "shadows",        "depth pre-pass + AO", "mirror", "shading rates",
      "sky + opaque", "transparent + particles", "reflections", "volumetric fog", "TAA", "motion blur + DOF",
      "exposure", "bloom"};
  std::vector<std::string> marks(renderer.GpuMarks().begin(), renderer.GpuMarks().end());
  EXPECT_EQ(marks, expected);
  EXPECT_GT(renderer.stats.render_cpu_ms, 0.0f);
  EXPECT_EQ(renderer.stats.render_width, 64u);
  EXPECT_STREQ(renderer.stats.upscaler, "off");
}

TEST_F(FrameGpuTest, TheMarksComeBackAsNamedGpuTimesTwoFramesLate) {
  ASSERT_NE(ctx.timestampPool, VK_NULL_HANDLE) << "SwiftShader has timestamps";
  Frame();
  Frame();
  EXPECT_TRUE(ctx.gpuTimes.named.empty()) << "a slot is read when it comes round again";
  EXPECT_EQ(ctx.gpuFrameMs, 0.0);
  Frame();
  ASSERT_EQ(ctx.gpuTimes.named.size(), renderer.GpuMarks().size());
  double sum = 0.0;
  for (size_t i = 0; i < ctx.gpuTimes.named.size(); ++i) {
    EXPECT_EQ(ctx.gpuTimes.named[i].name, renderer.GpuMarks()[i]);
    EXPECT_GE(ctx.gpuTimes.named[i].ms, 0.0f);
    sum += ctx.gpuTimes.named[i].ms;
  }
  EXPECT_GT(ctx.gpuFrameMs, 0.0);
  EXPECT_LE(sum, ctx.gpuFrameMs + 1e-3) << "the passes lie inside the frame";
  // the renderer hands the same list on (render_stats, the profiler, the benchmark)
  Frame();
  ASSERT_EQ(renderer.gpu_times.size(), renderer.GpuMarks().size());
  EXPECT_EQ(renderer.gpu_times.front().first, "GI probes");
  EXPECT_EQ(renderer.gpu_times.back().first, "bloom");
}

TEST_F(FrameGpuTest, AGradientIsNotRemadeWhenTheSunMovesAPhysicalSkyIs) {
  for (bool physical : {false, true}) {
    SCOPED_TRACE(physical ? "physical" : "gradient");
    scene.settings.sky_physical = physical;
    scene.settings.sun_direction = {0.0f, 1.0f, 0.2f};
    Frame();
    const uint64_t made = renderer.EnvironmentChangeFrame();
    EXPECT_EQ(renderer.EnvironmentIsPhysical(), physical);
    Frame();
    EXPECT_EQ(renderer.EnvironmentChangeFrame(), made) << "nothing changed";
    scene.settings.sun_direction = {0.5f, 1.0f, 0.2f};
    Frame();
    EXPECT_EQ(renderer.EnvironmentChangeFrame() != made, physical);
  }
  // the physical sky's light arrives from the read-back two frames later: more than the start value
  const glm::vec3 start = renderer.skySh[0];
  Frame();
  Frame();
  Frame();
  EXPECT_NE(renderer.skySh[0], start);
  EXPECT_GT(renderer.skySh[0].b, renderer.skySh[0].r) << "a clear sky's light is blue";
}

TEST_F(FrameGpuTest, TargetsFollowTheRenderScaleAndKeepTheExposure) {
  Frame();
  const VkImage exposure = renderer.RenderTargets().exposure[0].image;
  EXPECT_EQ(renderer.RenderTargets().sceneColor.width, 64u);
  EXPECT_EQ(renderer.RenderTargets().bloomDown.size(), 2u) << "32x24 and 16x12";
  EXPECT_EQ(renderer.RenderTargets().bloomUp.size(), 1u);
  renderer.settings.taa = true;
  renderer.settings.render_scale = 0.5f;
  Frame();
  const VkRenderer::Targets& t = renderer.RenderTargets();
  EXPECT_EQ(t.sceneColor.width, 32u);
  EXPECT_EQ(t.sceneColor.height, 24u);
  EXPECT_EQ(t.taaHistory[0].width, 64u) << "histories at the output size";
  EXPECT_EQ(t.ao.width, 16u);
  EXPECT_EQ(t.transmissionCopy.mipLevels, 6u);
  EXPECT_EQ(t.exposure[0].image, exposure) << "the adapted exposure carries over";
}

TEST_F(FrameGpuTest, TheReadBackHoldsTheSkysDepthAndItsMotionUnderATurn) {
  float texel[4] = {};
  EXPECT_FALSE(renderer.ReadBackPixel(0.5f, 0.5f, texel)) << "no copy yet";
  Frame();
  renderer.readback_requested = true;
  Frame();
  EXPECT_FALSE(renderer.readback_requested) << "one shot";
  ASSERT_TRUE(renderer.ReadBackPixel(0.5f, 0.5f, texel));
  EXPECT_EQ(texel[3], 1.0f) << "the sky is on the far plane";
  EXPECT_NEAR(texel[0], 0.0f, 1e-3f);
  EXPECT_NEAR(texel[1], 0.0f, 1e-3f);

  camera.yaw += 5.0f;  // to the right: far points move left on the screen
  renderer.readback_requested = true;
  Frame();
  ASSERT_TRUE(renderer.ReadBackPixel(0.5f, 0.5f, texel));
  // the direction now at the centre was tan(5) / (tan(35) x aspect) to the right in NDC
  const float expected = -0.5f * std::tan(glm::radians(5.0f)) / (std::tan(glm::radians(35.0f)) * 64.0f / 48.0f);
  EXPECT_NEAR(texel[0], expected, 2e-3f) << "this frame's UV minus last frame's";
  EXPECT_NEAR(texel[1], 0.0f, 1e-2f);
}

TEST_F(FrameGpuTest, PyramidsAreMadeForTheRenderSizeAndBuiltFromTheDepth) {
  Frame();
  renderer.EnsureHzb({64, 48});
  ASSERT_TRUE(renderer.Pyramids().image[0].image);
  EXPECT_EQ(renderer.Pyramids().image[0].width, 64u);
  EXPECT_EQ(renderer.Pyramids().image[0].height, 32u);
  EXPECT_EQ(renderer.Pyramids().levels[1].size(), 7u);
  EXPECT_FALSE(renderer.Pyramids().complete);
  // the scene depth rests in depth-read-only layout between frames, as the pyramid pass wants it
  ASSERT_TRUE(ctx.BeginFrame(false));
  renderer.BeginSlot(ctx.currentFrame);
  EXPECT_TRUE(renderer.BuildHzb(ctx.frames[ctx.currentFrame].commands, {64, 48}));
  ctx.EndFrame();
  Frame();  // the next frame's depth pass follows the pyramid's reads
}

}  // namespace
}  // namespace qs::vk::test
