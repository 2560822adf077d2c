// A person dragging the player's window about on Vulkan: 1 x 1, a thin strip, then a hundred random
// sizes 0.3 s apart (three seeds). The player lives through it, the driver never reads a format out
// of freed memory, and the last frame fills the final size.
#include "support/PlayerRunner.h"
#include "support/ScriptLog.h"
#include "support/SwiftShader.h"
#include "support/XScreen.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>

namespace qs {
namespace {

void Settle(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The mean brightness of a column strip of the window's right edge, below the overlay.
float RightEdge(const test::ScreenGrab& g, int right, int height) {
  return g.MeanBrightness(right - 12, height / 2, right - 2, height - 4);
}

TEST(WindowResize, AHundredRandomResizesLeaveThePlayerDrawingAtTheFinalSize) {
  constexpr int W = 2100, H = 1100, kFinalW = 420, kFinalH = 300;
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    test::XScreen screen(W, H);
    ASSERT_TRUE(screen.Ready()) << "Xvfb or libXtst is missing";
    test::TempDir user;
    test::PlayerRunOptions options;
    options.args = {"--vulkan", "--size", "320", "240", "--timeout", "200"};  // the built-in level
    options.env = {{"DISPLAY", screen.DisplayName()}, {"QS_AUDIO_NULL", "1"}, {"VK_ICD_FILENAMES", test::kSwiftShaderIcd},
                   {"QS_VK_VALIDATION", "1"}};
    options.unsetEnv = {"QS_SINGLE_TARGET", "QS_MSAA", "QS_VK_LEGACY", "QS_SHADER_DIR"};
    options.userDir = user.path();
    options.timeLimitSeconds = 240;
    test::PlayerRun run;
    std::atomic<bool> done{false};
    std::thread player([&] {
      run = test::RunPlayer(options);
      done = true;
    });
    ASSERT_TRUE(screen.WaitForWindow(60));
    Settle(3000);

    std::mt19937 random(seed);
    // sizes this driver draws several frames of in 0.3 s, so most resizes rebuild the swapchain
    std::uniform_int_distribution<int> width(1, 640), height(1, 480);
    for (const auto& [w, h] : {std::pair{1, 1}, std::pair{320, 240}, std::pair{1, 1}, std::pair{2000, 50}}) {
      screen.ResizeWindow(w, h);
      Settle(300);
    }
    for (int i = 0; i < 100 && !done; ++i) {
      screen.ResizeWindow(width(random), height(random));
      Settle(300);
    }
    screen.ResizeWindow(kFinalW, kFinalH);
    // the frames at the final size: the level's sky reaches the window's far corner, and nothing
    // is drawn past it
    const test::ScreenGrab grab =
        screen.GrabUntil(90, 250, [&](const test::ScreenGrab& g) { return RightEdge(g, kFinalW, kFinalH) > 40.0f; });
    test::KeepGrab(grab, "resized_" + std::to_string(seed) + ".png");
    EXPECT_FALSE(done) << "the player is still running\n" << run.log << run.standardError;
    EXPECT_GT(RightEdge(grab, kFinalW, kFinalH), 40.0f) << "the level reaches the final width";
    EXPECT_GT(grab.MeanBrightness(kFinalW / 2, kFinalH - 12, kFinalW / 2 + 10, kFinalH - 2), 40.0f)
        << "and the final height";
    EXPECT_LT(RightEdge(grab, kFinalW + 40, kFinalH), 2.0f) << "nothing is drawn past the window";
    EXPECT_LT(grab.MeanBrightness(kFinalW / 2, kFinalH + 10, kFinalW / 2 + 10, kFinalH + 30), 2.0f);
    screen.CloseWindow();
    player.join();
    EXPECT_EQ(run.exitCode, 0) << run.standardError << run.log;
    EXPECT_EQ(test::Occurrences(run.standardError + run.log, "UNSUPPORTED"), 0) << run.standardError;
    EXPECT_EQ(test::Occurrences(run.log, "Vulkan validation: "), 0) << run.log;
  }
}

}  // namespace
}  // namespace qs
