// Runs of the player in the test headset on a single-target Vulkan context (SwiftShader, with
// validation): both eyes graded in one scene pass, without the post chain, look like the eyes the
// tonemapper grades; QS_GRADE_IN_PASS=0 forbids it; each eye in a frame of its own grades too, and
// with MSAA its samples resolve into the eye.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/Png.h"
#include "support/ScriptLog.h"
#include "support/SwiftShader.h"
#include "xr/XrTestRuntime.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Occurrences;

// Each test starts the player as a process of its own through Run, then checks its log and the
// left eye's picture. Eye has to be called before the next Run, since both runs use the same
// picture path.
class VrGradedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    // an orange block ahead, graded by a level that isn't neutral; nothing that needs the post chain
    test::LevelBuilder level;
    const int floor = level.AddMesh({test::CubePrimitive(0.5f)});
    const int orange =
        level.AddMaterial({.name = "Orange", .base_color = {1, 0.5f, 0.2f, 1}, .emissive = {0.6f, 0.25f, 0.05f}});
    const int block = level.AddMesh({test::CubePrimitive(0.5f, orange)});
    // Straight ahead at about eye height, so that the block covers the middle pixel which the
    // tests read.
    level.AddNode({.name = "Block", .mesh = block, .translation = {0, 1.6f, -3}, .scale = {1.2f, 1.2f, 1.2f}});
    level.AddNode({.name = "Floor", .mesh = floor, .translation = {0, -0.5f, 0}, .scale = {40, 1, 40},
                   .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
    level.AddNode({.name = "Start", .translation = {0, 0.1f, 0}, .extras = R"({"qs_player_start": true})"});
    level.SetSceneExtras(R"({"qs_bloom": 0, "qs_exposure": 1.4, "qs_saturation": 0.7, "qs_vignette": 0.6})");
    EXPECT_TRUE(level.Write(dir / "block.glb"));
    WriteSettings();
    // The script reports at frame 40, and the runtime takes its picture at frame 50. Quitting only
    // at 70 leaves room for that picture to be written.
    test::WriteText(dir / "s.lua",
                    "local frames = 0\n"
                    "function on_update()\n"
                    "  frames = frames + 1\n"
                    "  if frames == 40 then\n"
                    "    local s = render_stats()\n"
                    "    print('graded ' .. tostring(s.graded) .. ', exposure pass ' .. tostring(s.gpu['exposure'] ~= nil))\n"
                    "  end\n"
                    "  if frames == 70 then quit() end\n"
                    "end\n");
  }

  // TAA, SSAO and SSR are switched off to keep the post chain out of the frame. With multiview
  // off, each eye is drawn in a frame of its own.
  void WriteSettings(bool multiview = true) {
    fs::create_directories(dir / "user" / "Emberwell Tests");
    test::WriteText(
        dir / "user" / "Emberwell Tests" / "settings.json",
        json{{"graphics", {{"taa", false}, {"ssao", false}, {"ssr", false}, {"multiview", multiview}}}}.dump());
  }
  test::PlayerRun Run(const std::map<std::string, std::string>& env, bool multiview = true) {
    // each run's log and settings afresh
    fs::remove_all(dir / "user");
    WriteSettings(multiview);
    runtime.Script({{"eye", {128, 128}}, {"png", {{"path", runtime.PicturePath()}, {"frame", 50}}}});
    test::PlayerRunOptions run;
    run.args = {"--vulkan", "--vr", "--size", "160", "120", "--script", (dir / "s.lua").string(), "--timeout", "120",
                (dir / "block.glb").string()};
    // The fixed entries below are written after this copy, so they win over a test that passes the
    // same name.
    run.env = env;
    run.userDir = dir / "user";
    run.env["QS_SINGLE_TARGET"] = "1";
    run.env["XR_RUNTIME_JSON"] = test::XrTestManifest();
    run.env["QS_TEST_XR"] = runtime.ScriptPath();
    run.env["VK_ICD_FILENAMES"] = qs::test::kSwiftShaderIcd;
    run.env["QS_VK_VALIDATION"] = "1";
    // Cleared so that the caller's environment can't change the result. The tests pass QS_MSAA and
    // QS_GRADE_IN_PASS through env as well, and rely on those values reaching the player in spite
    // of this list.
    run.unsetEnv = {"QS_SPACEWARP", "QS_XR_PERF", "QS_LEAN", "QS_FAKE_VR", "QS_FAKE_STEREO", "QS_MSAA",
                    "QS_GRADE_IN_PASS"};
    // Longer than the player's own timeout of 120 s, which therefore ends a hanging run first.
    run.timeLimitSeconds = 200;
    test::PlayerRun result = test::RunPlayer(run);
    EXPECT_EQ(result.exitCode, 0) << result.log;
    // The whole log is searched for the word, so any other message containing it would fail the
    // run too.
    EXPECT_EQ(Occurrences(result.log, "Validation"), 0) << result.log;
    return result;
  }
  test::Picture Eye() {
    test::Picture eye;
    EXPECT_TRUE(test::ReadPicture(runtime.PicturePath(), eye)) << "the runtime's picture of the left eye";
    // Removed once it is read, so that a later run which writes no picture fails instead of
    // passing with this one.
    fs::remove(runtime.PicturePath());
    return eye;
  }

  test::DisplayHold display;
  test::TempDir dir;
  test::XrTestRuntime runtime;
};

// The largest difference in a single red, green or blue value over the area both pictures share;
// alpha is left out. Pictures of different sizes are not reported here, so the caller checks their
// widths first.
int MaxDifference(const test::Picture& a, const test::Picture& b) {
  int most = 0;
  for (int y = 0; y < std::min(a.height, b.height); ++y)
    for (int x = 0; x < std::min(a.width, b.width); ++x)
      for (int c = 0; c < 3; ++c) most = std::max(most, std::abs(a.At(x, y)[c] - b.At(x, y)[c]));
  return most;
}

TEST_F(VrGradedRun, TheEyesGradedInTheScenePassMatchTheTonemappersAndTheSwitchForbidsIt) {
  const test::PlayerRun graded = Run({});
  // The line is expected once for the whole run, not once for each frame, and it names both eyes
  // because multiview draws them together.
  EXPECT_EQ(Occurrences(graded.log, "Vulkan: graded in the scene pass (both eyes; "), 1) << graded.log;
  EXPECT_EQ(Occurrences(graded.log, "lua: graded true, exposure pass false"), 1) << graded.log;
  const test::Picture inPass = Eye();

  const test::PlayerRun forbidden = Run({{"QS_GRADE_IN_PASS", "0"}});
  EXPECT_EQ(Occurrences(forbidden.log, "Vulkan: graded in the scene pass ("), 0) << forbidden.log;
  // The script's numbers confirm the log from the other side: with grading forbidden the exposure
  // pass is back, while the run above had none.
  EXPECT_EQ(Occurrences(forbidden.log, "lua: graded false, exposure pass true"), 1) << forbidden.log;
  const test::Picture tonemapped = Eye();

  ASSERT_EQ(inPass.width, 128);
  ASSERT_EQ(tonemapped.width, 128);
  const auto middle = inPass.At(64, 64);
  // Two black pictures would match as well, so the block has to be there first: its red must
  // exceed its blue by more than 40.
  EXPECT_GT(middle[0], middle[2] + 40) << "the orange block ahead";
  // The two ways round differently on their way to 8 bits, so up to 4 steps of 255 are let
  // through.
  EXPECT_LE(MaxDifference(inPass, tonemapped), 4);
}

TEST_F(VrGradedRun, EachEyeInAFrameOfItsOwnWithMsaaResolvesItsGradedSamplesIntoTheEye) {
  // The false turns multiview off, so the log speaks of an eye where the test above has both eyes.
  const test::PlayerRun result = Run({{"QS_MSAA", "4"}}, false);
  EXPECT_EQ(Occurrences(result.log, "Vulkan: 4x MSAA in the scene pass"), 1) << result.log;
  EXPECT_EQ(Occurrences(result.log, "Vulkan: graded in the scene pass (an eye; "), 1) << result.log;
  EXPECT_EQ(Occurrences(result.log, "lua: graded true, exposure pass false"), 1) << result.log;
  const test::Picture eye = Eye();
  ASSERT_EQ(eye.width, 128);
  EXPECT_GT(eye.At(64, 64)[0], eye.At(64, 64)[2] + 40);
}

}  // namespace
}  // namespace qs
