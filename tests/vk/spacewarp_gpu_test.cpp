// SpaceWarp on SwiftShader with validation: a box sliding right leaves its own motion and depth in
// the warp test targets, drawn for both eyes by multiview and for one eye in a pass of its own;
// where nothing is drawn the motion is cleared and the depth far.
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include "app/Camera.h"
#include "render/GlObjects.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"
#include "vk/VkRenderer.h"
#include "context_fixture.h"
#include "support/PlayerRunner.h"

namespace qs::vk::test {
namespace {

// Moves a box by equal steps, renders it with a warp target attached, and reads single texels back
// for each eye. The fixture owns context, renderer and scene, and the test runs the same three
// frames along two paths: one stereo call for both eyes, or one complete frame for each eye. The
// renderer takes its warp target from a field, so that field is set before each render and cleared
// after it.
class SpaceWarpGpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    glObjectsEnabled = false;
    UseDriver(kSwiftShader, true);
    // Init reads this switch, so it must be cleared before the context is opened.
    unsetenv("QS_VK_LEGACY");
    ctx.headlessSize = {64, 32};
    ASSERT_TRUE(ctx.Init(nullptr, true));
    // Set after the context's Init, which resets it, and before the renderer's Init, which then
    // sees it.
    ctx.singleTarget = true;
    ASSERT_TRUE(renderer.Init(ctx));
    renderer.settings.taa = false;
    renderer.settings.ssao = renderer.settings.prepass = renderer.settings.ssr = false;
    auto material = std::make_shared<Material>();
    box = scene.registry.Create();
    scene.registry.Emplace<WorldTransform>(box);
    scene.registry.Emplace<MeshRenderer>(box).primitives.push_back({MakeBoxMesh(glm::vec3(0.6f), 1.0f), material});
  }
  // The renderer goes first because its objects live on the context's device. The messages are
  // counted last, so complaints during shutdown fail the test too.
  void TearDown() override {
    renderer.Shutdown();
    ctx.Shutdown();
    EXPECT_EQ(ValidationMessageCount(), 0u);
  }
  void PlaceBox(float x) {
    scene.registry.Get<WorldTransform>(box).world = glm::translate(glm::mat4(1.0f), glm::vec3(x, 0.0f, -4.0f));
  }

  Context ctx;
  VkRenderer renderer;
  Scene scene;
  Entity box = NullEntity;
};

TEST_F(SpaceWarpGpuTest, ASlidingBoxLeavesItsMotionAndDepthForEachEye) {
  const struct {
    const char* label;
    bool multiview;
  } cases[] = {{"both eyes by multiview", true}, {"each eye in a frame of its own", false}};
  // 0.25 m a frame at 4 m with a 70 degree view: 0.25 / (4 tan 35) of the half width.
  const float expected = 0.25f / (4.0f * std::tan(glm::radians(35.0f)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.multiview) ASSERT_TRUE(renderer.EnableMultiview(scene));
    const VkRenderer::Target* eyes = renderer.TestEyes({32, 32});
    const VkRenderer::WarpTarget* warps = renderer.TestWarp({16, 16});
    ASSERT_NE(eyes, nullptr);
    ASSERT_NE(warps, nullptr);
    EXPECT_EQ(renderer.TestWarp({16, 16}), warps) << "kept for the same size";
    // Entry 0 covers both layers for multiview; entries 1 and 2 cover one layer each, which is why
    // the single-eye path uses 1 + eye.
    EXPECT_EQ(warps[0].layerCount, 2u);
    EXPECT_EQ(warps[2].baseLayer, 1u);
    float readings[2][2][4] = {};  // eye, (middle, corner), texel
    Camera cameras[2];
    for (Camera& camera : cameras) camera.position = glm::vec3(0.0f);
    // The box stands at -0.5, -0.25 and 0, so it ends in the middle, where it is read. The second
    // case begins with a jump back from 0, and the later frames replace that motion with regular
    // steps.
    for (int frame = 0; frame < 3; ++frame) {
      PlaceBox(-0.5f + 0.25f * float(frame));
      if (c.multiview) {
        ASSERT_TRUE(ctx.BeginFrame(false));
        renderer.warp = warps[0];
        renderer.RenderStereo(scene, cameras, eyes, 1.0f / 60.0f);
        renderer.warp = VkRenderer::WarpTarget{};
        ctx.EndFrame();
      } else {
        for (int eye = 0; eye < 2; ++eye) {
          ASSERT_TRUE(ctx.BeginFrame(false));
          renderer.output = eyes[eye];
          renderer.SelectEye(eye);
          renderer.second_eye = eye == 1;
          renderer.warp = warps[1 + eye];
          // Only the first eye advances time; the second gets a step of zero, so the pair counts
          // as one frame.
          renderer.Render(scene, cameras[eye], eye == 0 ? 1.0f / 60.0f : 0.0f);
          renderer.warp = VkRenderer::WarpTarget{};
          renderer.output = VkRenderer::Target{};
          ctx.EndFrame();
        }
        renderer.second_eye = false;
      }
      EXPECT_TRUE(renderer.stats.spacewarp) << "frame " << frame;
    }
    for (int eye = 0; eye < 2; ++eye) {
      ASSERT_TRUE(renderer.ReadBackEyePixel(eye, 0.5f, 0.5f, readings[eye][0]));
      // At 16 texels a side, 0.03 falls in the first texel, well away from the box.
      ASSERT_TRUE(renderer.ReadBackEyePixel(eye, 0.03f, 0.03f, readings[eye][1]));
      const float* middle = readings[eye][0];
      const float* corner = readings[eye][1];
      EXPECT_NEAR(middle[0], expected, 0.02f) << "eye " << eye << ": the box moved right";
      EXPECT_NEAR(middle[1], 0.0f, 0.01f);
      EXPECT_GT(middle[3], 0.0f);
      EXPECT_LT(middle[3], 1.0f) << "the box's depth";
      // These are clear values and not computed ones, so they are compared exactly.
      EXPECT_EQ(corner[0], 0.0f) << "cleared where nothing is drawn";
      EXPECT_EQ(corner[1], 0.0f);
      EXPECT_EQ(corner[3], 1.0f) << "far where nothing is drawn";
    }
  }
}

}  // namespace
}  // namespace qs::vk::test
