// VR eyes graded in the scene pass on SwiftShader with validation: the eye images come straight
// from the scene pass (no exposure, bloom or tonemap pass) and agree with the tonemapper's picture,
// for an eye in a frame of its own, both eyes in one multiview pass and with MSAA's resolve; the
// scene pipelines are swapped in for the pass and back after it, and glass keeps the post chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "app/core/Camera.h"
#include "render/GlObjects.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"
#include "support/LogCapture.h"
#include "vk/VkRendererCore.h"
#include "context_fixture.h"

namespace qs::vk::test {
namespace {

struct Picture {
  std::vector<uint8_t> rgb;
  uint32_t width = 0, height = 0;
  const uint8_t* At(uint32_t x, uint32_t y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

int MaxDifference(const Picture& a, const Picture& b) {
  int most = 0;
  for (size_t i = 0; i < a.rgb.size() && i < b.rgb.size(); ++i) most = std::max(most, std::abs(a.rgb[i] - b.rgb[i]));
  return most;
}

bool Has(const std::vector<std::string>& names, const char* name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class GradedEyesGpuTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { SharedContext::Close(); }
  void Start(uint32_t msaa, const std::string& graph = {}) {
    glObjectsEnabled = false;
    UseDriver(kSwiftShader, true);
    unsetenv("QS_VK_LEGACY");
    unsetenv("QS_GRADE_IN_PASS");
    ASSERT_TRUE(SharedContext::Open({64, 32}));  // the two 32 x 32 eyes side by side
    ctx.singleTarget = true;
    ctx.msaaSamples = msaa;
    ASSERT_TRUE(renderer.Init(ctx));
    VkRendererSettings& s = renderer.Settings();
    s.taa = s.ssao = s.prepass = s.ssr = s.bloom = false;
    // a graded picture that isn't the identity: every grading term takes part
    WorldSettings& w = scene.settings;
    w.exposure = 1.4f;
    w.saturation = 0.7f;
    w.contrast = 1.2f;
    w.vignette = 0.6f;
    w.temperature = 5200.0f;
    auto orange = std::make_shared<Material>();
    orange->base_color = glm::vec4(1.0f, 0.5f, 0.2f, 1.0f);
    orange->emissive = glm::vec3(0.6f, 0.25f, 0.05f);
    orange->graph = graph;
    // turned about the view axis, so its edges cross pixels
    Box(glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -3.0f)), 0.5f, glm::vec3(0, 0, 1)), orange,
        glm::vec3(1.2f));
    for (Camera& c : cameras) c.position = glm::vec3(0.0f);
    eyes = renderer.TestEyes({32, 32});
    ASSERT_NE(eyes, nullptr);
    ASSERT_NE(eyes[0].srgbFormat, VK_FORMAT_UNDEFINED) << "the window format has an sRGB twin here";
  }
  void TearDown() override {
    renderer.Shutdown();
    SharedContext::Release();
    EXPECT_EQ(ValidationMessageCount(), m_messages);
  }

  void Box(const glm::mat4& world, std::shared_ptr<Material> material, glm::vec3 size) {
    Entity e = scene.registry.Create();
    scene.registry.Emplace<WorldTransform>(e).world = world;
    scene.registry.Emplace<MeshRenderer>(e).primitives.push_back({MakeBoxMesh(size, 1.0f), std::move(material)});
  }

  // Each eye in a frame of its own, both shown side by side; the marks are the first eye's.
  Picture EachEye() {
    Picture p;
    for (int eye = 0; eye < 2; ++eye) {
      EXPECT_TRUE(ctx.BeginFrame(eye == 1));
      renderer.m_output = eyes[eye];
      renderer.SelectEye(eye);
      renderer.m_secondEye = eye == 1;
      renderer.Render(scene, cameras[eye], 1.0f / 60.0f);
      renderer.m_output = VkRenderer::Target{};
      if (eye == 0) {
        marks.assign(renderer.GpuMarks().begin(), renderer.GpuMarks().end());
        graded = renderer.Stats().graded;
        modeAfter = renderer.PipelineSetMode();
        litAfter = renderer.CurrentScene().lit;
      }
      if (eye == 1) Show(p);
      ctx.EndFrame();
    }
    renderer.m_secondEye = false;
    return p;
  }
  Picture BothEyes() {
    Picture p;
    EXPECT_TRUE(ctx.BeginFrame(true));
    renderer.RenderStereo(scene, cameras, eyes, 1.0f / 60.0f);
    marks.assign(renderer.GpuMarks().begin(), renderer.GpuMarks().end());
    graded = renderer.Stats().graded;
    modeAfter = renderer.PipelineSetMode();
    litAfter = renderer.CurrentScene().lit;
    Show(p);
    ctx.EndFrame();
    return p;
  }
  void Show(Picture& p) {
    renderer.ShowEyes(eyes);
    ctx.pictureRequest = [&p](const uint8_t* rgb, uint32_t w, uint32_t h) {
      p.rgb.assign(rgb, rgb + size_t(w) * h * 3);
      p.width = w, p.height = h;
    };
  }
  // The box's middle and the sky differ, so two blank pictures can't agree by accident.
  void ExpectAPicture(const Picture& p) {
    ASSERT_EQ(p.width, 64u);
    const uint8_t* box = p.At(16, 16);
    const uint8_t* sky = p.At(2, 2);
    EXPECT_GT(box[0], box[2] + 40) << "orange box in the middle of the left eye";
    EXPECT_GT(std::abs(box[0] - sky[0]) + std::abs(box[2] - sky[2]), 60) << "the sky around it";
  }

  // The picture twice by the tonemapper, then twice graded in the pass (the last of each kept), and
  // the graded one checked against the tonemapper's (kept in `ordinary`) pixel for pixel.
  Picture GradedLikeTheTonemapper(bool bothEyes, bool everyPixel = true) {
    litBefore = renderer.CurrentScene().lit;
    auto draw = [&] { return bothEyes ? BothEyes() : EachEye(); };
    renderer.Settings().grade_in_pass = false;
    draw();
    ordinary = draw();
    EXPECT_FALSE(graded);
    EXPECT_TRUE(Has(marks, "exposure")) << "the post chain ran";
    renderer.Settings().grade_in_pass = true;
    draw();
    const Picture inPass = draw();
    EXPECT_TRUE(graded);
    EXPECT_FALSE(Has(marks, "exposure") || Has(marks, "bloom") || Has(marks, "tonemap")) << "no post chain";
    EXPECT_TRUE(Has(marks, "sky + opaque"));
    EXPECT_EQ(modeAfter, 0) << "the set is swapped back after the pass";
    EXPECT_EQ(litAfter, litBefore);
    ExpectAPicture(inPass);
    if (everyPixel) EXPECT_LE(MaxDifference(ordinary, inPass), 3);
    return inPass;
  }

  Context& ctx = SharedContext::Object();
  uint64_t m_messages = ValidationMessageCount();
  VkRenderer owner;
  VkRenderer::Core& renderer = owner.Internals();
  Scene scene;
  const VkRenderer::Target* eyes = nullptr;
  Camera cameras[2];
  Picture ordinary;
  std::vector<std::string> marks;
  bool graded = false;
  int modeAfter = -1;
  VkPipeline litAfter = VK_NULL_HANDLE, litBefore = VK_NULL_HANDLE;
  qs::test::LogCapture log;
};

TEST_F(GradedEyesGpuTest, AnEyeGradedInItsPassMatchesTheTonemappersPicture) {
  Start(1);
  const Picture inPass = GradedLikeTheTonemapper(false);
  EXPECT_TRUE(log.Contains("Vulkan: graded in the scene pass (an eye; its pipelines took "));
  EXPECT_NE(renderer.GradedSet(false).lit, VK_NULL_HANDLE);
  EXPECT_NE(renderer.GradedSet(false).lit, litBefore) << "the graded set is back in its own slot";
}

TEST_F(GradedEyesGpuTest, BothEyesGradedInOneMultiviewPassMatchTheTonemapper) {
  Start(1);
  ASSERT_TRUE(renderer.EnableMultiview(scene));
  cameras[1].yaw += 8.0f;  // the right eye's box sits elsewhere
  const Picture inPass = GradedLikeTheTonemapper(true);
  EXPECT_TRUE(log.Contains("Vulkan: graded in the scene pass (both eyes; its pipelines took "));
  int apart = 0;
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x) apart = std::max(apart, std::abs(inPass.At(x, y)[0] - inPass.At(x + 32, y)[0]));
  EXPECT_GT(apart, 40) << "each eye drew its own view";
}

TEST_F(GradedEyesGpuTest, WithMsaaTheSamplesResolveIntoTheEyeImage) {
  Start(4);
  const Picture inPass = GradedLikeTheTonemapper(false, false);
  // inside the box and the sky they agree; along the turned edges the resolve leaves blends
  for (uint32_t x : {2u, 16u, 29u}) EXPECT_LE(std::abs(ordinary.At(x, 16)[0] - inPass.At(x, 16)[0]), 3) << x;
  const uint8_t* box = inPass.At(16, 16);
  const uint8_t* sky = inPass.At(2, 2);
  int blends = 0;
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x) {
      const int r = inPass.At(x, y)[0];
      if (r > std::min(box[0], sky[0]) + 12 && r < std::max(box[0], sky[0]) - 12) ++blends;
    }
  EXPECT_GT(blends, 4) << "edge pixels between the box and the sky";
}

TEST_F(GradedEyesGpuTest, AMaterialGraphDrawsWithItsVariantForTheEyeFormat) {
  // its pipelines for the scene's format would meet the eye's attachment: validation would speak
  Start(1, "vec3 Graph(vec3 c) { return c * 0.5; }");
  GradedLikeTheTonemapper(false);
}

TEST_F(GradedEyesGpuTest, VisibleGlassKeepsTheTonemapper) {
  Start(1);
  renderer.Settings().grade_in_pass = true;
  auto glass = std::make_shared<Material>();
  glass->transmission = 0.8f;
  Box(glm::translate(glm::mat4(1.0f), glm::vec3(0.5f, 0.0f, -2.0f)), glass, glm::vec3(0.3f));
  EachEye();
  EXPECT_FALSE(graded);
  EXPECT_TRUE(Has(marks, "exposure"));
  EXPECT_FALSE(log.Contains("Vulkan: graded in the scene pass"));
}

}  // namespace
}  // namespace qs::vk::test
