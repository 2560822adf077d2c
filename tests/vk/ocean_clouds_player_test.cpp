// The player's Vulkan frame on SwiftShader with validation, at 160 x 90: the ocean's waves lifting
// its grid at a post standing in the sea by the height the CPU ocean gives, shading a surface that
// moves with time and looks as the OpenGL renderer draws it, and taking the post's sun shadow on
// both renderers without shadowing itself; a cloud layer in the sky and its shadow on the ground.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#define GLM_ENABLE_EXPERIMENTAL
#include <glm/gtx/quaternion.hpp>

#include "render/Clouds.h"
#include "scene/Ocean.h"
#include "scene/WorldSettings.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/PlayerSettings.h"
#include "support/Png.h"
#include "support/SwiftShader.h"

namespace qs::vk::test {
namespace {

namespace fs = std::filesystem;
using qs::test::LevelBuilder;
using qs::test::Brightness;
using qs::test::MeanColour;
using qs::test::Picture;
using qs::test::Region;

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void AddSun(LevelBuilder& level, glm::vec3 travel, double strength) {
  qs::test::NodeSpec node;
  node.name = "Sun";
  node.translation = {0.0f, 10.0f, 0.0f};
  node.rotation = glm::rotation(glm::vec3(0.0f, 0.0f, -1.0f), glm::normalize(travel));
  node.extensions = R"({"KHR_lights_punctual": {"light": )" +
                    std::to_string(level.AddLight("directional", glm::vec3(1.0f), strength)) + "}}";
  level.AddNode(node);
}

int AddGlow(LevelBuilder& level, glm::vec3 colour) {
  qs::test::MaterialSpec glow;
  glow.base_color = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
  glow.emissive = colour;
  return level.AddMaterial(glow);
}

struct Camera {
  float x, y, z, yaw, pitch;
};

struct Shots {
  qs::test::PlayerRun run;
  std::map<std::string, Picture> pictures;  // by file name
};

// One scripted screenshot run of dir/<label>.glb: fixed 1/60 s steps, each picture taken at its
// game time and the run ended on game time too. Nothing but the lit surfaces: no screen-space passes,
// no temporal blending, and no sun shadows unless asked for (then in a small atlas).
Shots RunLevel(const qs::test::TempDir& dir, const std::string& label, const std::string& renderer, Camera camera,
               const std::vector<std::pair<double, std::string>>& shots, bool sunShadows = false) {
  const std::string run = label + (renderer == "--opengl" ? " gl" : " vk") + (sunShadows ? " shadowed" : "");
  std::string script = sunShadows ? "" : qs::test::kNoSunShadows;
  double last = 0.0;
  for (const auto& [time, name] : shots) {
    script += "after(" + std::to_string(time) + ", function() screenshot('" + name + "') end)\n";
    last = std::max(last, time);
  }
  script += "after(" + std::to_string(last + 0.02) + ", quit)\n";
  qs::test::WriteText(dir / (run + ".lua"), script);
  const fs::path user = dir / (run + " user");
  qs::test::WriteText(user / "Emberwell Tests" / "settings.json",
                      R"({"graphics": {"aa": "off", "shadows": false, "ssao": false, "ssr": false, "bloom": false,)"
                      R"( "motion_blur": false, "shadow_resolution": 256}})");
  qs::test::PlayerRunOptions options;
  options.args = {renderer, "--size", "160", "90", "--aa", "off", "--camera"};
  for (float v : {camera.x, camera.y, camera.z, camera.yaw, camera.pitch}) options.args.push_back(std::to_string(v));
  options.args.insert(options.args.end(), {"--screenshot", (dir / (run + " end.png")).string(), "--frames", "600",
                                           "--script", (dir / (run + ".lua")).string(), "--timeout", "240",
                                           (dir / (label + ".glb")).string()});
  options.env["VK_ICD_FILENAMES"] = qs::test::kSwiftShaderIcd;
  options.env["QS_VK_VALIDATION"] = "1";
  options.env["QS_GL_DEBUG"] = "1";
  options.env["QS_AUDIO_NULL"] = "1";
  options.env["QS_SHADOW_SIZE"] = "256";
  options.unsetEnv = {"QS_LEAN", "QS_SINGLE_TARGET", "QS_MSAA", "QS_VK_LEGACY", "QS_SHADER_DIR"};
  options.timeLimitSeconds = 240;
  options.workingDir = dir.path();
  options.userDir = user;
  Shots out{qs::test::RunPlayer(options), {}};
  EXPECT_EQ(out.run.exitCode, 0) << run << "\n" << out.run.standardError;
  EXPECT_EQ(Count(out.run.log, "Vulkan validation: "), 0) << run << "\n" << out.run.log;
  EXPECT_EQ(Count(out.run.log, "drawing with OpenGL instead"), 0) << run << "\n" << out.run.log;
  EXPECT_EQ(Count(out.run.log, "OpenGL error"), 0) << run << "\n" << out.run.log;
  for (const auto& [time, name] : shots) {
    EXPECT_TRUE(qs::test::ReadPicture((user / "Emberwell Tests" / name).string(), out.pictures[name]))
        << run << " " << name << "\n" << out.run.log;
  }
  return out;
}

// Two runs side by side: SwiftShader draws on one core's worth of work per run.
std::pair<Shots, Shots> RunPair(const std::function<Shots()>& a, const std::function<Shots()>& b) {
  auto other = std::async(std::launch::async, b);
  Shots first = a();
  return {std::move(first), other.get()};
}

// A colour as a vector, for the distance between two colours.
glm::dvec3 AsVector(const std::array<double, 3>& colour) { return {colour[0], colour[1], colour[2]}; }

// The part of a box's pixels where some channel differs by more than 8 between two pictures.
double ChangedPart(const Picture& a, const Picture& b, const Region& box) {
  int changed = 0, n = 0;
  for (int y = box.y0; y < box.y1; ++y)
    for (int x = box.x0; x < box.x1; ++x, ++n) {
      int most = 0;
      for (int k = 0; k < 3; ++k) most = std::max(most, std::abs(a.At(x, y)[k] - b.At(x, y)[k]));
      if (most > 8) ++changed;
    }
  return n ? double(changed) / n : 0.0;
}

// ---- the ocean ----

// The post: glowing red up to 2 m above the water level, green above, seen from 8 m away and 3 m
// up; where the red ends is the water line at the post, and the red part's height in the calm sea
// gives the picture's scale there.
constexpr float kRedTop = 2.0f;
constexpr Region kSea{0, 62, 160, 90};     // the near sea, below the post's foot
constexpr Region kFarSea{0, 34, 160, 48};  // towards the horizon
constexpr double kShotTimes[2] = {0.05, 0.25};

WorldSettings SeaSettings(float waves) {
  WorldSettings s;
  s.ocean = true;
  s.ocean_level = 0.0f;
  s.ocean_wind = 8.0f;
  s.ocean_waves = waves;
  s.ocean_choppiness = 1.0f;
  return s;
}

void WriteSea(const qs::test::TempDir& dir, const std::string& label, float postX, float waves,
              glm::vec3 sun = {0.3f, -0.5f, -1.0f}) {
  LevelBuilder level;
  const int cube = level.AddMesh({qs::test::CubePrimitive(0.5f, AddGlow(level, {4.0f, 0.0f, 0.0f}))});
  const int top = level.AddMesh({qs::test::CubePrimitive(0.5f, AddGlow(level, {0.0f, 4.0f, 0.0f}))});
  level.AddNode({.name = "Post", .mesh = cube, .translation = {postX, kRedTop - 4.0f, 0.0f}, .scale = {0.8f, 8.0f, 0.8f}});
  level.AddNode({.name = "Top", .mesh = top, .translation = {postX, kRedTop + 2.0f, 0.0f}, .scale = {0.8f, 4.0f, 0.8f}});
  AddSun(level, sun, 3.0);
  const WorldSettings s = SeaSettings(waves);
  char extras[512];
  std::snprintf(extras, sizeof extras,
                R"({"qs_ocean": true, "qs_ocean_level": %.1f, "qs_ocean_wind": %.1f, "qs_ocean_waves": %.1f,)"
                R"( "qs_ocean_choppy": %.1f, "qs_ocean_foam": 1, "qs_player": false, "qs_fog": 0, "qs_ambient": 0.6,)"
                R"( "qs_sky_zenith": [0.2, 0.4, 0.9], "qs_sky_horizon": [0.7, 0.8, 0.9], "qs_ground": [0.3, 0.3, 0.3]})",
                s.ocean_level, s.ocean_wind, s.ocean_waves, s.ocean_choppiness);
  level.SetSceneExtras(extras);
  ASSERT_TRUE(level.Write(dir / (label + ".glb")));
}

// The rows of the post's middle column where the lowest red and the lowest green pixels are; -1
// for a colour that isn't seen.
std::pair<int, int> PostRows(const Picture& p) {
  const int x = p.width / 2;
  int red = -1, green = -1;
  for (int y = 0; y < p.height; ++y) {
    const std::array<int, 3> c = p.At(x, y);
    if (c[0] > 150 && c[1] < 90 && c[2] < 90) red = y;
    if (c[1] > 150 && c[0] < 90 && c[2] < 90) green = y;
  }
  return {red, green};
}

TEST(OceanPlayer, TheWavesLiftTheSeaAtAPostAndItsSurfaceLooksAsOnOpenGl) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  // the post stands where the CPU ocean's waves are highest or lowest at the first shot
  Ocean ocean;
  const WorldSettings settings = SeaSettings(1.0f);
  ocean.Update(settings, kShotTimes[0]);
  float postX = 0.0f, expected = 0.0f;
  for (float x = -3.0f; x <= 3.0f; x += 0.5f)
    if (std::abs(ocean.HeightAt(x, 0.0f)) > std::abs(expected)) postX = x, expected = ocean.HeightAt(x, 0.0f);
  ASSERT_GE(std::abs(expected), 0.3f) << "the fixture's waves stand high or low somewhere at the post's line";
  WriteSea(dir, "waves", postX, 1.0f);
  WriteSea(dir, "calm", postX, 0.0f);
  const Camera camera{postX, 3.0f, 8.0f, -90.0f, -10.0f};
  const std::vector<std::pair<double, std::string>> times = {{kShotTimes[0], "early.png"}, {kShotTimes[1], "late.png"}};
  auto [waves, calm] = RunPair([&] { return RunLevel(dir, "waves", "--vulkan", camera, times); },
                               [&] { return RunLevel(dir, "calm", "--vulkan", camera, times); });
  Shots opengl = RunLevel(dir, "waves", "--opengl", camera, times);
  for (const Shots* s : {&waves, &calm, &opengl})
    for (const auto& [time, name] : times) ASSERT_EQ(s->pictures.at(name).width, 160) << name;

  // the grid moved by the waves: the water line on the post against the calm sea's
  const auto [calmLine, calmGreen] = PostRows(calm.pictures["early.png"]);
  const auto [waveLine, waveGreen] = PostRows(waves.pictures["early.png"]);
  const auto [glLine, glGreen] = PostRows(opengl.pictures["early.png"]);
  ASSERT_GT(calmGreen, 0);
  ASSERT_GT(calmLine, calmGreen) << "the calm sea shows the post's red above the water";
  const double rowsPerMetre = (calmLine - calmGreen) / kRedTop;
  const double seen = (calmLine - waveLine) / rowsPerMetre, seenGl = (calmLine - glLine) / rowsPerMetre;
  std::printf("water at the post: %.2f m expected, %.2f m seen, %.2f m on OpenGL (%.1f rows a metre)\n", expected,
              seen, seenGl, rowsPerMetre);
  EXPECT_EQ(PostRows(calm.pictures["late.png"]).first, calmLine) << "a calm sea stays at the level";
  EXPECT_NEAR(seen, expected, 0.15 + 0.2 * std::abs(expected));
  EXPECT_NEAR(seen, seenGl, 1.5 / rowsPerMetre);

  // the surface's light: moving with time, unlike a flat sea's, and like the OpenGL sea's
  const Picture &early = waves.pictures["early.png"], &late = waves.pictures["late.png"];
  const double calmChanged = ChangedPart(calm.pictures["early.png"], calm.pictures["late.png"], kSea);
  const double timeChanged = ChangedPart(early, late, kSea);
  const glm::dvec3 vk = AsVector(MeanColour(late, kFarSea)),
                   flat = AsVector(MeanColour(calm.pictures["late.png"], kFarSea)),
                   gl = AsVector(MeanColour(opengl.pictures["late.png"], kFarSea));
  const glm::dvec3 vkNear = AsVector(MeanColour(late, kSea)),
                   glNear = AsVector(MeanColour(opengl.pictures["late.png"], kSea));
  std::printf("sea pixels changed over time: %.2f calm, %.2f with waves; far sea colour %.1f from the calm "
              "sea's, %.1f from OpenGL's; near sea %.1f from OpenGL's\n",
              calmChanged, timeChanged, glm::length(vk - flat), glm::length(vk - gl), glm::length(vkNear - glNear));
  EXPECT_LE(calmChanged, 0.01);
  EXPECT_GE(timeChanged, 0.1);
  EXPECT_GE(glm::length(vk - flat), 20.0) << "the waves shade the sea unlike a flat one";
  EXPECT_LE(glm::length(vk - gl), glm::length(vk - flat) * 0.4) << "and as the OpenGL renderer does";
  EXPECT_LE(glm::length(vkNear - glNear), 30.0);
}

// The post's shadow under a sun behind it and to the left falls on the water as a band towards
// the camera's right; the open sea around it, with nothing above it, looks as it does without
// the sun's shadows, on both renderers (a sea casting flat but drawn with waves darkens its troughs).
TEST(OceanPlayer, ThePostShadowsTheWavesAndTheOpenSeaDoesNotShadowItself) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  WriteSea(dir, "sea", 0.0f, 1.0f, {0.5f, -0.8f, 0.6f});
  const Camera camera{0.0f, 3.0f, 8.0f, -90.0f, -10.0f};
  const std::vector<std::pair<double, std::string>> times = {{kShotTimes[0], "shot.png"}};
  auto [vkShadowed, vkPlain] = RunPair([&] { return RunLevel(dir, "sea", "--vulkan", camera, times, true); },
                                       [&] { return RunLevel(dir, "sea", "--vulkan", camera, times); });
  auto [glShadowed, glPlain] = RunPair([&] { return RunLevel(dir, "sea", "--opengl", camera, times, true); },
                                       [&] { return RunLevel(dir, "sea", "--opengl", camera, times); });
  // along the band, from the post's foot towards the bottom right corner
  const Region band[] = {{86, 63, 94, 66}, {116, 74, 122, 78}, {136, 84, 144, 88}};
  const Region open[] = {{0, 62, 70, 90}, {128, 54, 160, 72}, kFarSea};
  double darkness[2] = {};
  int r = 0;
  for (const auto& [name, shadowed, plain] : {std::tuple{"Vulkan", &vkShadowed, &vkPlain},
                                              std::tuple{"OpenGL", &glShadowed, &glPlain}}) {
    const Picture &on = shadowed->pictures["shot.png"], &off = plain->pictures["shot.png"];
    ASSERT_EQ(on.width, 160) << name;
    ASSERT_EQ(off.width, 160) << name;
    for (const Region& b : band) {
      const double part = Brightness(MeanColour(on, b)) / std::max(Brightness(MeanColour(off, b)), 1.0);
      std::printf("%s: the band at (%d, %d) keeps %.2f of its light\n", name, b.x0, b.y0, part);
      EXPECT_LE(part, 0.92) << name << " shows the post's shadow on the water at (" << b.x0 << ", " << b.y0 << ")";
      darkness[r] += (1.0 - part) / 3.0;
    }
    for (const Region& b : open) {
      const double changed = ChangedPart(on, off, b);
      std::printf("%s: open water at (%d, %d) changed by the shadows: %.3f\n", name, b.x0, b.y0, changed);
      EXPECT_LE(changed, 0.02) << name << " shadows open water at (" << b.x0 << ", " << b.y0 << ")";
    }
    ++r;
  }
  EXPECT_NEAR(darkness[0], darkness[1], 0.05) << "the band is as dark on both renderers";
}

// ---- the clouds ----

// From 12 m up, tipped 20 degrees down: the sky above row 15, the ground below row 50, under a
// high sun behind the camera and lit by nothing else.
constexpr Camera kCloudCamera{0.0f, 12.0f, 0.0f, -90.0f, -20.0f};
constexpr Region kSky{0, 0, 160, 15}, kGround{20, 50, 140, 90};
const glm::vec3 kSunTravel = glm::normalize(glm::vec3(0.1f, -1.0f, -0.4f));

WorldSettings LayerSettings(float shadows) {
  WorldSettings s;
  s.cloud_mode = 2;
  s.cloud_cover = 1.0f;
  s.cloud_altitude = 400.0f;
  s.cloud_thickness = 400.0f;
  s.cloud_density = 4.0f;
  s.cloud_shadows = shadows;
  s.cloud_wind = glm::vec2(0.0f);
  return s;
}

void WriteGround(const qs::test::TempDir& dir, const std::string& label, const WorldSettings* clouds) {
  LevelBuilder level;
  qs::test::MaterialSpec grey;
  grey.base_color = glm::vec4(0.6f, 0.6f, 0.6f, 1.0f);
  grey.roughness = 1.0f;
  level.AddNode({.name = "Ground", .mesh = level.AddMesh({qs::test::QuadPrimitive(40.0f, level.AddMaterial(grey))})});
  AddSun(level, kSunTravel, 3.0);
  std::string extras = R"({"qs_player": false, "qs_fog": 0, "qs_ambient": 0, "qs_sky_zenith": [0, 0, 0],)"
                       R"( "qs_sky_horizon": [0, 0, 0], "qs_ground": [0, 0, 0])";
  if (clouds) {
    char text[256];
    std::snprintf(text, sizeof text,
                  R"(, "qs_clouds": "layer", "qs_cloud_cover": %.2f, "qs_cloud_altitude": %.0f,)"
                  R"( "qs_cloud_thickness": %.0f, "qs_cloud_density": %.1f, "qs_cloud_shadows": %.2f,)"
                  R"( "qs_cloud_wind": [0, 0, 0])",
                  clouds->cloud_cover, clouds->cloud_altitude, clouds->cloud_thickness, clouds->cloud_density,
                  clouds->cloud_shadows);
    extras += text;
  }
  level.SetSceneExtras(extras + "}");
  ASSERT_TRUE(level.Write(dir / (label + ".glb")));
}

TEST(CloudsPlayer, TheLayerShowsInTheSkyAndShadesTheGroundByItsShadowStrength) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  const WorldSettings shadowing = LayerSettings(1.0f), weak = LayerSettings(0.0f);
  // what the layer lets through on the ground in view, by the CPU twin of the shader
  double through = 0.0;
  int points = 0;
  for (float z = -6.0f; z >= -30.0f; z -= 4.0f)
    for (float x = -8.0f; x <= 8.0f; x += 4.0f, ++points) through += CloudShadowAt(shadowing, {x, 0.0f, z}, -kSunTravel);
  through /= points;
  ASSERT_LT(through, 0.4) << "the fixture's layer is thick over the ground in view";

  WriteGround(dir, "clear", nullptr);
  WriteGround(dir, "shadowed", &shadowing);
  WriteGround(dir, "unshadowed", &weak);
  const std::vector<std::pair<double, std::string>> shot = {{0.05, "view.png"}};
  auto [clear, shadowed] = RunPair([&] { return RunLevel(dir, "clear", "--vulkan", kCloudCamera, shot); },
                                   [&] { return RunLevel(dir, "shadowed", "--vulkan", kCloudCamera, shot); });
  Shots unshadowed = RunLevel(dir, "unshadowed", "--vulkan", kCloudCamera, shot);
  for (const Shots* s : {&clear, &shadowed, &unshadowed}) ASSERT_EQ(s->pictures.at("view.png").width, 160);
  const Picture &a = clear.pictures["view.png"], &b = shadowed.pictures["view.png"], &c = unshadowed.pictures["view.png"];
  const double ground[3] = {Brightness(MeanColour(a, kGround)), Brightness(MeanColour(b, kGround)),
                            Brightness(MeanColour(c, kGround))};
  const double sky[3] = {Brightness(MeanColour(a, kSky)), Brightness(MeanColour(b, kSky)),
                         Brightness(MeanColour(c, kSky))};
  std::printf("ground %.1f clear, %.1f shadowed, %.1f at shadow strength 0 (%.2f of the sun let through); "
              "sky %.1f, %.1f, %.1f\n",
              ground[0], ground[1], ground[2], through, sky[0], sky[1], sky[2]);
  ASSERT_GT(ground[0], 60.0) << "the sun lights the clear ground";
  EXPECT_LT(ground[1], ground[0] * 0.7) << "the layer shades the ground";
  EXPECT_NEAR(ground[2], ground[0], 1.0) << "a layer of shadow strength 0 shades nothing";
  EXPECT_LT(sky[0], 5.0) << "the clear sky is black";
  EXPECT_GT(sky[1], sky[0] + 10.0) << "the sunlit layer shows in the sky";
  EXPECT_NEAR(sky[2], sky[1], 1.0) << "whatever its shadow strength";
}

}  // namespace
}  // namespace qs::vk::test

