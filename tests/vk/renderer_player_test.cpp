// The real player with the renderer's set-up on SwiftShader with validation: every tier starts
// with all of its pipelines and no validation message, and a scene shader that doesn't compile
// sends the run to OpenGL (or ends a --vulkan run) with glslang's message and a clean shut-down.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <map>
#include <string>

#include "support/PlayerRunner.h"
#include "support/Png.h"
#include "support/SwiftShader.h"

namespace qs::vk::test {
namespace {


// Runs the player with a fixed set-up, so that env, vulkanOnly and the picture's path are what
// differs from run to run. With vulkanOnly false the player may fall back to OpenGL; with it true
// a failed Vulkan start ends the run, as the second test checks.
qs::test::PlayerRun RunVulkan(const qs::test::TempDir& dir, const std::map<std::string, std::string>& env,
                              bool vulkanOnly, const std::string& png) {
  qs::test::PlayerRunOptions options;
  options.args = {"--size", "320", "240", "--frames", "3", "--screenshot", png};
  // Inserting at the front leaves --size, --frames and --screenshot next to their values.
  if (vulkanOnly) options.args.insert(options.args.begin(), "--vulkan");
  options.env = env;
  // Written after the copy of env, so these three win over a caller's entry of the same name.
  options.env["VK_ICD_FILENAMES"] = qs::test::kSwiftShaderIcd;
  options.env["QS_VK_VALIDATION"] = "1";
  options.env["QS_AUDIO_NULL"] = "1";
  options.unsetEnv = {"QS_LEAN", "QS_SINGLE_TARGET", "QS_MSAA", "QS_VK_LEGACY", "QS_SHADER_DIR"};
  // A switch the caller sets has to come off the unset list, or one name would be both set and
  // unset: with QS_LEAN in env, the other four names stay listed.
  for (const auto& [name, value] : env) std::erase(options.unsetEnv, name);
  options.timeLimitSeconds = 180;
  options.workingDir = dir.path();
  return qs::test::RunPlayer(options);
}

bool Has(const qs::test::PlayerRun& run, const std::string& text) { return run.log.find(text) != std::string::npos; }

TEST(RendererPlayer, EveryTierStartsWithAllItsPipelinesAndNoValidationMessage) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> env;
    const char* tierLine;
  } cases[] = {
      {"full", {}, "Vulkan 1.3 on SwiftShader Device (Subzero)"},
      {"lean", {{"QS_LEAN", "1"}}, "Vulkan 1.3 on SwiftShader Device (Subzero)"},
      {"single target with MSAA",
       {{"QS_SINGLE_TARGET", "1"}, {"QS_MSAA", "4"}},
       "info  Vulkan: 4x MSAA in the scene pass"},
      {"older path", {{"QS_VK_LEGACY", "1"}}, "(the older path)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new folder for each case, so a picture left by an earlier tier can't stand in for one this
    // run failed to save.
    qs::test::TempDir dir;
    const std::string png = (dir / "s.png").string();
    qs::test::PlayerRun run = RunVulkan(dir, c.env, true, png);
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_TRUE(Has(run, c.tierLine)) << run.log;
    EXPECT_TRUE(Has(run, "info  Vulkan validation on")) << "the run is checked by the validation layer";
    // The colon matters: the start-up line "Vulkan validation on" has none after "validation", so
    // it isn't taken for a message here.
    EXPECT_FALSE(Has(run, "Vulkan validation: ")) << run.log;
    EXPECT_FALSE(Has(run, "Vulkan: pipeline ")) << run.log;
    EXPECT_FALSE(Has(run, "compute pipeline ")) << run.log;
    EXPECT_FALSE(Has(run, "drawing with OpenGL instead")) << run.log;
    EXPECT_FALSE(Has(run, "mesh shader pipelines failed")) << "SwiftShader has no mesh shaders, so none were tried";
    qs::test::Picture picture;
    // The pixel reads below need a picture, so a failure here ends the whole test, later tiers
    // included.
    ASSERT_TRUE(qs::test::ReadPicture(png, picture)) << run.log;
    EXPECT_EQ(picture.width, 320);
    EXPECT_EQ(picture.height, 240);
    // the frame shows the built-in level under the gradient sky: blue above, its grey floor below
    std::array<int, 3> top = picture.At(160, 4), bottom = picture.At(160, 235);
    // Row 4 is near the top of the 240 and row 235 near the bottom. The sky passes when blue beats
    // red by more than 20; the floor passes when red and green each lie less than 30 from blue, so
    // (120, 125, 130) counts as grey with gaps of 10 and 5.
    EXPECT_GT(top[2], top[0] + 20);
    EXPECT_LT(std::abs(bottom[0] - bottom[2]), 30);
    EXPECT_LT(std::abs(bottom[1] - bottom[2]), 30);
  }
}

TEST(RendererPlayer, ABrokenSceneShaderSendsTheRunToOpenGlWithGlslangsMessage) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  qs::test::WriteText(dir / "shaders" / "vk_tonemap.frag", "#version 450\nvoid main() { oops }\n");
  const std::map<std::string, std::string> env = {{"QS_SHADER_DIR", (dir / "shaders").string()}};

  qs::test::PlayerRun fallback = RunVulkan(dir, env, false, (dir / "gl.png").string());
  EXPECT_EQ(fallback.exitCode, 0) << fallback.standardError << fallback.log;
  // The match runs across a line break, from the renderer's own line into glslang's. The 2 is the
  // line of oops in the shader written above, so a line added before it there has to change this
  // number too.
  EXPECT_TRUE(Has(fallback, "error Vulkan: compiling vk_tonemap.frag:\nERROR: vk_tonemap.frag:2: 'oops'"))
      << fallback.log;
  EXPECT_TRUE(Has(fallback, "warn  Vulkan didn't start on this PC; drawing with OpenGL instead"));
  EXPECT_TRUE(Has(fallback, "on llvmpipe")) << "OpenGL draws the run";
  EXPECT_TRUE(Has(fallback, "Saved screenshot "));
  EXPECT_FALSE(Has(fallback, "Vulkan validation: ")) << "the shut-down after the failed set-up leaves nothing behind";

  // The same broken folder, now with no fallback allowed. The picture gets its own name, so the
  // two runs can't mix theirs up.
  qs::test::PlayerRun vulkanOnly = RunVulkan(dir, env, true, (dir / "vk.png").string());
  EXPECT_EQ(vulkanOnly.exitCode, 1);
  EXPECT_TRUE(Has(vulkanOnly, "error Vulkan: compiling vk_tonemap.frag:"));
  // the dialog's words (a test run logs them in its place) name the shader, not the driver
  EXPECT_TRUE(Has(vulkanOnly, "error The game couldn't set up its Vulkan graphics: its shader vk_tonemap.frag "
                              "didn't compile. Please send the log below to the game's maker, or start the game "
                              "with --opengl.\n"))
      << vulkanOnly.log;
  EXPECT_FALSE(Has(vulkanOnly, "Vulkan 1.1")) << vulkanOnly.log;
  EXPECT_FALSE(Has(vulkanOnly, "drawing with OpenGL instead"));
  EXPECT_FALSE(Has(vulkanOnly, "Vulkan validation: ")) << vulkanOnly.log;
}

}  // namespace
}  // namespace qs::vk::test
