// A run of the real player in the test headset on OpenGL: the `vr` table reads the head as the body
// places it in the game while it moves, and a script's haptic pulse reaches the runtime.
#include <gtest/gtest.h>

#include "support/PlayerRunner.h"
#include "xr/XrTestRuntime.h"

namespace qs {
namespace {

using nlohmann::json;

// Prints the head each time it moves; pulses the left hand once.
const char* kWatch = R"(
local last
local vrFrames = 0
function on_update()
  local p = vr.head().position
  local text = string.format("%.2f %.2f %.2f", p.x, p.y, p.z)
  if vr.active() and text ~= last then
    last = text
    local f = vr.head().forward
    print("head", text, string.format("%g %g %g", f.x, f.y, f.z))
  end
  -- Pulses are felt only with input focus: one, well after the session began.
  if vr.active() then
    vrFrames = vrFrames + 1
    if vrFrames == 30 then vr.haptic("left", 0.7, 0.25) end
  end
end
print("desktop", vr.active())
after(4, quit)
)";

TEST(XrScriptTableRun, TheVrTableFollowsTheHeadsetAndPulsesItsHands) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  test::DisplayHold display;
  test::TempDir dir;
  test::XrTestRuntime runtime;
  runtime.Script({{"eye", {64, 64}},
                  {"head", {0.25, 1.5, -0.75}},
                  {"timeline", {{{"frame", 20}, {"head", {0.25, 1.0, -0.75}}}}}});
  test::WriteText(dir / "watch.lua", kWatch);
  test::PlayerRunOptions run;
  run.args = {"--opengl", "--vr", "--size", "160", "120", "--script", (dir / "watch.lua").string(), "--timeout", "60"};
  run.env["XR_RUNTIME_JSON"] = QS_TEST_XR_MANIFEST;
  run.env["QS_TEST_XR"] = runtime.ScriptPath();
  run.env["QS_AUDIO_NULL"] = "1";
  run.unsetEnv = {"QS_SPACEWARP", "QS_XR_PERF", "QS_LEAN"};
  run.timeLimitSeconds = 120;
  const test::PlayerRun result = test::RunPlayer(run);
  EXPECT_EQ(result.exitCode, 0) << result.log;
  // The script's start runs before the first VR frame; then the head in the game, in the script
  // frame: over the player's start, at the calibrated 1.65 m eye height, and half a metre lower once
  // the runtime's head drops at frame 20.
  const size_t desk = result.log.find("lua: desktop  false");
  const size_t high = result.log.find("lua: head  0.00 -10.00 1.65  0 1 0");
  const size_t low = result.log.find("lua: head  0.00 -10.00 1.15  0 1 0");
  ASSERT_NE(desk, std::string::npos) << result.log;
  ASSERT_NE(high, std::string::npos) << result.log;
  ASSERT_NE(low, std::string::npos) << "the head moved at frame 20: " << result.log;
  EXPECT_LT(desk, high);
  EXPECT_LT(high, low);
  const auto pulses = runtime.Records("xrApplyHapticFeedback");
  ASSERT_EQ(pulses.size(), 1u);
  EXPECT_EQ(pulses[0]["hand"], "left");
  EXPECT_EQ(pulses[0]["duration_ns"], 250000000);
  EXPECT_NEAR(pulses[0]["amplitude"].get<double>(), 0.7, 1e-6);
}

}  // namespace
}  // namespace qs
