// VR eyes without a headset in this process on SwiftShader with validation: both eyes drawn in one
// multiview pass of a single-target context into the test eye targets and shown side by side on
// the window, and the per-eye state swapped by eye selection.
#include <gtest/gtest.h>

#include <vector>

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

class EyesGpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    glObjectsEnabled = false;
    UseDriver(kSwiftShader, true);
    unsetenv("QS_VK_LEGACY");
    ctx.headlessSize = {64, 32};
    ASSERT_TRUE(ctx.Init(nullptr, true));
    ctx.singleTarget = true;
    ASSERT_TRUE(renderer.Init(ctx));
    renderer.settings.taa = false;
    renderer.settings.ssao = renderer.settings.prepass = renderer.settings.ssr = false;
  }
  void TearDown() override {
    renderer.Shutdown();
    ctx.Shutdown();
    EXPECT_EQ(ValidationMessageCount(), 0u);
  }

  Context ctx;
  VkRenderer renderer;
  Scene scene;
};

TEST_F(EyesGpuTest, BothEyesInOnePassLandSideBySideLeftEyeLeft) {
  auto material = std::make_shared<Material>();
  material->base_color = glm::vec4(1.0f, 0.0f, 0.0f, 1.0f);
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
  for (int frame = 0; frame < 2; ++frame) {
    ASSERT_TRUE(ctx.BeginFrame(true));
    renderer.RenderStereo(scene, cameras, eyes, 1.0f / 60.0f);
    renderer.ShowEyes(eyes);
    if (frame == 1)
      ctx.pictureRequest = [&](const uint8_t* rgb, uint32_t w, uint32_t h) {
        picture.assign(rgb, rgb + size_t(w) * h * 3);
        width = w, height = h;
      };
    ctx.EndFrame();
  }
  ASSERT_EQ(width, 64u);
  ASSERT_EQ(height, 32u);
  auto at = [&](uint32_t x, uint32_t y) { return &picture[(size_t(y) * width + x) * 3]; };
  for (uint32_t y : {4u, 16u, 28u}) {
    for (uint32_t x : {2u, 16u, 30u}) {
      EXPECT_GT(at(x, y)[0], 200) << "left eye's box at " << x << "," << y;
      EXPECT_LT(at(x, y)[1], 60);
    }
    for (uint32_t x : {34u, 48u, 62u}) EXPECT_LT(int(at(x, y)[0]) - int(at(x, y)[2]), 40) << "right eye at " << x;
  }
}

TEST_F(EyesGpuTest, SelectingAnEyeTwiceSwapsItsHistoriesOnce) {
  renderer.SelectEye(0);  // per-eye mode on: the other eye's histories are made with the targets
  renderer.EnsureTargets({32, 32}, {32, 32}, 1);
  const VkImage first = renderer.RenderTargets().taaHistory[0].image;
  const VkImage other = renderer.RenderTargets().otherEyeHistory[0].image;
  ASSERT_NE(other, VK_NULL_HANDLE);
  const struct {
    int eye;
    VkImage active;
  } steps[] = {{1, other}, {1, other}, {0, first}, {0, first}};
  for (const auto& step : steps) {
    renderer.SelectEye(step.eye);
    EXPECT_EQ(renderer.CurrentEye(), step.eye);
    EXPECT_EQ(renderer.RenderTargets().taaHistory[0].image, step.active) << "after eye " << step.eye;
  }
}

}  // namespace
}  // namespace qs::vk::test
