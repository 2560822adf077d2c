// Motion blur, depth of field and subsurface scattering in this process on SwiftShader with
// validation: emissive walls and boxes drawn through the whole frame, the width of their edges in the
// window's picture measured with each pass on and off.
#include <gtest/gtest.h>

#include <cstdlib>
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

namespace qs::vk::test {
namespace {

constexpr uint32_t kWidth = 256, kHeight = 192;

class PassesGpuTest : public RendererGpuTest {
 protected:
  PassesGpuTest() : RendererGpuTest({kWidth, kHeight}) {}
  void SetUp() override {
    RendererGpuTest::SetUp();
    if (HasFatalFailure()) return;
    VkRendererSettings& s = renderer.Settings();
    s.bloom = s.ssao = s.ssr = s.volumetrics = false;
    s.taa = s.motion_blur = s.dof = false;
    scene.settings.sky_zenith = scene.settings.sky_horizon = glm::vec3(0.0f);
    scene.settings.ambient = 0.0f;
    camera.position = glm::vec3(0.0f);
    camera.yaw = -90.0f;  // along -Z
  }

  void AddBox(glm::vec3 centre, glm::vec3 half, float light, glm::vec3 tint = glm::vec3(1.0f), float skin = 0.0f) {
    auto material = std::make_shared<Material>();
    material->base_color = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
    material->emissive = tint * light;
    material->subsurface_weight = skin > 0.0f ? 1.0f : 0.0f;
    material->subsurface_radius = skin;
    Entity e = drawn->registry.Create();
    drawn->registry.Emplace<WorldTransform>(e).world = glm::translate(glm::mat4(1.0f), centre);
    drawn->registry.Emplace<MeshRenderer>(e).primitives.push_back({MakeBoxMesh(half, 1.0f), material});
  }

  // Draws a frame per camera position; the last one's picture (RGB rows, top first).
  std::vector<uint8_t> Draw(const std::vector<glm::vec3>& positions) {
    std::vector<uint8_t> picture;
    for (size_t i = 0; i < positions.size(); ++i) {
      camera.position = positions[i];
      EXPECT_TRUE(ctx.BeginFrame(true));
      renderer.Render(*drawn, camera, 1.0f / 60.0f);
      if (i + 1 == positions.size())
        ctx.pictureRequest = [&](const uint8_t* rgb, uint32_t w, uint32_t h) {
          EXPECT_EQ(w, kWidth);
          EXPECT_EQ(h, kHeight);
          picture.assign(rgb, rgb + size_t(w) * h * 3);
        };
      ctx.EndFrame();
    }
    EXPECT_EQ(picture.size(), size_t(kWidth) * kHeight * 3);
    return picture;
  }
  static int At(const std::vector<uint8_t>& p, int x, int y, int channel) {
    return p[(size_t(y) * kWidth + x) * 3 + channel];
  }
  // Pixels of row y in [from, to) strictly between the dark side's and the bright side's values
  // (a quarter of the step away from each): how wide the edge is.
  static int EdgeWidth(const std::vector<uint8_t>& p, int y, int from, int to, int channel) {
    const int dark = At(p, from, y, channel), bright = At(p, to - 1, y, channel);
    const int step = bright - dark;
    EXPECT_GT(std::abs(step), 60) << "an edge lies between " << from << " and " << to;
    int width = 0;
    for (int x = from; x < to; ++x) {
      const float f = float(At(p, x, y, channel) - dark) / float(step);
      if (f > 0.15f && f < 0.85f) ++width;
    }
    return width;
  }

  Scene scene;
  Scene* drawn = &scene;  // the scene AddBox fills and Draw draws
  Camera camera;
};

// A white wall 40 m ahead whose left edge is at x = 0, in front of a dim wall: sliding the camera
// sideways moves the edge across the picture.
TEST_F(PassesGpuTest, MotionBlurSmearsTheEdgeOfAPassingWallOnlyWhileTheCameraMoves) {
  AddBox({20.0f, 0.0f, -40.0f}, {20.0f, 40.0f, 0.5f}, 1.0f);
  AddBox({0.0f, 0.0f, -42.0f}, {80.0f, 40.0f, 0.5f}, 0.08f);
  renderer.Settings().taa = true;
  renderer.Settings().shutter = 1.0f;
  std::vector<glm::vec3> moving, still(6, glm::vec3(0.0f));
  for (int i = 0; i < 6; ++i) moving.push_back({-2.5f * float(5 - i), 0.0f, 0.0f});
  const struct Case {
    const char* name;
    bool blur;
    const std::vector<glm::vec3>* path;
    int minWidth, maxWidth;
  } cases[] = {
      {"moving without blur", false, &moving, 0, 2},
      {"moving with blur", true, &moving, 3, 12},
      {"still with blur", true, &still, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renderer.Settings().motion_blur = c.blur;
    const std::vector<uint8_t> picture = Draw(*c.path);
    if (picture.empty()) continue;
    const int width = EdgeWidth(picture, kHeight / 2, kWidth / 2 - 16, kWidth / 2 + 16, 1);
    EXPECT_GE(width, c.minWidth);
    EXPECT_LE(width, c.maxWidth);
  }
}

// A red box 2.5 m ahead, in focus, against a white wall 40 m away whose left edge is in the middle of
// the picture.
TEST_F(PassesGpuTest, DepthOfFieldBlursTheFarWallAndKeepsTheFocusedBoxSharp) {
  AddBox({20.0f, 0.0f, -40.0f}, {20.0f, 40.0f, 0.5f}, 1.0f);
  AddBox({-1.2f, 0.0f, -3.0f}, glm::vec3(0.5f), 1.0f, {1.0f, 0.0f, 0.0f});
  scene.settings.dof = true;
  scene.settings.focus_distance = 2.5f;  // the box's front
  scene.settings.fstop = 0.1f;
  const std::vector<glm::vec3> still(3, glm::vec3(0.0f));
  const std::vector<uint8_t> sharp = Draw(still);
  renderer.Settings().dof = true;
  const std::vector<uint8_t> focused = Draw(still);
  ASSERT_FALSE(sharp.empty());
  ASSERT_FALSE(focused.empty());
  const int y = kHeight / 2, wall[2] = {int(kWidth) / 2 - 16, int(kWidth) / 2 + 16};
  const int wallEdge = EdgeWidth(focused, y, wall[0], wall[1], 1);
  EXPECT_LE(EdgeWidth(sharp, y, wall[0], wall[1], 1), 1);
  EXPECT_GE(wallEdge, 3) << "the far wall's edge is out of focus";
  // the box spans about x 35..90: its inside and its left edge against the black sky stay
  for (int x : {50, 62, 74}) EXPECT_NEAR(At(focused, x, y, 0), At(sharp, x, y, 0), 3) << "box at " << x;
  // the half-size circle is read bilinearly, so the pixel beside the box's edge may soften
  const int boxEdge = EdgeWidth(focused, y, 24, 48, 0);
  EXPECT_LE(boxEdge, 2) << "the box's edge stays sharp";
  EXPECT_LT(boxEdge, wallEdge);
}

// Two boxes side by side 3 m ahead, bright and dark, meeting in the middle of the picture.
TEST_F(PassesGpuTest, SkinSpreadsLightAcrossAnEdgeRedFurthestAndOtherSurfacesStaySharp) {
  const struct Case {
    const char* name;
    bool sss;
    float radius;  // metres; 0: not skin
    bool widened;
  } cases[] = {
      {"skin", true, 0.2f, true},
      {"skin with the passes off", false, 0.2f, false},
      {"not skin", true, 0.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene local;
    local.settings = scene.settings;
    drawn = &local;
    AddBox({-1.0f, 0.0f, -3.0f}, {1.0f, 1.0f, 0.2f}, 0.05f, glm::vec3(1.0f), c.radius);
    AddBox({1.0f, 0.0f, -3.0f}, {1.0f, 1.0f, 0.2f}, 1.0f, glm::vec3(1.0f), c.radius);
    renderer.Settings().sss = c.sss;
    const std::vector<uint8_t> picture = Draw(std::vector<glm::vec3>(2, glm::vec3(0.0f)));
    drawn = &scene;
    if (picture.empty()) continue;
    const int y = kHeight / 2, from = int(kWidth) / 2 - 14, to = int(kWidth) / 2 + 14;
    const int red = EdgeWidth(picture, y, from, to, 0), blue = EdgeWidth(picture, y, from, to, 2);
    if (c.widened) {
      EXPECT_GE(red, 4);
      EXPECT_GT(red, blue) << "red spreads furthest";
    } else {
      EXPECT_LE(red, 1);
      EXPECT_LE(blue, 1);
    }
    EXPECT_EQ(renderer.Stats().sss > 0, c.sss && c.radius > 0.0f) << "the last frame ran the passes";
  }
}

}  // namespace
}  // namespace qs::vk::test
