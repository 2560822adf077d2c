// Models as outside tools write them, drawn by both renderers beside twins that must look the same:
// a normal-mapped quad without tangents beside the same quad with the tangents a glTF exporter
// writes (upright and mirrored texture coordinates), and a normal-mapped box scaled -1 on one axis
// beside its unmirrored twin, over a floor that takes their shadows.
#include "support/LevelBuilder.h"
#include "support/MeshoptLevel.h"
#include "support/PlayerRunner.h"
#include "support/Png.h"
#include "support/ScreenshotRun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <glm/gtc/quaternion.hpp>

namespace qs {
namespace {

namespace fs = std::filesystem;

// The camera 6 m above the origin looking down, -Z up the picture: engine (x, z) lands near pixel
// (160 + x k, 120 + z k) of the 320 x 240 picture.
constexpr float kHeight = 6.0f;
constexpr float kPixelsPerMetre = 120.0f / (kHeight * 0.70020754f);  // tan of half the 70 degree view
constexpr std::array<float, 5> kDownCamera{0, kHeight, 0, -90, -89.9f};
int PixelX(float x) { return int(std::lround(160.0f + x * kPixelsPerMetre)); }
int PixelY(float z) { return int(std::lround(120.0f + z * kPixelsPerMetre)); }

// A normal tilted towards the top of its image: (0, 0.6, 0.8) in tangent space.
std::vector<uint8_t> TiltedNormalPng() { return test::SolidPng(4, 4, 128, 204, 230); }

// A sun high in the -Z or +Z direction (the top or the bottom of the picture), lighting alone.
void AddSun(test::LevelBuilder& level, float fromZ) {
  const int sun = level.AddLight("directional", glm::vec3(1.0f), 2.0);
  level.AddNode({.name = "Sun",
                 .rotation = glm::quatLookAt(glm::normalize(glm::vec3(0.0f, -0.5f, -fromZ)), {0, 1, 0}),
                 .extensions = R"({"KHR_lights_punctual": {"light": )" + std::to_string(sun) + "}}"});
  // no sky light, so the sun's angle alone shades
  level.SetSceneExtras(R"({"qs_player": false, "qs_fog": 0, "qs_ambient": 0, "qs_sky_zenith": [0, 0, 0],
    "qs_sky_horizon": [0, 0, 0], "qs_ground": [0, 0, 0]})");
}

// A lit ball, and a box turned by its animation, on a floor.
std::vector<uint8_t> PlainShapesLevel() {
  test::LevelBuilder level;
  const int red = level.AddMaterial({.name = "Red", .base_color = {0.8f, 0.2f, 0.1f, 1.0f}, .metallic = 0.0f, .roughness = 0.4f});
  const int white = level.AddMaterial({.name = "Floor", .base_color = {0.7f, 0.7f, 0.7f, 1.0f}, .metallic = 0.0f, .roughness = 1.0f});
  level.AddNode({.name = "Floor", .mesh = level.AddMesh({test::QuadPrimitive(8.0f, white)})});
  level.AddNode({.name = "Ball", .mesh = level.AddMesh({test::SpherePrimitive(24, 12, red)}), .translation = {-1.2f, 1, 0}});
  const int box = level.AddNode({.name = "Box", .mesh = level.AddMesh({test::CubePrimitive(0.6f, red)}), .translation = {1.4f, 0.8f, 0}});
  const glm::quat turned = glm::angleAxis(0.7f, glm::normalize(glm::vec3(1, 2, 0)));
  level.AddAnimation({.name = "Hold",
                      .channels = {{.node = box, .path = "rotation", .times = {0, 10},
                                    .values = {turned.x, turned.y, turned.z, turned.w, turned.x, turned.y, turned.z, turned.w}}}});
  AddSun(level, -1.0f);
  return level.Bytes();
}

// A quad facing +Y whose image stands upright seen from above (v down the picture), or mirrored
// left to right; with the tangent a glTF exporter writes for it when asked.
test::PrimitiveSpec ImageQuad(bool mirrored, bool withTangents, int material) {
  const float h = 0.8f;
  test::PrimitiveSpec p;
  p.material = material;
  p.positions = {{-h, 0, -h}, {h, 0, -h}, {h, 0, h}, {-h, 0, h}};
  p.normals.assign(4, glm::vec3(0, 1, 0));
  p.uv0 = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  if (mirrored)
    for (glm::vec2& uv : p.uv0) uv.x = 1.0f - uv.x;
  // tangent along +u; the bitangent cross(n, t) w points to smaller v (up the image)
  if (withTangents) p.tangents.assign(4, mirrored ? glm::vec4(-1, 0, 0, -1) : glm::vec4(1, 0, 0, 1));
  p.indices = {0, 2, 1, 0, 3, 2};
  return p;
}

struct QuadPlace {
  const char* what;
  float x;
  bool mirrored, withTangents, normalMapped;
};
constexpr QuadPlace kQuads[] = {
    {"upright, tangents given", -4.0f, false, true, true},  {"upright, tangents made", -2.0f, false, false, true},
    {"mirrored, tangents given", 2.0f, true, true, true},    {"mirrored, tangents made", 4.0f, true, false, true},
    {"no normal map", 0.0f, false, false, false},
};

void WriteTangentLevel(const fs::path& path) {
  test::LevelBuilder level;
  const int normals = level.AddEmbeddedImageTexture(TiltedNormalPng());
  const int bumped = level.AddMaterial({.name = "Bumped", .base_color = {0.6f, 0.6f, 0.6f, 1.0f}, .metallic = 0.0f,
                                        .roughness = 1.0f, .normal_texture = normals});
  const int flat = level.AddMaterial({.name = "Flat", .base_color = {0.6f, 0.6f, 0.6f, 1.0f}, .metallic = 0.0f, .roughness = 1.0f});
  for (const QuadPlace& q : kQuads)
    level.AddNode({.name = q.what,
                   .mesh = level.AddMesh({ImageQuad(q.mirrored, q.withTangents, q.normalMapped ? bumped : flat)}),
                   .translation = {q.x, 0, 0}});
  AddSun(level, -1.0f);  // a normal tilted up the picture turns towards it
  ASSERT_TRUE(level.Write(path));
}

double QuadBrightness(const test::Picture& picture, float x) {
  const int r = int(0.5f * kPixelsPerMetre);
  return test::MeanBrightness(picture, {PixelX(x) - r, PixelY(0) - r, PixelX(x) + r, PixelY(0) + r});
}

TEST(ModelTwins, NormalMapsWithoutTangentsLightAsTheirTwinsWithTangentsDo) {
  test::DisplayHold hold;
  test::TempDir dir;
  WriteTangentLevel(dir / "tangents.glb");
  for (const bool vulkan : {false, true}) {
    SCOPED_TRACE(vulkan ? "Vulkan" : "OpenGL");
    const test::ScreenshotRun shot =
        test::TakeScreenshot(dir, vulkan ? "vk_tangents" : "gl_tangents", dir / "tangents.glb",
                             {.vulkan = vulkan, .aa = "off", .camera = kDownCamera});
    const double flat = QuadBrightness(shot.picture, 0.0f);
    for (const QuadPlace& q : kQuads) {
      if (!q.normalMapped) continue;
      SCOPED_TRACE(q.what);
      const double lit = QuadBrightness(shot.picture, q.x);
      // the tilt turns the surface towards the sun: brighter than the flat quad, never darker
      EXPECT_GT(lit, flat + 15.0) << "flat " << flat;
    }
    for (const float x : {-4.0f, 2.0f})
      EXPECT_NEAR(QuadBrightness(shot.picture, x + 2.0f), QuadBrightness(shot.picture, x), 4.0)
          << "the quad without tangents matches its twin at x " << x;
  }
}

// Two normal-mapped boxes on a floor: the left one as made, the right one scaled -1 on X. The sun
// has no X component, so the picture must be its own mirror image left to right.
void WriteMirrorLevel(const fs::path& path) {
  test::LevelBuilder level;
  const int normals = level.AddEmbeddedImageTexture(TiltedNormalPng());
  const int bumped = level.AddMaterial({.name = "Bumped", .base_color = {0.8f, 0.2f, 0.2f, 1.0f}, .metallic = 0.0f,
                                        .roughness = 1.0f, .normal_texture = normals});
  const int white = level.AddMaterial({.name = "Floor", .base_color = {0.7f, 0.7f, 0.7f, 1.0f}, .metallic = 0.0f, .roughness = 1.0f});
  const int box = level.AddMesh({test::CubePrimitive(0.6f, bumped)});
  level.AddNode({.name = "Floor", .mesh = level.AddMesh({test::QuadPrimitive(8.0f, white)})});
  level.AddNode({.name = "Made", .mesh = box, .translation = {-1.6f, 0.6f, 0}});
  level.AddNode({.name = "Mirrored", .mesh = box, .translation = {1.6f, 0.6f, 0}, .scale = {-1, 1, 1}});
  AddSun(level, 1.0f);  // the tops' normals tilt towards +Z
  ASSERT_TRUE(level.Write(path));
}

TEST(ModelTwins, ABoxScaledMinusOneOnOneAxisLooksLikeItsTwinInAMirror) {
  test::DisplayHold hold;
  test::TempDir dir;
  WriteMirrorLevel(dir / "mirror.glb");
  for (const bool vulkan : {false, true}) {
    SCOPED_TRACE(vulkan ? "Vulkan" : "OpenGL");
    const test::ScreenshotRun shot = test::TakeScreenshot(dir, vulkan ? "vk_mirror" : "gl_mirror", dir / "mirror.glb",
                                                          {.vulkan = vulkan, .aa = "off", .camera = kDownCamera});
    const test::Picture& p = shot.picture;
    // the boxes' tops, their sides facing the middle, and their shadows, each beside its mirror image
    struct Spot {
      const char* what;
      float x, z;
    };
    for (const Spot s : {Spot{"top", 1.6f, 0.0f}, Spot{"top, sun side", 1.6f, 0.4f}, Spot{"inner side", 1.12f, 0.0f},
                         Spot{"shadow", 1.6f, -1.2f}}) {
      const std::array<float, 3> right = test::MeanAround(p, PixelX(s.x), PixelY(s.z), 2);
      const std::array<float, 3> left = test::MeanAround(p, PixelX(-s.x), PixelY(s.z), 2);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(right[c], left[c], 6.0f) << s.what << " channel " << c;
    }
    // the tops' normals lean towards the sun, and a box drawn inside out shows its unlit floor face
    // there instead
    EXPECT_GT(test::BrightnessAround(p, PixelX(1.6f), PixelY(0.0f), 2), 60.0f);
  }
}

TEST(ModelTwins, ALevelWithCompressedBuffersDrawsThePixelsOfItsPlainTwin) {
  test::DisplayHold hold;
  test::TempDir dir;
  const std::vector<uint8_t> plain = PlainShapesLevel();
  test::WriteBinary(dir / "plain.glb", plain);
  test::WriteBinary(dir / "packed.glb", test::CompressLevel(plain, {}));
  test::WriteBinary(dir / "filtered.glb", test::CompressLevel(plain, {.filters = true}));
  const std::array<float, 5> camera{0, 3, 5, -90, -25};
  for (const bool vulkan : {false, true}) {
    SCOPED_TRACE(vulkan ? "Vulkan" : "OpenGL");
    const std::string prefix = vulkan ? "vk_" : "gl_";
    const test::ScreenshotOptions options{.vulkan = vulkan, .aa = "off", .camera = camera};
    const test::Picture twin = test::TakeScreenshot(dir, prefix + "plain", dir / "plain.glb", options).picture;
    ASSERT_TRUE(test::IsPicture(twin));
    const test::Region whole{0, 0, twin.width, twin.height};
    struct Case {
      const char* file;
      bool exact;  // the filters quantise normals to 8 bits, which moves a highlight's edge pixels
    };
    for (const Case c : {Case{"packed", true}, Case{"filtered", false}}) {
      SCOPED_TRACE(c.file);
      const test::ScreenshotRun shot = test::TakeScreenshot(dir, prefix + c.file, dir / (std::string(c.file) + ".glb"), options);
      EXPECT_EQ(shot.run.log.find("dropped"), std::string::npos) << shot.run.log;
      EXPECT_EQ(shot.run.log.find("Could not"), std::string::npos) << shot.run.log;
      if (c.exact) EXPECT_EQ(test::LargestDifference(shot.picture, twin), 0);
      // a box turned otherwise or a ball lit from inside would move thousands of pixels by tens of levels
      for (const double d : test::MeanDifferences(shot.picture, twin, whole)) EXPECT_LE(d, c.exact ? 0.0 : 1.0);
    }
  }
}

}  // namespace
}  // namespace qs
