// The level's objects in Vulkan screenshots of the real player on SwiftShader with validation: a
// grey floor, a red box ahead and a box with a blue texture beside it under a sun, the same picture
// on the older path, QS_SKIP leaving the boxes out, an image that doesn't decode, the built-in test
// level, and a level change by script.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/Png.h"
#include "support/SwiftShader.h"

#include <gtest/gtest.h>

#include <glm/gtc/quaternion.hpp>

#include <algorithm>
#include <cstdlib>

namespace qs {
namespace {
namespace fs = std::filesystem;

// A floor, a box of the colour ahead of the camera and, when asked, a box with an embedded texture
// (or bytes that don't decode) to its right; a sun from above and behind.
void WriteYard(const fs::path& path, const glm::vec4& boxColour, const std::vector<uint8_t>* sideImage) {
  // With kCamera at z = 4 looking along -Z, a larger x lies further right in the picture.
  test::LevelBuilder level;
  const int grey = level.AddMaterial({.name = "Floor", .base_color = {0.5f, 0.5f, 0.5f, 1.0f}, .metallic = 0.0f});
  const int red = level.AddMaterial({.name = "Box", .base_color = boxColour, .metallic = 0.0f});
  // If the cube's sides are 1 long, the floor's top comes to -0.05 + 0.5 * 0.1 = 0, and boxes
  // centred at y = 0.5 stand exactly on it.
  level.AddNode({.name = "Floor",
                 .mesh = level.AddMesh({test::CubePrimitive(0.5f, grey)}),
                 .translation = {0.0f, -0.05f, 0.0f},
                 .scale = {40.0f, 0.1f, 40.0f}});
  level.AddNode({.name = "Crate", .mesh = level.AddMesh({test::CubePrimitive(0.5f, red)}), .translation = {0.0f, 0.5f, 0.0f}});
  // Null leaves out the whole box; bytes that don't decode still give a box, and decoding is left
  // to the player.
  if (sideImage) {
    const int texture = level.AddEmbeddedImageTexture(*sideImage);
    const int blue = level.AddMaterial({.name = "Painted", .metallic = 0.0f, .base_color_texture = texture});
    level.AddNode(
        {.name = "Side", .mesh = level.AddMesh({test::CubePrimitive(0.5f, blue)}), .translation = {1.6f, 0.5f, 0.0f}});
  }
  const int sun = level.AddLight("directional", {1.0f, 1.0f, 1.0f}, 3.0);
  // A glTF directional light shines along its node's -Z. Turned by -50 degrees about X that is
  // about (0, -0.77, -0.64), down and away from the camera, so the faces the camera sees are lit.
  level.AddNode({.name = "Sun",
                 .rotation = glm::angleAxis(glm::radians(-50.0f), glm::vec3(1.0f, 0.0f, 0.0f)),
                 .extensions = R"({"KHR_lights_punctual": {"light": )" + std::to_string(sun) + "}}"});
  ASSERT_TRUE(level.Write(path));
}

// Screenshot doesn't check that the picture was read, so tests assert the exit code and a width of
// 320 before they look at pixels.
struct Shot {
  test::PlayerRun run;
  test::Picture picture;
};

// Runs the player once, in a user folder of its own so that no settings or caches pass between
// runs. The caller's arguments follow the shared ones, which keeps a level path last.
Shot Screenshot(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
  test::TempDir user;
  Shot shot;
  const std::string png = (user / "shot.png").string();
  test::PlayerRunOptions run;
  run.args = {"--vulkan", "--size", "320", "240", "--screenshot", png};
  run.args.insert(run.args.end(), args.begin(), args.end());
  run.env = std::move(env);
  // Set after the caller's map has moved in, so these three values win over the same keys in env.
  run.env["QS_AUDIO_NULL"] = "1";
  run.env["VK_ICD_FILENAMES"] = qs::test::kSwiftShaderIcd;
  run.env["QS_VK_VALIDATION"] = "1";
  run.userDir = user.path();
  run.timeLimitSeconds = 240;
  shot.run = test::RunPlayer(run);
  test::ReadPicture(png, shot.picture);
  static int taken = 0;
  // Copies are numbered across all tests of the process, from shot1.png on; a later process starts
  // at 1 again and overwrites them.
  if (const char* keep = std::getenv("QS_TEST_KEEP_SHOTS"))
    fs::copy_file(png, fs::path(keep) / ("shot" + std::to_string(++taken) + ".png"), fs::copy_options::overwrite_existing);
  return shot;
}

// The ratios test the hue and the 60 rules out near-black pixels: (200, 40, 40) passes, (120, 70,
// 50) fails since 120 is not over 2 * 70, and (3, 1, 1) is too dark.
bool Reddish(const std::array<int, 3>& c) { return c[0] > 60 && c[0] > 2 * c[1] && c[0] > 2 * c[2]; }
bool Greenish(const std::array<int, 3>& c) { return c[1] > 60 && c[1] > 2 * c[0] && c[1] > 2 * c[2]; }
bool Bluish(const std::array<int, 3>& c) { return c[2] > 60 && c[2] > 2 * c[0] && c[2] > 2 * c[1]; }
// Only neighbouring channels are compared, so a tint passes: (100, 120, 140) counts as grey
// although red and blue are 40 apart.
bool Greyish(const std::array<int, 3>& c) {
  return c[0] > 20 && std::abs(c[0] - c[1]) < 25 && std::abs(c[1] - c[2]) < 25;
}

// The camera stands 4 m before the red box at its height: the box fills the middle, the textured
// box sits right of it (x about 229), the floor lies below the horizon and the sky above.
const std::vector<std::string> kCamera = {"--camera", "0", "0.5", "4", "-90", "0"};

// Each test gets a fresh fixture with its own folder. The members are built before SetUp runs, so
// the folder and the blue image are ready when yard.glb is written.
class VulkanObjectsRun : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteYard(dir / "yard.glb", {1.0f, 0.0f, 0.0f, 1.0f}, &blue);
  }
  // The level goes last, after the options, as a full path inside the fixture's folder.
  std::vector<std::string> Args(const std::string& level, int frames = 3) {
    std::vector<std::string> a = {"--frames", std::to_string(frames)};
    a.insert(a.end(), kCamera.begin(), kCamera.end());
    a.push_back((dir / level).string());
    return a;
  }
  test::TempDir dir;
  std::vector<uint8_t> blue = test::SolidPng(4, 4, 0, 0, 255);
};

TEST_F(VulkanObjectsRun, TheBoxesStandOnTheFloorUnderTheSkyAndTheOlderPathAgrees) {
  QS_SKIP_WITHOUT_DISPLAY();
  Shot shot = Screenshot(Args("yard.glb"));
  ASSERT_EQ(shot.run.exitCode, 0) << shot.run.standardError;
  ASSERT_EQ(shot.picture.width, 320) << shot.run.log;
  // Screenshot turns validation on, so a single message from it in the log fails the test even
  // when the picture is right.
  EXPECT_EQ(shot.run.log.find("Vulkan validation:"), std::string::npos) << shot.run.log;
  const test::Picture& p = shot.picture;
  EXPECT_TRUE(Reddish(p.At(160, 120))) << p.At(160, 120)[0] << " " << p.At(160, 120)[1] << " " << p.At(160, 120)[2];
  EXPECT_TRUE(Bluish(p.At(229, 120))) << p.At(229, 120)[0] << " " << p.At(229, 120)[1] << " " << p.At(229, 120)[2];
  EXPECT_TRUE(Greyish(p.At(160, 225))) << "the floor below";
  const std::array<int, 3> sky = p.At(160, 10), floor = p.At(160, 225);
  // Compares how far blue exceeds red, not brightness: with a floor of (100, 100, 105) the excess
  // is 5, and the sky's must be over 15.
  EXPECT_GT(sky[2] - sky[0], floor[2] - floor[0] + 10) << "the sky above, bluer than the floor";
  EXPECT_NE(shot.run.log.find("Vulkan"), std::string::npos);

  // The same level, camera and frame count, so the drawing path is all that differs between the
  // two pictures.
  Shot legacy = Screenshot(Args("yard.glb"), {{"QS_VK_LEGACY", "1"}});
  ASSERT_EQ(legacy.run.exitCode, 0) << legacy.run.standardError;
  ASSERT_EQ(legacy.picture.width, 320) << legacy.run.log;
  EXPECT_EQ(legacy.run.log.find("Vulkan validation:"), std::string::npos) << legacy.run.log;
  // A limit of 2 lets small rounding differences pass but not a missing object or a wrong texture.
  EXPECT_LE(test::LargestDifference(p, legacy.picture), 2) << "the fixed array and emulated dynamic rendering draw the same picture";
}

TEST_F(VulkanObjectsRun, SkippingThePlainGroupDrawsNoBoxAndABrokenImageLeavesTheFactors) {
  QS_SKIP_WITHOUT_DISPLAY();
  // The group named "plain" holds both the red and the textured box, so both sample points must
  // lose their colour.
  Shot skipped = Screenshot(Args("yard.glb"), {{"QS_SKIP", "plain"}});
  ASSERT_EQ(skipped.run.exitCode, 0) << skipped.run.standardError;
  ASSERT_EQ(skipped.picture.width, 320) << skipped.run.log;
  EXPECT_FALSE(Reddish(skipped.picture.At(160, 120)));
  EXPECT_FALSE(Bluish(skipped.picture.At(229, 120)));

  const std::vector<uint8_t> broken = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  // The red box stays as in yard.glb; only the side box's image changes.
  WriteYard(dir / "broken.glb", {1.0f, 0.0f, 0.0f, 1.0f}, &broken);
  Shot shot = Screenshot(Args("broken.glb"));
  ASSERT_EQ(shot.run.exitCode, 0) << shot.run.standardError;
  ASSERT_EQ(shot.picture.width, 320) << shot.run.log;
  EXPECT_NE(shot.run.log.find("Could not decode image"), std::string::npos) << shot.run.log;
  const std::array<int, 3> side = shot.picture.At(229, 120);
  // Greyish alone would accept a value as dark as 21; the limit of 100 tells a lit white box from
  // a black one.
  EXPECT_TRUE(Greyish(side) && side[0] > 100) << "drawn white by its factors: " << side[0] << " " << side[1] << " " << side[2];
  EXPECT_EQ(shot.run.log.find("Vulkan validation:"), std::string::npos) << shot.run.log;
}

TEST_F(VulkanObjectsRun, TheNextLevelsBoxStandsWhereTheFirstOneStood) {
  QS_SKIP_WITHOUT_DISPLAY();
  WriteYard(dir / "next.glb", {0.0f, 1.0f, 0.0f, 1.0f}, &blue);
  test::WriteText(dir / "change.lua", "after(0.1, function() load_level('next.glb') end)\n");
  // Twelve frames instead of three, because the script's timer has to fire and the second level
  // has to be drawn before the picture is taken.
  std::vector<std::string> args = Args("yard.glb", 12);
  // Inserted at the front so that the level path stays the last argument.
  args.insert(args.begin(), {"--script", (dir / "change.lua").string()});
  Shot shot = Screenshot(args);
  ASSERT_EQ(shot.run.exitCode, 0) << shot.run.standardError;
  ASSERT_EQ(shot.picture.width, 320) << shot.run.log;
  EXPECT_NE(shot.run.log.find("next"), std::string::npos) << shot.run.log;
  // Green proves the change: the first level's box at this spot is red.
  EXPECT_TRUE(Greenish(shot.picture.At(160, 120)));
  // Both levels use the same blue image, so this pixel can't tell them apart; it shows that the
  // texture still works after the change.
  EXPECT_TRUE(Bluish(shot.picture.At(229, 120))) << "the next level's texture took the freed position";
  EXPECT_EQ(shot.run.log.find("Vulkan validation:"), std::string::npos) << shot.run.log;
}

TEST(VulkanTestLevelRun, TheCratesAndBallsShow) {
  QS_SKIP_WITHOUT_DISPLAY();
  Shot shot = Screenshot({"--frames", "3", "--camera", "0", "2", "12", "-90", "-5"});
  ASSERT_EQ(shot.run.exitCode, 0) << shot.run.standardError;
  ASSERT_EQ(shot.picture.width, 320) << shot.run.log;
  EXPECT_EQ(shot.run.log.find("Vulkan validation:"), std::string::npos) << shot.run.log;
  // No level is named, so the built-in one loads. Pixels are counted over the whole picture, which
  // ties the test to no exact position.
  int orange = 0, blue = 0;
  const test::Picture& p = shot.picture;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      const std::array<int, 3> c = p.At(x, y);
      // For example (200, 100, 50) counts: 100 is below 160 and 50 below 75. A yellow (200, 180,
      // 50) fails on green.
      if (c[0] > 120 && c[1] > 40 && c[1] < c[0] * 0.8 && c[2] < c[1] * 0.75) ++orange;  // the sky tints lit surfaces
      // (60, 90, 150) counts, as 150 is over 108 and 117; a cyan (60, 130, 150) fails, as it would
      // need more than 169.
      if (c[2] > 90 && c[2] > c[0] * 1.8 && c[2] > c[1] * 1.3) ++blue;
    }
  EXPECT_GT(orange, 100) << "the crates";
  EXPECT_GT(blue, 30) << "the balls";
}

}  // namespace
}  // namespace qs
