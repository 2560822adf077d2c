// The player's Vulkan picture from the lit scene to the screen on SwiftShader with validation: a
// floor, a box and a far wall without a sun, seen with ambient occlusion on and off, volumetric fog,
// a grading strip (and one of the wrong shape), the level's exposure, and runs without TAA; an open
// floor seen at a slant with ambient occlusion; the detail TAA upscaling gains.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/PictureScenes.h"
#include "support/Png.h"
#include "support/ScreenshotRun.h"
#include "support/SwiftShader.h"

namespace qs::vk::test {
namespace {

using qs::test::LevelBuilder;
using qs::test::Picture;

// level and graphics must be whole JSON objects with nothing outside the braces: RunVariant cuts
// off the first and last character and splices the rest into an object of its own.
struct Variant {
  std::string level = "{}";     // scene extras beyond the common ones
  std::string graphics = "{}";  // the "graphics" object of settings.json
  std::string aa = "off";
  bool mirrorFloor = false;  // a smooth metal floor in front of a red box
};

// The search goes on one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

int Material(LevelBuilder& level, glm::vec4 colour, float roughness = 1.0f) {
  qs::test::MaterialSpec m;
  m.base_color = colour;
  m.metallic = 0.0f;
  m.roughness = roughness;
  return level.AddMaterial(m);
}

// Floor, a box on it and a wall 12 m behind; the camera 7 m in front, 2.5 m up, looking at the box.
void WriteLevel(const qs::test::TempDir& dir, const std::string& name, const std::string& extras, bool mirrorFloor) {
  LevelBuilder level;
  const int grey = Material(level, glm::vec4(0.7f, 0.7f, 0.7f, 1.0f));
  int floor = grey, box = grey;
  if (mirrorFloor) {
    qs::test::MaterialSpec smooth;
    smooth.base_color = glm::vec4(0.9f, 0.9f, 0.9f, 1.0f);
    smooth.metallic = 1.0f;
    smooth.roughness = 0.05f;
    floor = level.AddMaterial(smooth);
    box = Material(level, glm::vec4(1.0f, 0.0f, 0.0f, 1.0f));
  }
  level.AddNode({.name = "Floor", .mesh = level.AddMesh({qs::test::QuadPrimitive(20.0f, floor)})});
  // The cube reaches 0.75 m from its centre, so raising it by 0.75 stands it on the floor; the
  // wall, 8 m high and centred at 4, stands there too.
  level.AddNode({.name = "Box", .mesh = level.AddMesh({qs::test::CubePrimitive(0.75f, box)}),
                 .translation = {0.0f, 0.75f, 0.0f}});
  level.AddNode({.name = "Wall", .mesh = level.AddMesh({qs::test::CubePrimitive(0.5f, grey)}),
                 .translation = {0.0f, 4.0f, -12.0f}, .scale = {30.0f, 8.0f, 0.5f}});
  level.SetSceneExtras(extras);
  ASSERT_TRUE(level.Write(dir / name));
}

struct Shot {
  qs::test::PlayerRun run;
  Picture picture;
};

Shot RunVariant(const qs::test::TempDir& dir, const std::string& label, const Variant& v) {
  // A level that sets qs_fog itself puts the key in twice, 0 first and its own value after, and
  // relies on the later one being used.
  std::string extras = R"({"qs_ambient":0.8,"qs_fog":0)";
  // {"qs_exposure":2} becomes ,"qs_exposure":2 here. An empty object is skipped, since its lone
  // comma would break the JSON.
  if (v.level != "{}") extras += "," + v.level.substr(1, v.level.size() - 2);
  extras += "}";
  WriteLevel(dir, label + ".glb", extras, v.mirrorFloor);
  const auto user = dir / (label + "-user");
  std::filesystem::create_directories(user / "Emberwell");
  std::string graphics = R"({"shadows":false)";
  if (v.graphics != "{}") graphics += "," + v.graphics.substr(1, v.graphics.size() - 2);
  graphics += "}";
  qs::test::WriteText(user / "Emberwell" / "settings.json", R"({"graphics":)" + graphics + "}");
  qs::test::PlayerRunOptions options;
  options.args = {"--vulkan", "--size", "320", "240", "--frames", "4", "--aa", v.aa, "--camera", "0", "2.5", "7",
                  "-90", "-12", "--screenshot", (dir / (label + ".png")).string(), (dir / (label + ".glb")).string()};
  // Points the Vulkan loader at SwiftShader, so the pictures don't depend on the machine's GPU.
  options.env["VK_ICD_FILENAMES"] = qs::test::kSwiftShaderIcd;
  options.env["QS_VK_VALIDATION"] = "1";
  options.env["QS_AUDIO_NULL"] = "1";
  // Values left in the caller's environment would otherwise reach the player and could change what
  // it draws.
  options.unsetEnv = {"QS_LEAN", "QS_SINGLE_TARGET", "QS_MSAA", "QS_VK_LEGACY", "QS_SHADER_DIR"};
  options.timeLimitSeconds = 240;
  options.workingDir = dir.path();
  options.userDir = user;
  Shot shot{qs::test::RunPlayer(options), {}};
  // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value. A
  // failed run therefore still hands back a Shot, possibly with an empty picture.
  EXPECT_EQ(shot.run.exitCode, 0) << shot.run.standardError;
  EXPECT_EQ(Count(shot.run.log, "Vulkan validation: "), 0u) << shot.run.log;
  // A fallback to OpenGL could still exit with 0 and write a picture, so only the log shows that
  // Vulkan drew it.
  EXPECT_EQ(Count(shot.run.log, "drawing with OpenGL instead"), 0u) << shot.run.log;
  EXPECT_TRUE(qs::test::ReadPicture((dir / (label + ".png")).string(), shot.picture)) << shot.run.log;
  return shot;
}

// x and y must lie at least one pixel inside the picture. On the grey scene the green channel
// serves as brightness, and the mean evens out single pixels.
float Green(const Picture& p, int x, int y) {
  float sum = 0.0f;  // a 3 x 3 mean
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) sum += float(p.At(x + dx, y + dy)[1]);
  return sum / 9.0f;
}

// Where the box meets the floor, the floor beside the camera and the far wall, in pixels.
constexpr int kContact[2] = {160, 147}, kFloor[2] = {160, 215}, kWall[2] = {60, 60};

// The passes a picture isn't checked for, off: on a software GPU each costs time every frame.
std::string Only(const std::string& checked) {
  // A pass named in checked keeps its value, even false; the others are added as false. So
  // {"ssao":false} and {"ssao":true} give settings that differ in ssao alone. checked must name at
  // least one setting, because the added text starts with a comma.
  std::string graphics;
  for (const char* pass : {"ssao", "ssr", "volumetrics", "dof", "motion_blur", "bloom"})
    if (checked.find(std::string("\"") + pass + "\"") == std::string::npos)
      graphics += std::string(",\"") + pass + "\":false";
  return "{" + checked.substr(1, checked.size() - 2) + graphics + "}";
}

TEST(PostPlayer, AmbientOcclusionDarkensTheFloorWhereItMeetsTheBox) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  Shot off = RunVariant(dir, "off", {.graphics = Only(R"({"ssao":false})")});
  Shot on = RunVariant(dir, "on", {.graphics = Only(R"({"ssao":true})")});
  const float plain = Green(off.picture, kContact[0], kContact[1]), occluded = Green(on.picture, kContact[0], kContact[1]);
  EXPECT_LT(occluded, plain - 8.0f) << "with AO " << occluded << ", without " << plain;
  EXPECT_NEAR(Green(on.picture, kFloor[0], kFloor[1]), Green(off.picture, kFloor[0], kFloor[1]), 2.0f)
      << "the open floor keeps its light";
}

TEST(PostPlayer, VolumetricFogChangesTheFarWall) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  const std::string graphics = Only(R"({"volumetrics":true})");
  // The volumetrics pass is on in both runs and only the level's fog differs, so the change
  // measured below comes from the fog and not from switching the pass.
  Shot clear = RunVariant(dir, "clear", {.graphics = graphics});
  Shot fog = RunVariant(dir, "fog", {.level = R"({"qs_fog_volumetric":true,"qs_fog":0.15,"qs_fog_height":10})",
                                     .graphics = graphics});
  int changed = 0;
  // The largest difference over the three channels, so fog of any tint counts, whether it
  // brightens or darkens the wall.
  for (int c = 0; c < 3; ++c)
    changed = std::max(changed, std::abs(fog.picture.At(kWall[0], kWall[1])[c] - clear.picture.At(kWall[0], kWall[1])[c]));
  EXPECT_GT(changed, 10) << "the wall 19 m away is behind fog";
  const int nearChange = std::abs(fog.picture.At(kFloor[0], kFloor[1])[1] - clear.picture.At(kFloor[0], kFloor[1])[1]);
  EXPECT_LT(nearChange, changed) << "the near floor is less fogged than the far wall";
}

TEST(PostPlayer, AGradingStripTurnsThePictureRedAndOneOfTheWrongShapeIsIgnored) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  // With each entry of the strip red, any input colour must come out red. The second strip is one
  // row short and differs in nothing else.
  qs::test::WriteBinary(dir / "red.png", qs::test::SolidPng(256, 16, 255, 0, 0));
  qs::test::WriteBinary(dir / "short.png", qs::test::SolidPng(256, 15, 255, 0, 0));
  const std::string redPath = (dir / "red.png").string(), shortPath = (dir / "short.png").string();
  Shot plain = RunVariant(dir, "plain", {});
  Shot red = RunVariant(dir, "red", {.level = R"({"qs_grade_lut":")" + redPath + "\"}"});
  Shot bad = RunVariant(dir, "short", {.level = R"({"qs_grade_lut":")" + shortPath + "\"}"});
  for (const int* at : {kFloor, kWall}) {
    const std::array<int, 3> c = red.picture.At(at[0], at[1]);
    EXPECT_GT(c[0], 240);
    EXPECT_LT(c[1], 10);
    EXPECT_LT(c[2], 10);
  }
  // Exactly one warning although the run draws four frames: the bad strip must not be reported
  // again each frame.
  EXPECT_EQ(Count(bad.run.log, "warn  Colour grading LUT " + shortPath + " must be a 256x16 strip"), 1u) << bad.run.log;
  EXPECT_EQ(Count(red.run.log, "Colour grading LUT"), 0u);
  // Comparing whole pictures works because runs with --aa off repeat exactly, which the next test
  // checks.
  EXPECT_EQ(bad.picture.rgb, plain.picture.rgb) << "drawn as without a strip";
}

TEST(PostPlayer, TheLevelsExposureBrightensTheFloorAndRunsWithoutTaaRepeat) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  Shot one = RunVariant(dir, "one", {.level = R"({"qs_exposure":1})"});
  Shot again = RunVariant(dir, "again", {.level = R"({"qs_exposure":1})"});
  Shot two = RunVariant(dir, "two", {.level = R"({"qs_exposure":2})"});
  EXPECT_GT(Green(two.picture, kFloor[0], kFloor[1]), Green(one.picture, kFloor[0], kFloor[1]) + 10.0f);
  EXPECT_EQ(one.picture.rgb, again.picture.rgb) << "--aa off draws the same picture twice";
}

TEST(PostPlayer, ASmoothFloorReflectsTheRedBoxWithScreenSpaceReflections) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  Shot off = RunVariant(dir, "ssr-off", {.graphics = Only(R"({"ssr":false})"), .aa = "taa", .mirrorFloor = true});
  Shot on = RunVariant(dir, "ssr-on", {.graphics = Only(R"({"ssr":true})"), .aa = "taa", .mirrorFloor = true});
  // the floor just below the box's foot in the picture
  auto redness = [](const Picture& p) {
    // 12 pixels below the contact point, where the floor mirrors the box. Redness is red less the
    // mean of green and blue: 0 for grey, 255 for pure red.
    const std::array<int, 3> c = p.At(kContact[0], kContact[1] + 12);
    return c[0] - (c[1] + c[2]) / 2;
  };
  EXPECT_GT(redness(on.picture), redness(off.picture) + 30) << "on " << redness(on.picture) << ", off " << redness(off.picture);
  // Guards the comparison above: a floor that was red without reflections would prove nothing.
  EXPECT_LT(redness(off.picture), 20) << "without reflections the floor shows the sky";
}

qs::test::ScreenshotOptions OnVulkan() {
  qs::test::ScreenshotOptions o;
  o.vulkan = true;
  return o;
}

TEST(PostPlayer, AmbientOcclusionLeavesAnOpenFloorWithoutBandsAndStillDarkensTheFootOfABox) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  for (float scale : {1.0f, 0.85f}) {  // each renderer banded at one of these
    SCOPED_TRACE("render scale " + std::to_string(scale));
    // The scene and the limits come from shared helpers; OnVulkan only picks the renderer.
    qs::test::ExpectOcclusionWithoutBands(qs::test::ShootOpenFloor(dir, OnVulkan(), scale));
  }
}

TEST(PostPlayer, TaaAtHalfScaleGathersNativeDetailThatABilinearStretchLoses) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  // Each view is shot and judged on its own, and the trace names the one that failed.
  for (const qs::test::FloorView& view : qs::test::kNoiseFloorViews) {
    SCOPED_TRACE(view.name);
    qs::test::ExpectNativeDetail(qs::test::ShootNoiseFloor(dir, OnVulkan(), view));
  }
}

}  // namespace
}  // namespace qs::vk::test
