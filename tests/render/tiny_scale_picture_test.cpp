// A node's scale, however small, is the size it is drawn at: a 1,000-unit box under a node scaled
// 0.001, and a quantized copy (integer positions 8,000 times too big under a node matrix of 1/8000,
// as glTF size optimisers write them), each drawn as the plain 1-unit box is, pixel for pixel near
// enough, on OpenGL.
#include "support/LevelBuilder.h"
#include "support/Png.h"
#include "support/ScreenshotRun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <tiny_gltf.h>

namespace qs {
namespace {

namespace fs = std::filesystem;

enum class Form { Plain, Millimetres, Quantized };

// A grey floor, a red box of 1 m at the origin in the given form, and a sun.
void WriteLevel(const fs::path& path, Form form) {
  test::LevelBuilder level;
  const int red = level.AddMaterial({.name = "Red", .base_color = {0.9f, 0.1f, 0.1f, 1.0f}, .metallic = 0.0f});
  const int grey = level.AddMaterial({.name = "Grey", .base_color = {0.5f, 0.5f, 0.5f, 1.0f}, .metallic = 0.0f});
  level.AddNode({.name = "Floor", .mesh = level.AddMesh({test::CubePrimitive(0.5f, grey)}),
                 .translation = {0, -0.05f, 0}, .scale = {20, 0.1f, 20}});
  if (form == Form::Plain) {
    level.AddNode({.name = "Box", .mesh = level.AddMesh({test::CubePrimitive(0.5f, red)}), .translation = {0, 0.5f, 0}});
  } else if (form == Form::Millimetres) {
    level.AddNode({.name = "Box", .mesh = level.AddMesh({test::CubePrimitive(500.0f, red)}), .translation = {0, 0.5f, 0},
                   .scale = {0.001f, 0.001f, 0.001f}});
  } else {
    test::PrimitiveSpec box = test::CubePrimitive(0.5f, red);
    for (glm::vec3& p : box.positions) p = glm::round(p * 8000.0f);
    const int node = level.AddNode({.name = "Box", .mesh = level.AddMesh({box})});
    level.Model().nodes[static_cast<size_t>(node)].matrix = {1.0 / 8000, 0, 0, 0, 0, 1.0 / 8000, 0, 0,
                                                             0, 0, 1.0 / 8000, 0, 0, 0.5, 0, 1};
  }
  const int sun = level.AddLight("directional", glm::vec3(1.0f), 3.0);
  level.AddNode({.name = "Sun", .rotation = glm::angleAxis(glm::radians(-60.0f), glm::vec3(1, 0.3f, 0)),
                 .extensions = R"({"KHR_lights_punctual": {"light": )" + std::to_string(sun) + "}}"});
  ASSERT_TRUE(level.Write(path));
}

// How many pixels are the box's red.
int RedPixels(const test::Picture& p) {
  int n = 0;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      const std::array<int, 3> c = p.At(x, y);
      if (c[0] > c[1] + 40 && c[0] > c[2] + 40) ++n;
    }
  return n;
}

TEST(TinyScalePicture, ATinyNodeScaleDrawsItsMeshAtTheScaledSize) {
  test::TempDir dir;
  test::ScreenshotOptions options;
  options.width = 160;
  options.height = 120;
  options.aa = "none";
  WriteLevel(dir / "plain.glb", Form::Plain);
  const test::ScreenshotRun plain = test::TakeScreenshot(dir, "plain", dir / "plain.glb", options);
  const int plainRed = RedPixels(plain.picture);
  const std::array<int, 3> centre = plain.picture.At(80, 60);
  ASSERT_GT(plainRed, 200) << "the plain box is in the picture; the centre is " << centre[0] << " " << centre[1] << " "
                           << centre[2];
  for (const auto& [form, label] : {std::pair{Form::Millimetres, "millimetres"}, std::pair{Form::Quantized, "quantized"}}) {
    SCOPED_TRACE(label);
    WriteLevel(dir / (std::string(label) + ".glb"), form);
    const test::ScreenshotRun run = test::TakeScreenshot(dir, label, dir / (std::string(label) + ".glb"), options);
    EXPECT_EQ(run.run.log.find("can't be split"), std::string::npos) << run.run.log;
    EXPECT_NEAR(RedPixels(run.picture), plainRed, plainRed / 50 + 4) << "the box is as big as the plain one";
    const std::array<double, 3> d = test::MeanDifferences(plain.picture, run.picture, {0, 0, 160, 120});
    for (double channel : d) EXPECT_LT(channel, 2.0) << "the picture is the plain one's";
  }
}

}  // namespace
}  // namespace qs
