// VR eyes without a headset in this process on SwiftShader with validation: both eyes drawn in one
// multiview pass of a single-target context into the test eye targets and shown side by side on
// the window, the per-eye state swapped by eye selection, and SpaceWarp's motion and depth of a
// sliding box for both eyes by multiview and for each eye in a frame of its own.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "app/core/Camera.h"
#include "render/GlObjects.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"
#include "vk/VkRendererCore.h"
#include "renderer_fixture.h"
#include "support/PlayerRunner.h"

namespace qs::vk::test {
namespace {

// Renders small scenes for two eyes on a 64 by 32 window and checks the pixels, the warp texels or
// the image handles that result. There are two ways to draw: RenderStereo takes both cameras in a
// single frame, while Render draws one eye per frame after SelectEye has put that eye's state in
// place. The output, warp target and second-eye flag are set on the renderer before such a call
// and must be put back afterwards, or the next frame would still draw with them. Effects that
// would blend frames or change colours are switched off in SetUp, after the base class has made
// the renderer.
class EyesGpuTest : public RendererGpuTest {
 protected:
  EyesGpuTest() : RendererGpuTest({64, 32}) {}
  // Set in this hook and not in SetUp, because by the time the base SetUp returns the renderer
  // exists.
  void BeforeRenderer() override { ctx.singleTarget = true; }
  void SetUp() override {
    RendererGpuTest::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so without this check the lines
    // below would use a renderer that may not be there.
    if (HasFatalFailure()) return;
    renderer.Settings().taa = false;
    renderer.Settings().ssao = renderer.Settings().prepass = renderer.Settings().ssr = false;
  }

  Scene scene;
};

TEST_F(EyesGpuTest, BothEyesInOnePassLandSideBySideLeftEyeLeft) {
  auto material = std::make_shared<Material>();
  material->base_color = glm::vec4(1.0f, 0.0f, 0.0f, 1.0f);
  // Red light of its own above 1 keeps the box bright without any lamp in the scene.
  material->emissive = glm::vec3(4.0f, 0.0f, 0.0f);
  Entity e = scene.registry.Create();
  scene.registry.Emplace<WorldTransform>(e).world = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -24.0f));
  scene.registry.Emplace<MeshRenderer>(e).primitives.push_back({MakeBoxMesh(glm::vec3(20.0f), 1.0f), material});
  ASSERT_TRUE(renderer.EnableMultiview(scene));
  const VkRenderer::Target* eyes = renderer.TestEyes({32, 32});
  ASSERT_NE(eyes, nullptr);
  EXPECT_EQ(renderer.TestEyes({32, 32}), eyes) << "kept for the same size";
  Camera cameras[2];
  cameras[1].yaw += 180.0f;  // the right eye looks away from the box
  std::vector<uint8_t> picture;
  uint32_t width = 0, height = 0;
  // Two frames are drawn and only the second is captured, so the picture also shows that the eye
  // targets can be used again.
  for (int frame = 0; frame < 2; ++frame) {
    ASSERT_TRUE(ctx.BeginFrame(true));
    renderer.RenderStereo(scene, cameras, eyes, 1.0f / 60.0f);
    renderer.ShowEyes(eyes);
    if (frame == 1)
      ctx.pictureRequest = [&](const uint8_t* rgb, uint32_t w, uint32_t h) {
        // Three bytes a pixel, copied into a vector that outlives the frame.
        picture.assign(rgb, rgb + size_t(w) * h * 3);
        width = w, height = h;
      };
    ctx.EndFrame();
  }
  ASSERT_EQ(width, 64u);
  ASSERT_EQ(height, 32u);
  // There's no bounds check here; the size assertions above are what keep the samples inside the
  // picture.
  auto at = [&](uint32_t x, uint32_t y) { return &picture[(size_t(y) * width + x) * 3]; };
  for (uint32_t y : {4u, 16u, 28u}) {
    // The left eye has columns 0 to 31; the samples keep clear of the edges and of the seam at 32.
    for (uint32_t x : {2u, 16u, 30u}) {
      EXPECT_GT(at(x, y)[0], 200) << "left eye's box at " << x << "," << y;
      EXPECT_LT(at(x, y)[1], 60);
    }
    // Red is compared with blue, not with a fixed level, so a bright grey or bluish background
    // passes and only the red box fails.
    for (uint32_t x : {34u, 48u, 62u}) EXPECT_LT(int(at(x, y)[0]) - int(at(x, y)[2]), 40) << "right eye at " << x;
  }
}

TEST_F(EyesGpuTest, SelectingAnEyeTwiceSwapsItsHistoriesOnce) {
  renderer.SelectEye(0);  // per-eye mode on: the other eye's histories are made with the targets
  renderer.EnsureTargets({32, 32}, {32, 32}, 1);
  const VkImage first = renderer.RenderTargets().taaHistory[0].image;
  const VkImage other = renderer.RenderTargets().otherEyeHistory[0].image;
  // If the second set were missing, the comparisons below would mean nothing.
  ASSERT_NE(other, VK_NULL_HANDLE);
  const struct {
    int eye;
    VkImage active;
  } steps[] = {{1, other}, {1, other}, {0, first}, {0, first}};
  // Starting from eye 0, the first step swaps and the second must not, since a second swap would
  // bring eye 0's images back under eye 1. The last two steps check the same on the way back.
  for (const auto& step : steps) {
    renderer.SelectEye(step.eye);
    EXPECT_EQ(renderer.CurrentEye(), step.eye);
    EXPECT_EQ(renderer.RenderTargets().taaHistory[0].image, step.active) << "after eye " << step.eye;
  }
}

TEST_F(EyesGpuTest, ASlidingBoxLeavesItsSpaceWarpMotionAndDepthForEachEye) {
  Entity box = scene.registry.Create();
  scene.registry.Emplace<WorldTransform>(box);
  scene.registry.Emplace<MeshRenderer>(box).primitives.push_back(
      {MakeBoxMesh(glm::vec3(0.6f), 1.0f), std::make_shared<Material>()});
  auto placeBox = [&](float x) {
    scene.registry.Get<WorldTransform>(box).world = glm::translate(glm::mat4(1.0f), glm::vec3(x, 0.0f, -4.0f));
  };
  const struct {
    const char* label;
    bool multiview;
  } cases[] = {{"both eyes by multiview", true}, {"each eye in a frame of its own", false}};
  // Where nothing is drawn the motion is cleared and the depth far.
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
    // The first warp target covers both layers for multiview; the two after it cover one layer
    // each, eye 0's and then eye 1's.
    EXPECT_EQ(warps[0].layerCount, 2u);
    EXPECT_EQ(warps[2].baseLayer, 1u);
    float readings[2][2][4] = {};  // eye, (middle, corner), texel
    Camera cameras[2];
    // Both eyes look from the same point, so one expected motion holds for both.
    for (Camera& camera : cameras) camera.position = glm::vec3(0.0f);
    for (int frame = 0; frame < 3; ++frame) {
      // The box goes from -0.5 over -0.25 to 0, so in the last frame it covers the middle texel,
      // having moved 0.25 since the frame before.
      placeBox(-0.5f + 0.25f * float(frame));
      if (c.multiview) {
        ASSERT_TRUE(ctx.BeginFrame(false));
        renderer.m_warpTarget = warps[0];
        renderer.RenderStereo(scene, cameras, eyes, 1.0f / 60.0f);
        renderer.m_warpTarget = VkRenderer::WarpTarget{};
        ctx.EndFrame();
      } else {
        for (int eye = 0; eye < 2; ++eye) {
          ASSERT_TRUE(ctx.BeginFrame(false));
          renderer.m_output = eyes[eye];
          // The eye is selected before Render so that its motion is measured against its own last
          // frame, not the other eye's.
          renderer.SelectEye(eye);
          renderer.m_secondEye = eye == 1;
          renderer.m_warpTarget = warps[1 + eye];
          // Only the first eye advances the time; the second shows the same moment and gets a step
          // of 0.
          renderer.Render(scene, cameras[eye], eye == 0 ? 1.0f / 60.0f : 0.0f);
          renderer.m_warpTarget = VkRenderer::WarpTarget{};
          renderer.m_output = VkRenderer::Target{};
          ctx.EndFrame();
        }
        renderer.m_secondEye = false;
      }
      EXPECT_TRUE(renderer.Stats().spacewarp) << "frame " << frame;
    }
    for (int eye = 0; eye < 2; ++eye) {
      ASSERT_TRUE(renderer.ReadBackEyePixel(eye, 0.5f, 0.5f, readings[eye][0]));
      // 0.03 of 16 texels falls into the first one, well outside the box.
      ASSERT_TRUE(renderer.ReadBackEyePixel(eye, 0.03f, 0.03f, readings[eye][1]));
      const float* middle = readings[eye][0];
      const float* corner = readings[eye][1];
      // The tolerance of 0.02 is well below the 0.089 expected, so a lost motion or one over two
      // frames would fail.
      EXPECT_NEAR(middle[0], expected, 0.02f) << "eye " << eye << ": the box moved right";
      EXPECT_NEAR(middle[1], 0.0f, 0.01f);
      EXPECT_GT(middle[3], 0.0f);
      EXPECT_LT(middle[3], 1.0f) << "the box's depth";
      EXPECT_EQ(corner[0], 0.0f) << "cleared where nothing is drawn";
      EXPECT_EQ(corner[1], 0.0f);
      EXPECT_EQ(corner[3], 1.0f) << "far where nothing is drawn";
    }
  }
}

}  // namespace
}  // namespace qs::vk::test
