// Runs of the real player on OpenGL (llvmpipe) with a script that spawns a decal with a picture on a
// grey floor: the picture's colour shows where the decal lies and nowhere else, render_stats counts
// it, and with decals switched off the floor is bare again; with full and with lean shading.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/Png.h"
#include "support/ScriptLog.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace qs {
namespace {
namespace fs = std::filesystem;

// The file a script's screenshot wrote, wherever the run's user folder put it.
fs::path Found(const fs::path& root, const std::string& name) {
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(root, error))
    if (entry.path().filename() == name) return entry.path();
  return {};
}

int Difference(const std::array<int, 3>& a, const std::array<int, 3>& b) {
  int most = 0;
  for (int i = 0; i < 3; ++i) most = std::max(most, std::abs(a[i] - b[i]));
  return most;
}

TEST(GlDecalsRun, ASpawnedDecalShowsItsPictureOnTheFloorWhereItWasPlacedOnly) {
  test::DisplayHold hold;
  test::TempDir dir;
  std::vector<uint8_t> red(16 * 16 * 4, 255);
  for (size_t i = 0; i < red.size(); i += 4) red[i + 1] = red[i + 2] = 20;
  ASSERT_TRUE(stbi_write_png((dir / "red.png").string().c_str(), 16, 16, 4, red.data(), 16 * 4));

  test::LevelBuilder level;
  test::MaterialSpec floor;
  floor.base_color = glm::vec4(0.5f, 0.5f, 0.5f, 1.0f);
  floor.metallic = 0.0f;
  floor.roughness = 1.0f;
  const int cube = level.AddMesh({test::CubePrimitive(0.5f, level.AddMaterial(floor))});
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.5f, 0}, .scale = {20, 1, 20}});
  level.AddNode({.name = "Sun",
                 .rotation = glm::quat(glm::vec3(-1.2f, 0.2f, 0.0f)),
                 .extensions = R"({"KHR_lights_punctual": {"light": )" +
                               std::to_string(level.AddLight("directional", {1, 1, 1}, 2.0)) + "}}"});
  // looking down at the origin from 5 m (script and level vectors are Z-up)
  level.SetSceneExtras(R"({"qs_camera_position": [0, -3, 4], "qs_camera_target": [0, 0, 0], "qs_player": false})");
  ASSERT_TRUE(level.Write(dir / "decal.glb"));
  // the two pictures two jitter cycles (16 frames) apart, so TAA's jitter doesn't tell them apart
  test::WriteText(dir / "decal.lua", R"(
spawn_decal{at = vec3(0, 0, 0), normal = vec3(0, 0, 1), size = vec3(2, 2, 0.5), rotation = 0, image = "red.png"}
after(0.24, function()
  print("on " .. render_stats().decals)
  screenshot("on.png")
end)
after(0.3, function() graphics{decals = false} end)
after(0.24 + 16 / 60, function()
  print("off " .. render_stats().decals)
  screenshot("off.png")
end)
after(0.6, quit)
)");

  struct Case {
    const char* name;
    const char* lean;
  };
  for (const Case& c : {Case{"full shading", "0"}, Case{"lean shading", "1"}}) {
    SCOPED_TRACE(c.name);
    test::TempDir user;
    test::PlayerRunOptions run;
    // a screenshot run: no HUD over the picture and 1/60 s frames; the script quits first
    run.args = {"--opengl", "--size", "160", "90", "--script", (dir / "decal.lua").string(), "--screenshot",
                (user / "last.png").string(), "--frames", "1000", (dir / "decal.glb").string()};
    run.env = {{"QS_AUDIO_NULL", "1"}, {"QS_GL_DEBUG", "1"}, {"QS_LEAN", c.lean}};
    run.userDir = user.path();
    run.timeLimitSeconds = 240;
    const test::PlayerRun result = test::RunPlayer(run);
    ASSERT_EQ(result.exitCode, 0) << result.standardError << result.log;
    EXPECT_EQ(result.log.find("OpenGL error"), std::string::npos) << result.log;
    EXPECT_EQ(result.log.find("Decal image not found"), std::string::npos) << result.log;
    const std::vector<std::string> printed = test::PrintedLines(result.log);
    EXPECT_NE(std::find(printed.begin(), printed.end(), "on 1"), printed.end()) << result.log;
    EXPECT_NE(std::find(printed.begin(), printed.end(), "off 0"), printed.end()) << result.log;

    test::Picture on, off;
    ASSERT_TRUE(test::ReadPicture(Found(user.path(), "on.png").string(), on)) << result.log;
    ASSERT_TRUE(test::ReadPicture(Found(user.path(), "off.png").string(), off)) << result.log;
    ASSERT_EQ(on.width, 160);
    ASSERT_EQ(off.width, 160);
    if (const char* keep = std::getenv("KEEPSHOT")) {
      fs::copy_file(Found(user.path(), "on.png"), fs::path(keep) / (std::string("decal on ") + c.name + ".png"),
                    fs::copy_options::overwrite_existing);
    }
    const std::array<int, 3> centre = on.At(80, 45), bare = off.At(80, 45);
    SCOPED_TRACE(testing::Message() << "centre " << centre[0] << " " << centre[1] << " " << centre[2] << ", bare "
                                    << bare[0] << " " << bare[1] << " " << bare[2]);
    EXPECT_GT(centre[0], bare[0] + 20) << "the picture's red where the decal lies";
    EXPECT_LT(centre[1], bare[1] - 20);
    EXPECT_GT(bare[0], 40) << "a lit floor under it";
    EXPECT_LT(Difference(bare, {bare[1], bare[1], bare[1]}), 12) << "grey without decals";
    // The decal covers about 20 x 25 pixels at the centre; the floor around it keeps its colour.
    int changed = 0, outside = 0;
    for (int y = 0; y < on.height; ++y)
      for (int x = 0; x < on.width; ++x) {
        if (std::abs(x - 80) < 30 && std::abs(y - 45) < 25) continue;
        ++outside;
        if (Difference(on.At(x, y), off.At(x, y)) > 6) ++changed;
      }
    EXPECT_EQ(changed, 0) << "of " << outside << " pixels away from the decal";
  }
}

}  // namespace
}  // namespace qs
