// Runs of the real player with VR asked for: without a runtime, through the test runtime on Vulkan
// (SwiftShader) and OpenGL (llvmpipe), and with the runtime failing the Vulkan device.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "support/PlayerRunner.h"
#include "support/PlayerSettings.h"
#include "support/SwiftShader.h"
#include "xr/XrTestRuntime.h"

namespace qs {
namespace {

using nlohmann::json;
using test::XrTestRuntime;

// Starts the player with a command line and environment of the test's choosing and judges the run
// from outside: by its exit code, log, standard error, saved settings and the calls the test
// runtime recorded. Run prepares the VR cases, which differ in renderer, runtime script and the
// way they end. The case without a runtime builds its own options, because Run would point the
// player at the test runtime.
class XrPlayerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  }

  // A VR run of the player with the runtime's script; a script quits it after `seconds` of play
  // when given, else the run ends on its timeout (so the settings are saved). The timeout counts
  // the start-up too, so it is long, and the headset's frames are paced meanwhile.
  test::PlayerRun Run(const std::string& renderer, const json& script, float seconds) {
    runtime.Script(script);
    test::PlayerRunOptions run;
    run.args = {renderer, "--vr", "--size", "320", "240"};
    if (seconds > 0.0f) {
      // With 3.0 seconds the file reads after(3.000000, function() print('still playing') quit()
      // end). The printed words let a test prove that the game was still running at that moment.
      test::WriteText(dir / "quit.lua", "after(" + std::to_string(seconds) +
                                            ", function() print('still playing') quit() end)\n");
      // The script should end the run; the 120-second timeout only catches one that never gets
      // that far.
      run.args.insert(run.args.end(), {"--script", (dir / "quit.lua").string(), "--timeout", "120"});
    } else {
      run.args.insert(run.args.end(), {"--timeout", "20"});
      run.userDir = dir / "user";
      test::WritePlainSettings(run);  // saved settings of the low row, whose anti-aliasing is TAA too
    }
    // The OpenXR loader reads this variable to find its runtime, so a headset runtime installed on
    // the machine isn't used.
    run.env["XR_RUNTIME_JSON"] = test::XrTestManifest();
    run.env["QS_TEST_XR"] = runtime.ScriptPath();
    run.env["VK_ICD_FILENAMES"] = qs::test::kSwiftShaderIcd;
    run.env["QS_VK_VALIDATION"] = "1";
    // Values left in the caller's shell would change the SpaceWarp, performance and lean shading
    // lines the tests look for.
    run.unsetEnv = {"QS_SPACEWARP", "QS_XR_PERF", "QS_LEAN"};
    // Longer than the longest timeout given to the player (120), so the player can end by itself
    // before the runner's limit.
    run.timeLimitSeconds = 150;
    return test::RunPlayer(run);
  }

  static int Count(const std::string& log, const std::string& text) {
    int n = 0;
    // The search goes on one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa". No hit gives 0.
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  test::DisplayHold display;
  test::TempDir dir;
  XrTestRuntime runtime;
};

TEST_F(XrPlayerRun, WithoutARuntimeTheGameStartsOnTheDesktop) {
  test::PlayerRunOptions run;
  run.args = {"--vulkan", "--vr", "--size", "320", "240", "--timeout", "3"};
  // The temporary folder holds no such file, so the loader is sent to a runtime that can't be
  // loaded.
  run.env["XR_RUNTIME_JSON"] = (dir / "missing.json").string();
  run.env["VK_ICD_FILENAMES"] = qs::test::kSwiftShaderIcd;
  const test::PlayerRun result = test::RunPlayer(run);
  EXPECT_EQ(result.exitCode, 0) << result.log;
  EXPECT_EQ(Count(result.log, "VR: no OpenXR runtime installed (Meta Quest Link, SteamVR...); playing on the desktop"),
            1);
  EXPECT_NE(result.log.find("Vulkan 1.3 on SwiftShader"), std::string::npos) << "a normal start";
  EXPECT_EQ(result.log.find("VR: off"), std::string::npos) << "VR never started, so it never stops";
}

TEST_F(XrPlayerRun, VulkanPlaysInTheHeadsetAndKeepsTheDesktopSettings) {
  // Zero seconds picks the branch that ends on the timeout and sets a user folder, which the
  // settings check at the end needs.
  const test::PlayerRun result = Run("--vulkan", {{"eye", {128, 128}}, {"fps", 4}}, 0.0f);
  EXPECT_EQ(result.exitCode, 0) << result.log;
  // Each line may stand anywhere in the log: the loop checks that it is there, not the order.
  for (const char* line : {"VR: Test Headset on Emberwell test runtime wants Vulkan 1.1 to 1.3",
                           "VR: SpaceWarp available (motion vectors and depth 64 x 64 per eye)",
                           "VR: 128 x 128 per eye (Vulkan, sRGB; the runtime recommends 128 x 128, scale 1.00)",
                           "(room-scale play space)", "VR: CPU and GPU at their sustained high levels (CPU, GPU)",
                           "VR: drawn with TAA (the desktop's TAA kept for later), without reflections",
                           "VR: the sound stays on the PC's output (no headset audio device found)",
                           "VR: the headset is showing the game",
                           "VR: lean shading (light graphics; --vr-graphics full for all of it)"})
    EXPECT_NE(result.log.find(line), std::string::npos) << line;

  std::vector<std::string> profiles;
  // The vectors are compared element by element, so the order in which the profiles are suggested
  // is checked too.
  for (const json& r : runtime.Records("xrSuggestInteractionProfileBindings")) profiles.push_back(r["profile"]);
  EXPECT_EQ(profiles, (std::vector<std::string>{"/interaction_profiles/oculus/touch_controller",
                                                "/interaction_profiles/valve/index_controller",
                                                "/interaction_profiles/khr/simple_controller"}));
  EXPECT_FALSE(runtime.Records("xrEndFrame").empty()) << "frames were ended";
  EXPECT_NE(result.standardError.find("Core Validation output type: text"), std::string::npos)
      << "the player's instance went through the validation layer, whose findings fail the test";

  // With exceptions turned off, a missing or broken file gives a discarded value, so the next line
  // fails with its message instead of the parser throwing.
  const json settings = json::parse(test::ReadText(result.userDir / "Emberwell" / "settings.json"), nullptr, false);
  ASSERT_TRUE(settings.is_object()) << "settings.json was written";
  EXPECT_EQ(settings["graphics"]["aa"], "taa") << "the desktop's anti-aliasing, not VR's";
}

TEST_F(XrPlayerRun, OpenGlPlaysInTheHeadsetUntilTheRuntimeExits) {
  // The runtime exits at frame 30 while the script quits only after 3 seconds of play, which
  // leaves time for the game to go on without VR.
  const test::PlayerRun result =
      Run("--opengl", {{"eye", {96, 80}}, {"timeline", {{{"frame", 30}, {"state", "EXITING"}}}}}, 3.0f);
  EXPECT_EQ(result.exitCode, 0) << result.log;
  EXPECT_NE(result.log.find("VR: 96 x 80 per eye (sRGB; the runtime recommends 96 x 80, scale 1.00)"),
            std::string::npos)
      << result.log;
  const auto chains = runtime.Records("xrCreateSwapchain");
  ASSERT_GE(chains.size(), 2u);
  EXPECT_EQ(chains[0]["array"], 1);
  EXPECT_EQ(chains[1]["array"], 1);
  EXPECT_EQ(chains[1]["width"], 96) << "one swapchain per eye";
  const json extensions = runtime.Records("xrCreateInstance").at(0)["extensions"];
  EXPECT_EQ(std::find(extensions.begin(), extensions.end(), "XR_FB_space_warp"), extensions.end());
  const size_t off = result.log.find("VR: off; playing on the desktop");
  ASSERT_NE(off, std::string::npos);
  // The search starts at the "off" line, so words printed while VR was still on wouldn't count.
  EXPECT_NE(result.log.find("still playing", off), std::string::npos) << "the run plays on after VR is off";
}

TEST_F(XrPlayerRun, AVulkanDeviceTheRuntimeCantMakeFallsBackToTheDesktop) {
  // Half a second of play is enough, since the fall-back happens during the start.
  const test::PlayerRun result = Run("--vulkan", {{"fail", {"xrCreateVulkanDeviceKHR"}}}, 0.5f);
  EXPECT_EQ(result.exitCode, 0) << result.log;
  const size_t failed = result.log.find("VR: xrCreateVulkanDeviceKHR failed (XR_ERROR_RUNTIME_FAILURE)");
  const size_t fallBack = result.log.find("VR: Vulkan didn't start through the VR runtime; playing on the desktop");
  // Both positions must be real before they are compared: npos is the largest size_t, so a missing
  // fall-back line would otherwise count as coming later.
  ASSERT_NE(failed, std::string::npos) << result.log;
  ASSERT_NE(fallBack, std::string::npos);
  EXPECT_LT(failed, fallBack);
  // Searching from the fall-back line proves that Vulkan started after the failure, not before it.
  EXPECT_NE(result.log.find("Vulkan 1.3 on SwiftShader", fallBack), std::string::npos) << "a normal start after";
  EXPECT_NE(result.log.find("still playing"), std::string::npos);
  EXPECT_EQ(result.log.find("VR: the headset is showing the game"), std::string::npos);
}

}  // namespace
}  // namespace qs
