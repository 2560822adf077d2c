// The player's lit Vulkan frame on SwiftShader with validation, seen from straight above: a box's
// shadow under a low sun (full, lean and the older path), a green lamp over a dark floor, three
// lamps alike with and without clusters, a lightmapped box, and a lightmap that doesn't load.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#define GLM_ENABLE_EXPERIMENTAL
#include <glm/gtx/quaternion.hpp>

#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/Png.h"
#include "support/SwiftShader.h"

namespace qs::vk::test {
namespace {

using qs::test::LevelBuilder;
using qs::test::Picture;

// The camera 12 m above the origin looking down: engine (x, 0, z) lands at pixel
// (160 + x k, 120 + z k) of a 320 x 240 picture, k = 120 / (12 tan 35 degrees).
constexpr float kPixelsPerMetre = 120.0f / (12.0f * 0.70020754f);
// Holds for points at floor height; anything higher lands further from the picture's centre. One
// metre is about 14.28 pixels, so (3.5, 3) lands at (210, 163).
glm::ivec2 Pixel(float x, float z) {
  return {int(std::lround(160.0f + x * kPixelsPerMetre)), int(std::lround(120.0f + z * kPixelsPerMetre))};
}

// Runs the player for four frames on a level already written to dir and leaves the screenshot
// there. The size and camera in the arguments are the ones Pixel is worked out from, so they must
// change together.
qs::test::PlayerRun RunLevel(const qs::test::TempDir& dir, const std::string& level, const std::string& png,
                        const std::map<std::string, std::string>& env = {}) {
  qs::test::PlayerRunOptions options;
  // The pitch is one degree short of straight down, which moves the view's centre by about 0.2 m,
  // or 3 pixels, on the floor.
  options.args = {"--vulkan", "--size", "320", "240", "--frames", "4", "--aa", "off", "--camera", "0", "12", "0",
                  "-90", "-89", "--screenshot", (dir / png).string(), (dir / level).string()};
  options.env = env;
  // Set after the caller's variables are copied, so these three win over a test's own values.
  options.env["VK_ICD_FILENAMES"] = qs::test::kSwiftShaderIcd;
  options.env["QS_VK_VALIDATION"] = "1";
  options.env["QS_AUDIO_NULL"] = "1";
  options.unsetEnv = {"QS_LEAN", "QS_SINGLE_TARGET", "QS_MSAA", "QS_VK_LEGACY", "QS_SHADER_DIR", "QS_LAMP_TILES"};
  // A variable the test asks for must not also be on the list to unset, while the others are kept
  // from leaking in from the shell that runs the tests.
  for (const auto& [name, value] : env) std::erase(options.unsetEnv, name);
  options.timeLimitSeconds = 240;
  options.workingDir = dir.path();
  return qs::test::RunPlayer(options);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The exit code alone isn't enough: validation errors only show in the log, and a player that fell
// back to OpenGL could still end well with a good picture.
void ExpectClean(const qs::test::PlayerRun& run) {
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_EQ(Count(run.log, "Vulkan validation: "), 0u) << run.log;
  EXPECT_EQ(Count(run.log, "drawing with OpenGL instead"), 0u) << run.log;
}

// a 3 x 3 mean, so one grid line of the floor doesn't decide
float Brightness(const Picture& p, glm::ivec2 at) { return qs::test::BrightnessAround(p, at.x, at.y); }

// Fully rough and not metallic, so a pixel's brightness depends on the light reaching it and
// hardly on the viewing angle.
int Material(LevelBuilder& level, glm::vec4 colour) {
  qs::test::MaterialSpec m;
  m.base_color = colour;
  m.metallic = 0.0f;
  m.roughness = 1.0f;
  return level.AddMaterial(m);
}

// A light node whose -Z axis points along `direction`.
void AddLightNode(LevelBuilder& level, int light, glm::vec3 position, glm::vec3 direction) {
  qs::test::NodeSpec node;
  node.name = "Light";
  node.translation = position;
  // A KHR_lights_punctual light shines along its node's -Z, so the node is turned by the shortest
  // rotation from -Z to the wanted direction.
  node.rotation = glm::rotation(glm::vec3(0.0f, 0.0f, -1.0f), glm::normalize(direction));
  node.extensions = R"({"KHR_lights_punctual": {"light": )" + std::to_string(light) + "}}";
  level.AddNode(node);
}

void AddFloor(LevelBuilder& level, int material) {
  level.AddNode({.name = "Floor", .mesh = level.AddMesh({qs::test::QuadPrimitive(12.0f, material)})});
}

// A piece of a JSON object without its braces: the caller adds the opening one and continues with
// a comma. With sky and ambient at zero, only the light under test can brighten the picture.
const char* kDarkSky = R"("qs_sky_zenith":[0,0,0],"qs_sky_horizon":[0,0,0],"qs_ground":[0,0,0],"qs_ambient":0)";

TEST(LightingPlayer, ABoxShadowsTheFloorUnderALowSun) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  LevelBuilder level;
  const int white = Material(level, glm::vec4(0.8f, 0.8f, 0.8f, 1.0f));
  AddFloor(level, white);
  level.AddNode({.name = "Box", .mesh = level.AddMesh({qs::test::CubePrimitive(1.0f, white)}),
                 .translation = {0.0f, 1.0f, 0.0f}});
  // the sun low behind the box: its shadow runs 4 m towards +z
  AddLightNode(level, level.AddLight("directional", glm::vec3(1.0f), 4.0), {0, 10, 0}, {0.0f, -0.5f, 1.0f});
  // Some ambient light stays on, so shadowed floor isn't black and the checks below compare
  // ratios.
  level.SetSceneExtras(R"({"qs_ambient":0.2,"qs_fog":0})");
  ASSERT_TRUE(level.Write(dir / "shadow.glb"));
  const std::pair<const char*, std::map<std::string, std::string>> tiers[] = {
      {"full", {}}, {"lean", {{"QS_LEAN", "1"}}}, {"older path", {{"QS_VK_LEGACY", "1"}}}};
  for (const auto& [label, env] : tiers) {
    SCOPED_TRACE(label);
    qs::test::PlayerRun run = RunLevel(dir, "shadow.glb", "shadow.png", env);
    ExpectClean(run);
    Picture shot;
    ASSERT_TRUE(qs::test::ReadPicture((dir / "shadow.png").string(), shot)) << run.log;
    // The box's top is 2 m up and the sunlight drops 0.5 m for each metre of z, so the shadow
    // reaches from the box's face at z = 1 to z = 5. The point at z = 3 is in its middle; the lit
    // one lies beside it, clear of the box's 1 m half width.
    const float shadowed = Brightness(shot, Pixel(0.0f, 3.0f));
    const float lit = Brightness(shot, Pixel(3.5f, 3.0f));
    const float before = Brightness(shot, Pixel(0.0f, -3.0f));  // the sun's side of the box
    EXPECT_LE(shadowed, 0.7f * lit) << "shadowed " << shadowed << ", lit " << lit;
    EXPECT_GT(before, 0.8f * lit) << "no shadow on the sun's side";
  }
}

TEST(LightingPlayer, AGreenLampLightsTheFloorUnderItAndLeavesTheRestDark) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  LevelBuilder level;
  AddFloor(level, Material(level, glm::vec4(0.8f, 0.8f, 0.8f, 1.0f)));
  AddLightNode(level, level.AddLight("point", glm::vec3(0.0f, 1.0f, 0.0f), 40.0), {0.0f, 0.5f, 0.0f},
               {0.0f, -1.0f, 0.0f});
  level.SetSceneExtras(std::string("{") + kDarkSky + R"(,"qs_fog":0})");
  ASSERT_TRUE(level.Write(dir / "lamp.glb"));
  qs::test::PlayerRun run = RunLevel(dir, "lamp.glb", "lamp.png");
  ExpectClean(run);
  Picture shot;
  ASSERT_TRUE(qs::test::ReadPicture((dir / "lamp.png").string(), shot)) << run.log;
  // The far point lands at (274, 191), still inside the picture, and is over 9 m from the lamp.
  const glm::ivec2 under = Pixel(0.0f, 0.0f), far = Pixel(8.0f, 5.0f);
  const std::array<int, 3> near = shot.At(under.x, under.y), away = shot.At(far.x, far.y);
  EXPECT_GT(near[1], 120) << "green under the lamp";
  // White floor under a pure green lamp should return almost no red or blue; a quarter of the
  // green leaves room for tone mapping.
  EXPECT_LT(near[0], near[1] / 4);
  EXPECT_LT(near[2], near[1] / 4);
  EXPECT_LT(away[1], 40) << "the far floor is dark";
}

TEST(LightingPlayer, ClustersGiveThePictureOfTheFullLampLoop) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  LevelBuilder level;
  AddFloor(level, Material(level, glm::vec4(0.8f, 0.8f, 0.8f, 1.0f)));
  const glm::vec3 colours[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const glm::vec3 places[3] = {{-3, 0.6f, -2}, {0, 0.6f, 2}, {3, 0.6f, -1}};
  for (int i = 0; i < 3; ++i)
    AddLightNode(level, level.AddLight("point", colours[i], 30.0, 6.0), places[i], {0, -1, 0});
  level.SetSceneExtras(std::string("{") + kDarkSky + R"(,"qs_fog":0})");
  ASSERT_TRUE(level.Write(dir / "three.glb"));
  qs::test::PlayerRun clustered = RunLevel(dir, "three.glb", "clustered.png");
  // The same level with the lamp clusters switched off, as the picture to compare with.
  qs::test::PlayerRun plain = RunLevel(dir, "three.glb", "plain.png", {{"QS_LAMP_TILES", "0"}});
  ExpectClean(clustered);
  ExpectClean(plain);
  Picture a, b;
  ASSERT_TRUE(qs::test::ReadPicture((dir / "clustered.png").string(), a));
  ASSERT_TRUE(qs::test::ReadPicture((dir / "plain.png").string(), b));
  int worst = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x)
      for (int ch = 0; ch < 3; ++ch) worst = std::max(worst, std::abs(a.At(x, y)[ch] - b.At(x, y)[ch]));
  // The largest difference in a single channel of any pixel; two steps of 255 allow for rounding,
  // not for a lamp missing from a cluster.
  EXPECT_LE(worst, 2);
  for (int i = 0; i < 3; ++i) {
    const glm::ivec2 at = Pixel(places[i].x, places[i].z);
    // Lamp i has only colour channel i, so the index serves for both.
    EXPECT_GT(a.At(at.x, at.y)[i], 100) << "lamp " << i << " shows its colour";
  }
}

// A white box lit by nothing but a lightmap, through its second UV set.
void WriteLightmapLevel(const qs::test::TempDir& dir, const std::string& lightmap) {
  LevelBuilder level;
  const int white = Material(level, glm::vec4(1.0f));
  qs::test::PrimitiveSpec box = qs::test::CubePrimitive(1.0f, white);
  // Every vertex gets the middle of the lightmap, so the whole box shows one texel position
  // whatever its first UV set holds.
  box.uv1.assign(box.positions.size(), glm::vec2(0.5f, 0.5f));
  level.AddNode({.name = "Box", .mesh = level.AddMesh({box}), .translation = {0.0f, 1.0f, 0.0f},
                 .extras = R"({"qs_lightmap_uv": 1})"});
  // Only a file name goes into the level; the log lines the tests look for show it resolved
  // against the level's folder.
  level.SetSceneExtras(std::string("{") + kDarkSky + R"(,"qs_fog":0,"qs_lightmap":")" + lightmap + "\"}");
  ASSERT_TRUE(level.Write(dir / "baked.glb"));
}

TEST(LightingPlayer, ALightmapLightsTheBoxThroughItsSecondUvs) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  qs::test::WriteBinary(dir / "red.png", qs::test::SolidPng(4, 4, 255, 0, 0));
  WriteLightmapLevel(dir, "red.png");
  qs::test::PlayerRun run = RunLevel(dir, "baked.glb", "baked.png");
  ExpectClean(run);
  // The full path and size must appear exactly once over the four frames, which shows the lightmap
  // isn't loaded again each frame.
  EXPECT_EQ(Count(run.log, "info  Baked lighting: " + (dir / "red.png").string() + " (4x4)"), 1u)
      << "loaded once for all the frames: " << run.log;
  Picture shot;
  ASSERT_TRUE(qs::test::ReadPicture((dir / "baked.png").string(), shot));
  const std::array<int, 3> top = shot.At(Pixel(0, 0).x, Pixel(0, 0).y);
  EXPECT_GT(top[0], 100) << "red where the box stands";
  EXPECT_LT(top[1], 20);
  EXPECT_LT(top[2], 20);
  // This level has no floor, so the point shows the black background beside the box.
  const std::array<int, 3> floor = shot.At(Pixel(6, 4).x, Pixel(6, 4).y);
  EXPECT_LT(floor[0], 20) << "nothing else is lit";
}

TEST(LightingPlayer, AMissingLightmapWarnsOnceAndDrawsWithThePlaceholder) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  WriteLightmapLevel(dir, "missing.png");
  // The screenshot has the same name as the lightmap. That works because the folder is new and the
  // picture is written only after the level has looked for its lightmap.
  qs::test::PlayerRun run = RunLevel(dir, "baked.glb", "missing.png");
  ExpectClean(run);
  EXPECT_EQ(Count(run.log, "warn  Could not load lightmap " + (dir / "missing.png").string()), 1u) << run.log;
  // The line that reports a loaded lightmap must be absent as well.
  EXPECT_EQ(Count(run.log, "Baked lighting: "), 0u);
  Picture shot;
  ASSERT_TRUE(qs::test::ReadPicture((dir / "missing.png").string(), shot));
  const std::array<int, 3> top = shot.At(Pixel(0, 0).x, Pixel(0, 0).y);
  EXPECT_LT(top[0], 20) << "the placeholder holds no light";
}

}  // namespace
}  // namespace qs::vk::test
