// The player's Vulkan frame on SwiftShader with validation: a level without meshes shows its sky
// (the default gradient, a red zenith, a green sky image, the physical atmosphere), a missing sky
// image falls back to the gradient with one warning, and odd sizes and MSAA run clean.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include <glm/vec2.hpp>

#include "support/PlayerRunner.h"
#include "support/Png.h"
#include "support/SwiftShader.h"

namespace qs::vk::test {
namespace {


// A level with no nodes: only the scene's keys, the camera level and looking along Blender's +Y.
void WriteSkyLevel(const std::filesystem::path& path, const std::string& keys) {
  // The keys are spliced in straight after the last camera entry, so a non-empty string must begin
  // with its own comma, while an empty one still leaves valid JSON.
  qs::test::WriteText(path, R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[],"extras":{)"
                                R"("qs_camera_position":[0,0,1],"qs_camera_target":[0,10,1])" +
                                    keys + "}}]}");
}

// Plays one level for three frames and leaves the picture in s.png. Runs in the same directory
// share that name, so a caller must read the picture before it starts the next run.
qs::test::PlayerRun RunSky(const qs::test::TempDir& dir, const std::string& level, const std::string& width,
                           const std::string& height, const std::map<std::string, std::string>& env = {}) {
  qs::test::PlayerRunOptions options;
  options.args = {"--vulkan", "--size", width, height, "--frames", "3", "--screenshot",
                  (dir / "s.png").string(), (dir / level).string()};
  options.env = env;
  // Set after the caller's map is copied, so these three entries win over it. The Vulkan loader
  // takes its driver from VK_ICD_FILENAMES, which keeps the pictures independent of the machine's
  // GPU.
  options.env["VK_ICD_FILENAMES"] = qs::test::kSwiftShaderIcd;
  options.env["QS_VK_VALIDATION"] = "1";
  options.env["QS_AUDIO_NULL"] = "1";
  options.unsetEnv = {"QS_LEAN", "QS_SINGLE_TARGET", "QS_MSAA", "QS_VK_LEGACY", "QS_SHADER_DIR"};
  // The list above keeps settings in the developer's shell from changing the frame. A name that
  // the case sets itself is taken off it, or QS_MSAA=4 would be both set and unset for the same
  // run.
  for (const auto& [name, value] : env) std::erase(options.unsetEnv, name);
  options.timeLimitSeconds = 180;
  options.workingDir = dir.path();
  return qs::test::RunPlayer(options);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after the last match began, so overlapping matches count too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The OpenGL line matters as much as the exit code: after a fallback the player could still exit
// with 0 and save a plausible picture that the Vulkan frame never drew.
void ExpectClean(const qs::test::PlayerRun& run) {
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_EQ(Count(run.log, "Vulkan validation: "), 0u) << run.log;
  EXPECT_EQ(Count(run.log, "drawing with OpenGL instead"), 0u) << run.log;
}

TEST(FrameSky, ALevelWithoutMeshesShowsItsSky) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  // a solid green sky image
  std::vector<unsigned char> green(16 * 8 * 3);
  for (size_t i = 0; i < green.size(); i += 3) green[i] = 0, green[i + 1] = 255, green[i + 2] = 0;
  // stbi_write_png returns 0 on failure; the last argument is the row stride, 16 texels of 3
  // bytes.
  ASSERT_NE(stbi_write_png((dir / "green.png").string().c_str(), 16, 8, 3, green.data(), 16 * 3), 0);

  WriteSkyLevel(dir / "default.gltf", "");
  WriteSkyLevel(dir / "red.gltf", R"(,"qs_sky_zenith":[1,0,0])");
  WriteSkyLevel(dir / "green.gltf", R"(,"qs_sky_texture":"green.png")");
  WriteSkyLevel(dir / "physical.gltf", R"(,"qs_sky_physical":1)");
  WriteSkyLevel(dir / "missing.gltf", R"(,"qs_sky_texture":"missing.hdr")");

  std::map<std::string, qs::test::Picture> shots;
  for (const char* name : {"default", "red", "green", "physical", "missing"}) {
    SCOPED_TRACE(name);
    qs::test::PlayerRun run = RunSky(dir, std::string(name) + ".gltf", "320", "240");
    ExpectClean(run);
    // Fatal, because the comparisons after the loop use all five pictures. It also has to happen
    // inside the loop, as the next run writes to the same s.png.
    ASSERT_TRUE(qs::test::ReadPicture((dir / "s.png").string(), shots[name])) << run.log;
    if (std::string(name) == "missing") {
      const std::string warning = "warn  Could not load sky texture " + (dir / "missing.hdr").string() +
                                  " - using procedural sky";
      // Exactly one: the run draws three frames, so a load retried on each of them would show up
      // here as more warnings.
      EXPECT_EQ(Count(run.log, warning), 1u) << run.log;
    }
  }
  const std::array<int, 3> top = shots["default"].At(160, 4), bottom = shots["default"].At(160, 235);
  EXPECT_GT(top[2], top[0] + 30) << "blue above";
  EXPECT_GT(bottom[0], bottom[2]) << "the default ground (0.3, 0.27, 0.24) below";
  // Only the zenith differs between these two levels, so the ground may move by no more than 2 of
  // 255.
  EXPECT_NEAR(bottom[0], shots["red"].At(160, 235)[0], 2) << "the zenith leaves the ground alone";

  const std::array<int, 3> red = shots["red"].At(160, 4);
  EXPECT_GT(red[0], red[2] + 30) << "a red zenith turns the top red";

  // The lowest point lies where the gradient would show ground, so green there proves that the
  // image covers the whole sphere and not just the upper half.
  for (glm::ivec2 at : {glm::ivec2(160, 4), glm::ivec2(160, 120), glm::ivec2(10, 235)}) {
    const std::array<int, 3> g = shots["green"].At(at.x, at.y);
    EXPECT_GT(g[1], 150) << at.y;
    EXPECT_LT(g[0], 10) << at.y;
    EXPECT_LT(g[2], 10) << at.y;
  }

  int differing = 0;
  for (int y = 0; y < 240; y += 20)
    if (std::abs(shots["physical"].At(160, y)[2] - top[2]) > 8 || std::abs(shots["physical"].At(160, y)[0] - shots["default"].At(160, y)[0]) > 8)
      ++differing;
  // Twelve rows are sampled, 0 to 220 in steps of 20, and at least four have to differ.
  EXPECT_GT(differing, 3) << "the physical sky differs from the gradient";

  // No tolerance here, unlike the checks above: the fallback has to draw the very same gradient as
  // a level that names no image.
  for (int y : {4, 120, 235})
    for (int ch = 0; ch < 3; ++ch)
      EXPECT_EQ(shots["missing"].At(160, y)[ch], shots["default"].At(160, y)[ch]) << "the gradient shows, row " << y;
}

TEST(FrameSky, OddSizesAndMsaaRunClean) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  WriteSkyLevel(dir / "sky.gltf", "");
  struct Case {
    const char* width;
    const char* height;
    std::map<std::string, std::string> env;
    const char* line;
  };
  // 15 x 15 leaves the frame with an empty bloom chain, and 317 x 203 has odd sides that don't
  // halve evenly. The last case turns on the two settings that RunSky otherwise unsets, and
  // expects the line about memory once.
  const Case cases[] = {
      {"15", "15", {}, nullptr},  // no bloom level
      {"317", "203", {}, nullptr},
      {"320", "240",
       {{"QS_SINGLE_TARGET", "1"}, {"QS_MSAA", "4"}},
       "info  Vulkan: MSAA's samples in ordinary memory (this GPU has no lazily allocated memory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    qs::test::PlayerRun run = RunSky(dir, "sky.gltf", c.width, c.height, c.env);
    ExpectClean(run);
    if (c.line) EXPECT_EQ(Count(run.log, c.line), 1u) << run.log;
    qs::test::Picture shot;
    ASSERT_TRUE(qs::test::ReadPicture((dir / "s.png").string(), shot));
    EXPECT_EQ(shot.width, std::stoi(c.width));
    // Compares the first and last rows of the middle column with each other, which works at any
    // size and also catches a picture saved upside down.
    EXPECT_GT(shot.At(shot.width / 2, 0)[2], shot.At(shot.width / 2, shot.height - 1)[2]) << "sky above ground";
  }
}

}  // namespace
}  // namespace qs::vk::test
