// Images longer than any GPU here takes (32768 x 2 and 2 x 40000), as a file beside the level and
// stored in it: each is refused once by name on both renderers, without a driver complaint, and its
// material draws without it; a small texture beside them still draws.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/Png.h"
#include "support/ScreenshotRun.h"
#include "support/ScriptLog.h"

#include <gtest/gtest.h>

#include <string>

#include <glm/gtc/quaternion.hpp>
#include <tiny_gltf.h>

namespace qs {
namespace {

namespace fs = std::filesystem;

// The camera 6 m above the origin looking down, as in the model twins: x lands near 160 + x k.
constexpr float kPixelsPerMetre = 120.0f / (6.0f * 0.70020754f);
int PixelX(float x) { return int(std::lround(160.0f + x * kPixelsPerMetre)); }

std::vector<uint8_t> BlackPng(int width, int height) { return test::SolidPng(width, height, 0, 0, 0); }

TEST(TextureLimits, AnImagePastTheGpusLimitIsNamedOnceAndItsMaterialDrawsWithoutIt) {
  test::DisplayHold hold;
  test::TempDir dir;
  test::WriteBinary(dir / "wide.png", BlackPng(32768, 2));
  test::LevelBuilder level;
  struct Quad {
    const char* name;
    int texture;
    float x;
  };
  const Quad quads[] = {
      {"Wide", level.AddImageTexture("wide.png"), -3.0f},
      {"Tall", level.AddEmbeddedImageTexture(BlackPng(2, 40000)), 0.0f},
      {"Small", level.AddEmbeddedImageTexture(BlackPng(4, 4)), 3.0f},
  };
  level.Model().images[1].name = "Tall";
  for (const Quad& q : quads) {
    const int material = level.AddMaterial({.name = q.name, .base_color = {0.9f, 0.9f, 0.9f, 1.0f}, .metallic = 0.0f,
                                            .roughness = 1.0f, .base_color_texture = q.texture});
    level.AddNode({.name = q.name, .mesh = level.AddMesh({test::QuadPrimitive(1.0f, material)}), .translation = {q.x, 0, 0}});
  }
  const int sun = level.AddLight("directional", glm::vec3(1.0f), 3.0);
  level.AddNode({.name = "Sun", .rotation = glm::quatLookAt(glm::normalize(glm::vec3(0.2f, -1.0f, 0.1f)), {0, 1, 0}),
                 .extensions = R"({"KHR_lights_punctual": {"light": )" + std::to_string(sun) + "}}"});
  level.SetSceneExtras(R"({"qs_player": false, "qs_fog": 0})");
  ASSERT_TRUE(level.Write(dir / "limits.glb"));

  for (const bool vulkan : {false, true}) {
    SCOPED_TRACE(vulkan ? "Vulkan" : "OpenGL");
    // TakeScreenshot fails the test on any validation message or OpenGL error
    const test::ScreenshotRun shot = test::TakeScreenshot(dir, vulkan ? "vk_limits" : "gl_limits", dir / "limits.glb",
                                                          {.vulkan = vulkan, .aa = "off", .camera = {0, 6, 0, -90, -89.9f}});
    for (const std::string name : {"wide.png: 32768 x 2", "image 'Tall' stored in the level: 2 x 40000"})
      EXPECT_EQ(test::Occurrences(shot.run.log, "Could not use image " + name + " is past this GPU's limit of "), 1)
          << shot.run.log;
    EXPECT_EQ(test::Occurrences(shot.run.log, "Could not use"), 2) << shot.run.log;
    const float wide = test::BrightnessAround(shot.picture, PixelX(-3.0f), 120, 3);
    const float tall = test::BrightnessAround(shot.picture, PixelX(0.0f), 120, 3);
    const float small = test::BrightnessAround(shot.picture, PixelX(3.0f), 120, 3);
    EXPECT_LT(small, 45.0f) << "the small black texture draws";
    EXPECT_GT(wide, small + 120.0f) << "the wide one's material draws in its own colour";
    EXPECT_NEAR(tall, wide, 6.0f);
  }
}

}  // namespace
}  // namespace qs
