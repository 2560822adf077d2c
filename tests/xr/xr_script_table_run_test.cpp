// A run of the real player in the test headset on OpenGL: the `vr` table reads the head as the body
// places it in the game while it moves, and a script's haptic pulse reaches the runtime.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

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
  run.env["XR_RUNTIME_JSON"] = test::XrTestManifest();
  run.env["QS_TEST_XR"] = runtime.ScriptPath();
  run.env["QS_AUDIO_NULL"] = "1";
  run.unsetEnv = {"QS_SPACEWARP", "QS_XR_PERF", "QS_LEAN"};
  run.timeLimitSeconds = 120;
  const test::PlayerRun result = test::RunPlayer(run);
  EXPECT_EQ(result.exitCode, 0) << result.log;
  // The script's start runs before the first VR frame; then the head in the game, in the script
  // frame: over the player's start, facing ahead, and half a metre lower once the runtime's head
  // drops at frame 20. The body's eye calibration may move it up once, before or after the drop.
  const size_t desk = result.log.find("lua: desktop  false");
  ASSERT_NE(desk, std::string::npos) << result.log;
  std::vector<double> heights;
  for (size_t at = result.log.find("lua: head  "); at != std::string::npos; at = result.log.find("lua: head  ", at + 1)) {
    EXPECT_LT(desk, at);
    const std::string line = result.log.substr(at, result.log.find('\n', at) - at);
    double x = 0, y = 0, z = 0;
    char forward[16] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "lua: head  %lf %lf %lf  %15[^\n]", &x, &y, &z, forward), 4) << line;
    EXPECT_NEAR(x, 0.0, 0.011) << line;
    EXPECT_NEAR(y, -10.0, 0.011) << line;
    EXPECT_STREQ(forward, "0 1 0") << line;
    heights.push_back(z);
  }
  bool dropped = false;
  for (size_t i = 1; i < heights.size(); ++i) dropped = dropped || std::abs(heights[i] - heights[i - 1] + 0.5) < 0.011;
  EXPECT_TRUE(dropped) << "the head moved down 0.5 m at frame 20: " << result.log;
  const auto pulses = runtime.Records("xrApplyHapticFeedback");
  ASSERT_EQ(pulses.size(), 1u);
  EXPECT_EQ(pulses[0]["hand"], "left");
  EXPECT_EQ(pulses[0]["duration_ns"], 250000000);
  EXPECT_NEAR(pulses[0]["amplitude"].get<double>(), 0.7, 1e-6);
}

}  // namespace
}  // namespace qs
