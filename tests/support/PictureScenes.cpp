/*
 * Writes a level into the test's temporary folder, takes screenshots of it under different
 * graphics settings and measures the pictures against each other. Each Shoot function changes a
 * copy of the caller's base options, and its pictures then go to the matching Expect function,
 * which looks only at fixed pixel regions. Those regions fit the cameras and the picture size used
 * here, so moving a camera, the box or the size means choosing the regions anew.
 */
#include "support/PictureScenes.h"

#include "support/LevelBuilder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qs::test {
namespace {

constexpr const char* kSkyLit = R"({"qs_ambient": 0.8, "qs_fog": 0})";
// Columns of open floor from the top of the picture to the bottom, and the floor before the box's foot.
constexpr Region kOpenFloor{0, 0, 140, 240};
constexpr Region kBoxFoot{192, 110, 212, 114};
constexpr Region kNoiseFloor{40, 60, 280, 220};

int Matte(LevelBuilder& level, glm::vec4 colour, int texture = -1) {
  MaterialSpec m;
  m.base_color = colour;
  m.metallic = 0.0f;
  m.roughness = 1.0f;
  m.base_color_texture = texture;
  return level.AddMaterial(m);
}

void WriteOpenFloor(const std::filesystem::path& path) {
  LevelBuilder level;
  const int grey = Matte(level, glm::vec4(0.7f, 0.7f, 0.7f, 1.0f));
  level.AddNode({.name = "Floor", .mesh = level.AddMesh({QuadPrimitive(30.0f, grey)})});
  level.AddNode({.name = "Box", .mesh = level.AddMesh({CubePrimitive(0.5f, grey)}), .translation = {1.5f, 0.5f, 1.0f}});
  level.SetSceneExtras(kSkyLit);
  ASSERT_TRUE(level.Write(path));
}

void WriteNoiseFloor(const std::filesystem::path& path) {
  constexpr int kTexels = 256;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> grey(40, 230);
  std::vector<uint8_t> rgba;
  for (int i = 0; i < kTexels * kTexels; ++i) {
    const auto v = static_cast<uint8_t>(grey(random));
    rgba.insert(rgba.end(), {v, v, v, 255});
  }
  LevelBuilder level;
  const int noise = level.AddEmbeddedImageTexture(EncodePng(kTexels, kTexels, rgba));
  level.AddNode({.name = "Floor", .mesh = level.AddMesh({QuadPrimitive(6.4f, Matte(level, glm::vec4(1.0f), noise))})});
  level.SetSceneExtras(kSkyLit);
  ASSERT_TRUE(level.Write(path));
}

}  // namespace

OcclusionShots ShootOpenFloor(const TempDir& dir, const ScreenshotOptions& base, float renderScale) {
  WriteOpenFloor(dir / "open_floor.glb");
  ScreenshotOptions o = base;
  o.camera = {0, 4, 6, -90, -45};
  OcclusionShots shots;
  // 0.5 becomes "0.500000", which serves both as the JSON number and as part of the shot names, so
  // shots at different scales in one folder keep different names.
  const std::string scale = std::to_string(renderScale);
  o.graphics = R"({"ssao": false, "render_scale": )" + scale + "}";
  shots.off = TakeScreenshot(dir, "ao-off-" + scale, dir / "open_floor.glb", o).picture;
  o.graphics = R"({"ssao": true, "render_scale": )" + scale + "}";
  shots.on = TakeScreenshot(dir, "ao-on-" + scale, dir / "open_floor.glb", o).picture;
  return shots;
}

DetailShots ShootNoiseFloor(const TempDir& dir, const ScreenshotOptions& base, const FloorView& view) {
  WriteNoiseFloor(dir / "noise_floor.glb");
  ScreenshotOptions o = base;
  o.camera = view.camera;
  const std::string name = view.name;
  DetailShots shots;
  o.aa = "taa";
  // TAA gathers detail over many frames of a still camera, so the picture at half scale is taken
  // late, once that history has built up.
  o.frames = 60;
  o.graphics = R"({"render_scale": 0.5})";
  shots.upscaled = TakeScreenshot(dir, "upscaled-" + name, dir / "noise_floor.glb", o).picture;
  // the plain frames need no history
  o.aa = "off";
  o.frames = 4;
  o.graphics = R"({"render_scale": 1})";
  shots.native = TakeScreenshot(dir, "native-" + name, dir / "noise_floor.glb", o).picture;
  // Halving the sides at render scale 1 draws as many pixels as render scale 0.5 did: 160 x 120
  // for a 320 x 240 base. Stretched back to the base size, it shows what plain scaling reaches
  // without history.
  o.width /= 2;
  o.height /= 2;
  shots.stretched = StretchBilinear(TakeScreenshot(dir, "half-" + name, dir / "noise_floor.glb", o).picture, base.width, base.height);
  return shots;
}

void ExpectOcclusionWithoutBands(const OcclusionShots& shots) {
  EXPECT_LE(BandingBeyond(shots.on, shots.off, kOpenFloor, 8), 3);
  for (double darker : MeanDifferences(shots.on, shots.off, kBoxFoot))
    EXPECT_GE(darker, 5.0) << "the floor at the box's foot";
}

void ExpectNativeDetail(const DetailShots& shots) {
  const double native = HorizontalContrast(shots.native, kNoiseFloor);
  const double upscaled = HorizontalContrast(shots.upscaled, kNoiseFloor);
  const double stretched = HorizontalContrast(shots.stretched, kNoiseFloor);
  // With a native contrast of 20 the limit is 16: upscaled 17 and stretched 12 pass. The second
  // check guards the first, because if mere stretching reached the limit too, passing it would say
  // nothing about the upscaler.
  EXPECT_GE(upscaled, 0.8 * native) << "native " << native << ", upscaled " << upscaled;
  EXPECT_LT(stretched, 0.8 * native) << "native " << native << ", stretched " << stretched;
}

}  // namespace qs::test
