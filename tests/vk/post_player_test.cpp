// The player's Vulkan picture from the lit scene to the screen on SwiftShader with validation: a
// floor, a box and a far wall without a sun, seen with ambient occlusion on and off, volumetric fog,
// a grading strip (and one of the wrong shape), the level's exposure, and runs without TAA.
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
#include "support/Png.h"

namespace qs::vk::test {
namespace {

using qs::test::LevelBuilder;
using qs::test::Picture;

struct Variant {
  std::string level = "{}";     // scene extras beyond the common ones
  std::string graphics = "{}";  // the "graphics" object of settings.json
  std::string aa = "off";
};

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
void WriteLevel(const qs::test::TempDir& dir, const std::string& name, const std::string& extras) {
  LevelBuilder level;
  const int grey = Material(level, glm::vec4(0.7f, 0.7f, 0.7f, 1.0f));
  level.AddNode({.name = "Floor", .mesh = level.AddMesh({qs::test::QuadPrimitive(20.0f, grey)})});
  level.AddNode({.name = "Box", .mesh = level.AddMesh({qs::test::CubePrimitive(0.75f, grey)}),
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
  std::string extras = R"({"qs_ambient":0.8,"qs_fog":0)";
  if (v.level != "{}") extras += "," + v.level.substr(1, v.level.size() - 2);
  extras += "}";
  WriteLevel(dir, label + ".glb", extras);
  const auto user = dir / (label + "-user");
  std::filesystem::create_directories(user / "Emberwell");
  std::string graphics = R"({"shadows":false)";
  if (v.graphics != "{}") graphics += "," + v.graphics.substr(1, v.graphics.size() - 2);
  graphics += "}";
  qs::test::WriteText(user / "Emberwell" / "settings.json", R"({"graphics":)" + graphics + "}");
  qs::test::PlayerRunOptions options;
  options.args = {"--vulkan", "--size", "320", "240", "--frames", "4", "--aa", v.aa, "--camera", "0", "2.5", "7",
                  "-90", "-12", "--screenshot", (dir / (label + ".png")).string(), (dir / (label + ".glb")).string()};
  options.env["VK_ICD_FILENAMES"] = "/usr/lib/chromium/vk_swiftshader_icd.json";
  options.env["QS_VK_VALIDATION"] = "1";
  options.env["QS_AUDIO_NULL"] = "1";
  options.unsetEnv = {"QS_LEAN", "QS_SINGLE_TARGET", "QS_MSAA", "QS_VK_LEGACY", "QS_SHADER_DIR"};
  options.timeLimitSeconds = 240;
  options.workingDir = dir.path();
  options.userDir = user;
  Shot shot{qs::test::RunPlayer(options), {}};
  EXPECT_EQ(shot.run.exitCode, 0) << shot.run.standardError;
  EXPECT_EQ(Count(shot.run.log, "Vulkan validation: "), 0u) << shot.run.log;
  EXPECT_EQ(Count(shot.run.log, "drawing with OpenGL instead"), 0u) << shot.run.log;
  EXPECT_TRUE(qs::test::ReadPicture((dir / (label + ".png")).string(), shot.picture)) << shot.run.log;
  return shot;
}

TEST(PostPlayer, Look) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  Shot a = RunVariant(dir, "plain", {.graphics = R"({"ssao":false})"});
  Shot b = RunVariant(dir, "ao", {.graphics = R"({"ssao":true})"});
  std::filesystem::copy(dir / "plain.png", "/tmp/x/plain.png", std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy(dir / "ao.png", "/tmp/x/ao.png", std::filesystem::copy_options::overwrite_existing);
  for (int y = 100; y < 170; y += 4) {
    for (int x = 100; x < 220; x += 6) std::cout << (a.picture.At(x, y)[1] - b.picture.At(x, y)[1]) << " ";
    std::cout << "  row " << y << " " << a.picture.At(160, y)[1] << "\n";
  }
}

}  // namespace
}  // namespace qs::vk::test
