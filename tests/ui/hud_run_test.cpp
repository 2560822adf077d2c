// The HUD and the overlays in the real player on OpenGL, read off a private X server's screen: the
// fade in from black, a top-level script error's red line, the crosshair dot, the script's message,
// title, keyed text and bar where the layout puts them, the stats window (F1) and the profiler (F2).
#include "support/PlayerRunner.h"
#include "support/XScreen.h"

#include <gtest/gtest.h>
#include <X11/keysym.h>
#include <glm/vec2.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace qs {
namespace {

namespace fs = std::filesystem;
using Rgb = std::array<int, 3>;

void Settle(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The bottom-right corner of a window that opened between two grabs: the last column and row mostly
// covered by changed pixels over the bottom-right quarter, so a lamp or a ball changing the scene
// elsewhere in the meantime doesn't move it.
glm::ivec2 OpenedCorner(const test::ScreenGrab& before, const test::ScreenGrab& after) {
  auto changed = [&](int x, int y) { return test::PixelDiffers(before, after, x, y); };
  const int w = before.width, h = before.height;
  glm::ivec2 corner(0, 0);
  for (int x = w / 2; x < w; ++x) {
    int n = 0;
    for (int y = h / 2; y < h; ++y) n += changed(x, y);
    if (2 * n > h / 2 - 20) corner.x = x + 1;
  }
  for (int y = h / 2; y < h; ++y) {
    int n = 0;
    for (int x = w / 2; x < w; ++x) n += changed(x, y);
    if (2 * n > w / 2 - 20) corner.y = y + 1;
  }
  return corner;
}

// Pixels in the box that pass the test.
int Count(const test::ScreenGrab& grab, int x0, int y0, int x1, int y1, const std::function<bool(Rgb)>& test) {
  int count = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      if (test(grab.At(x, y))) ++count;
  return count;
}

TEST(HudRun, TheHudTheErrorLineAndTheOverlaysStandWhereTheLayoutPutsThem) {
  constexpr int W = 512, H = 384;
  test::XScreen screen(W, H);
  ASSERT_TRUE(screen.Ready()) << "Xvfb or libXtst is missing";
  test::TempDir user;
  test::WriteText(user / "broken.lua", "error('broken at the top')\n");
  test::WriteText(user / "hud.lua", R"(
function on_start()
  ui.message("Hello there", 100)
  ui.title("Chapter", "The start", 100)
  ui.set("score", "Score 10")
  ui.bar("Health", 0.5, 0.1, 0.9, 0.1)
  after(90, quit)
end
)");
  test::PlayerRunOptions options;
  options.args = {"--opengl", "--size", std::to_string(W), std::to_string(H), "--timeout", "150",
                  "--script", (user / "broken.lua").string(), "--script", (user / "hud.lua").string()};
  options.env["DISPLAY"] = screen.DisplayName();
  options.env["QS_AUDIO_NULL"] = "1";
  options.userDir = user.path();
  options.timeLimitSeconds = 180;
  test::PlayerRun run;
  std::atomic<bool> done{false};
  std::thread player([&] {
    run = test::RunPlayer(options);
    done = true;
  });
  ASSERT_TRUE(screen.WaitForWindow(60));

  // The fade: frames on the way from black to the level, until the level shows.
  const std::vector<float> brightness = screen.WaitUntilLit(90, 60.0f, H / 2, H / 2 + 40);
  Settle(2000);
  screen.WaitUntilSteady(60, H / 2, H / 2 + 40);  // the fade has ended
  const test::ScreenGrab hud = screen.Grab();
  test::KeepGrab(hud, "hud.png");
  const float lit = hud.MeanBrightness(0, H / 2, W, H / 2 + 40);
  ASSERT_GT(lit, 60.0f) << "the level is seen";
  const bool fading = std::any_of(brightness.begin(), brightness.end(),
                                  [&](float b) { return b > 0.05f * lit && b < 0.6f * lit; });
  EXPECT_TRUE(fading) << "some frame lies between black and the level";

  auto white = [](Rgb c) { return c[0] > 235 && c[1] > 235 && c[2] > 235; };
  auto red = [](Rgb c) { return c[0] > 200 && c[1] < 130 && c[2] < 130; };
  auto titleColour = [](Rgb c) { return c[0] > 240 && c[1] > 215 && c[1] < 250 && c[2] > 175 && c[2] < 220; };
  auto green = [](Rgb c) { return c[1] > 170 && c[0] < 90 && c[2] < 90; };
  EXPECT_GT(Count(hud, 12, H - 20, 260, H - 2, red), 20) << "the error line at the bottom left";
  const Rgb dot = hud.At(W / 2, H / 2), beside = hud.At(W / 2 + 8, H / 2);
  EXPECT_GT(dot[0] + dot[1] + dot[2], beside[0] + beside[1] + beside[2] + 90) << "the crosshair dot";
  const int messageTop = static_cast<int>(0.22f * H);
  EXPECT_GT(Count(hud, W / 2 - 100, messageTop, W / 2 + 100, messageTop + 32, white), 20) << "the message";
  const int titleTop = static_cast<int>(0.3f * H);
  EXPECT_GT(Count(hud, W / 2 - 150, titleTop, W / 2 + 150, titleTop + 60, titleColour), 40) << "the title";
  EXPECT_GT(Count(hud, W - 140, 12, W - 16, 32, white), 10) << "the keyed text at the top right";
  EXPECT_GT(Count(hud, 26, H - 32, 150, H - 22, green), 300) << "half a bar at the bottom left";
  EXPECT_EQ(Count(hud, 160, H - 32, 280, H - 22, green), 0);

  // F1 hides the stats window at the top left; F2 shows the profiler at the bottom right.
  screen.Tap(XK_F1, 90, 600);
  const test::ScreenGrab noStats = screen.GrabUntil(30, 250, [&](const test::ScreenGrab& g) {
    const test::Box box = test::DifferenceBox(hud, g);
    return box.Width() > 0 && box.x0 < 40 && box.y0 < 40;
  });
  const test::Box stats = test::DifferenceBox(hud, noStats);
  EXPECT_NEAR(stats.x0, 10, 3);
  EXPECT_NEAR(stats.y0, 10, 3);
  screen.Tap(XK_F2, 90, 1200);
  // A window that fits its contents finds its place a frame or two after it opens, which a busy
  // machine stretches: read the corner once it holds still.
  glm::ivec2 corner(0, 0);
  const test::ScreenGrab profiler = screen.GrabUntil(30, 250, [&](const test::ScreenGrab& g) {
    const glm::ivec2 now = OpenedCorner(noStats, g);
    const bool still = now == corner && now != glm::ivec2(0, 0);
    corner = now;
    return still;
  });
  test::KeepGrab(profiler, "profiler.png");
  EXPECT_NEAR(corner.x, W - 10, 3);
  EXPECT_NEAR(corner.y, H - 10, 3);

  screen.CloseWindow();
  player.join();
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_NE(run.log.find("broken at the top"), std::string::npos) << run.log;
}

}  // namespace
}  // namespace qs
