// The pause menu in the real player, driven by keys alone on a private X server and read off its
// screen: Escape opens "Paused" at the centre, the arrows and Space open the settings panel and
// lower the volume, Escape closes it and "settings.json" holds the new volume while the game runs.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/SwiftShader.h"
#include "support/XScreen.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace qs {
namespace {

namespace fs = std::filesystem;
// The player runs on its own thread while the test presses keys.
class PlayerOnScreen {
 public:
  PlayerOnScreen(test::XScreen& screen, test::PlayerRunOptions options) {
    options.env["DISPLAY"] = screen.DisplayName();
    options.env["QS_AUDIO_NULL"] = "1";
    m_thread = std::thread([this, options] {
      m_run = test::RunPlayer(options);
      m_done = true;
    });
  }
  ~PlayerOnScreen() { Join(); }
  bool Done() const { return m_done; }
  const test::PlayerRun& Join() {
    if (m_thread.joinable()) m_thread.join();
    return m_run;
  }

 private:
  std::thread m_thread;
  std::atomic<bool> m_done{false};
  test::PlayerRun m_run;
};

void Settle(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits for the file to hold a "volume" below 1 (the menu's close writes it); the last read.
nlohmann::json WaitForLowerVolume(const fs::path& path, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  nlohmann::json value;
  while (std::chrono::steady_clock::now() < end) {
    value = nlohmann::json::parse(test::ReadText(path), nullptr, false);
    if (value.is_object() && value.value("volume", 1.0) < 1.0) return value;
    Settle(100);
  }
  return value;
}

// Taps the key and waits until the picture changes (at most `seconds`), then as long again: the
// player has taken the key and let it go, however long its frames are. A second press within the
// frame that sees the release would read as the key held. False when nothing changed.
bool TapUntilItShows(test::XScreen& screen, unsigned long key, double seconds = 20) {
  const test::ScreenGrab before = screen.Grab();
  const auto start = std::chrono::steady_clock::now();
  screen.Tap(key, 90, 0);
  const auto end = start + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (test::DifferenceBox(before, screen.Grab()).Width() > 0) {
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      Settle(std::max(200, static_cast<int>(took.count())));
      return true;
    }
    Settle(50);
  }
  return false;
}

// The screen once two grabs a moment apart agree (at most `seconds`): a window that fits its
// contents takes a frame or two to find its place.
test::ScreenGrab GrabWhenStill(test::XScreen& screen, double seconds = 20) {
  test::ScreenGrab last;
  return screen.GrabUntil(seconds, 150, [&](const test::ScreenGrab& now) {
    const bool still = last.width != 0 && test::DifferenceBox(last, now).Width() == 0;
    last = now;
    return still;
  });
}

std::string Describe(const test::Box& box) {
  return std::to_string(box.x0) + "," + std::to_string(box.y0) + " .. " + std::to_string(box.x1) + "," +
         std::to_string(box.y1);
}

TEST(MenuRun, KeysOpenTheMenuOpenTheSettingsLowerTheVolumeAndTheCloseSavesIt) {
  constexpr int W = 512, H = 384;
  test::XScreen screen(W, H);
  ASSERT_TRUE(screen.Ready()) << "Xvfb or libXtst is missing";
  test::TempDir user;
  // A level where nothing moves, so the only change between the pictures is the menu: the built-in
  // level's balls roll.
  test::LevelBuilder level;
  level.AddNode({.name = "Floor", .mesh = level.AddMesh({test::CubePrimitive()}), .translation = {0, -1, 0},
                 .scale = {20, 0.2f, 20}});
  level.SetSceneExtras(R"({"qs_player": "none"})");
  ASSERT_TRUE(level.Write(user / "still.glb"));
  test::PlayerRunOptions options;
  options.args = {"--opengl", "--size", std::to_string(W), std::to_string(H), "--timeout", "150",
                  (user / "still.glb").string()};
  options.userDir = user.path();
  options.timeLimitSeconds = 180;
  PlayerOnScreen player(screen, options);
  ASSERT_TRUE(screen.WaitForWindow(60));
  screen.WaitUntilLit(90, 60.0f, H / 2, H / 2 + 40);
  Settle(1500);
  screen.WaitUntilSteady(60, H / 2, H / 2 + 40);  // the level has faded in

  ASSERT_TRUE(TapUntilItShows(screen, XK_F1)) << "the stats window goes, so only the menu changes the picture";
  const test::ScreenGrab game = GrabWhenStill(screen);
  test::KeepGrab(game, "game.png");
  ASSERT_TRUE(TapUntilItShows(screen, XK_Escape));
  const test::ScreenGrab paused = GrabWhenStill(screen);
  test::KeepGrab(paused, "paused.png");
  const test::Box menu = test::DifferenceBox(game, paused);
  EXPECT_NEAR(menu.Width(), 280, 6) << Describe(menu);
  EXPECT_NEAR((menu.x0 + menu.x1) / 2.0, W / 2.0, 4) << Describe(menu);
  EXPECT_NEAR((menu.y0 + menu.y1) / 2.0, H / 2.0, 4) << Describe(menu);

  // Each key moves the highlight or opens something, so each shows.
  for (unsigned long key : {XK_Up, XK_Down, XK_Down, XK_space}) ASSERT_TRUE(TapUntilItShows(screen, key)) << key;
  const test::ScreenGrab settings = GrabWhenStill(screen);
  test::KeepGrab(settings, "settings.png");
  const test::Box wide = test::DifferenceBox(game, settings);
  EXPECT_NEAR(wide.Width(), 460, 6) << Describe(wide);
  EXPECT_NEAR((wide.x0 + wide.x1) / 2.0, W / 2.0, 4) << Describe(wide);

  for (unsigned long key : {XK_Down, XK_space, XK_Left, XK_Left, XK_Left, XK_space})
    ASSERT_TRUE(TapUntilItShows(screen, key)) << key;
  test::KeepGrab(screen.Grab(), "volume.png");
  const fs::path settingsFile = user / "Emberwell" / "settings.json";
  const nlohmann::json before = nlohmann::json::parse(test::ReadText(settingsFile), nullptr, false);
  if (before.is_object()) EXPECT_EQ(before.value("volume", 1.0), 1.0) << "nothing is saved while the menu is open";
  screen.Tap(XK_Escape);
  const nlohmann::json saved = WaitForLowerVolume(settingsFile, 20);
  EXPECT_FALSE(player.Done()) << "the game runs on after the close";
  ASSERT_TRUE(saved.is_object()) << test::ReadText(settingsFile);
  EXPECT_LT(saved["volume"].get<double>(), 0.999);
  EXPECT_GT(saved["volume"].get<double>(), 0.5);

  screen.CloseWindow();
  const test::PlayerRun& run = player.Join();
  EXPECT_EQ(run.exitCode, 0) << run.standardError << run.log;
  if (std::getenv("QS_UI_SHOTS")) test::WriteText(fs::path(std::getenv("QS_UI_SHOTS")) / "menu_log.txt", run.log);
  EXPECT_FALSE(run.timedOut);
}

TEST(MenuRun, EscapeOpensTheMenuOnVulkan) {
  constexpr int W = 400, H = 300;
  test::XScreen screen(W, H);
  ASSERT_TRUE(screen.Ready()) << "Xvfb or libXtst is missing";
  test::TempDir user;
  // A level where nothing moves, so the only change between the two pictures is the menu: the
  // Vulkan frame draws the level's objects, and the built-in level's balls roll.
  test::LevelBuilder level;
  level.AddNode({.name = "Floor", .mesh = level.AddMesh({test::CubePrimitive()}), .translation = {0, -1, 0},
                 .scale = {20, 0.2f, 20}});
  level.SetSceneExtras(R"({"qs_player": "none"})");
  ASSERT_TRUE(level.Write(user / "still.glb"));
  test::PlayerRunOptions options;
  options.args = {"--vulkan", "--size", std::to_string(W), std::to_string(H), "--timeout", "150",
                  (user / "still.glb").string()};
  options.env["VK_ICD_FILENAMES"] = qs::test::kSwiftShaderIcd;
  options.env["QS_VK_VALIDATION"] = "1";
  options.userDir = user.path();
  options.timeLimitSeconds = 180;
  PlayerOnScreen player(screen, options);
  ASSERT_TRUE(screen.WaitForWindow(60));
  screen.WaitUntilLit(120, 60.0f, H / 2, H / 2 + 40);
  Settle(2000);
  screen.WaitUntilSteady(60, H / 2, H / 2 + 40);  // the level has faded in
  screen.Tap(XK_F1, 90, 1200);
  const test::ScreenGrab game = screen.Grab();
  screen.Tap(XK_Escape, 120, 1500);
  // The lit level's picture shifts a little everywhere from one frame to the next on Vulkan, so the
  // menu is found as the dark panel over the light scene rather than as the difference.
  const auto darkPanel = [&](const test::ScreenGrab& paused) {
    test::Box box{W, H, 0, 0};
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const auto p = paused.At(x, y);
        if (p[0] + p[1] + p[2] < 150 && game.At(x, y)[0] + game.At(x, y)[1] + game.At(x, y)[2] >= 150)
          box = {std::min(box.x0, x), std::min(box.y0, y), std::max(box.x1, x + 1), std::max(box.y1, y + 1)};
      }
    return box;
  };
  // a loaded machine may take seconds to present the paused frame
  test::ScreenGrab paused = screen.Grab();
  for (int tries = 0; tries < 40 && darkPanel(paused).Width() <= 0; ++tries) {
    Settle(500);
    paused = screen.Grab();
  }
  Settle(500);
  paused = screen.Grab();
  test::KeepGrab(paused, "vk_paused.png");
  const test::Box menu = darkPanel(paused);
  EXPECT_NEAR(menu.Width(), 280, 6) << Describe(menu);
  EXPECT_NEAR((menu.x0 + menu.x1) / 2.0, W / 2.0, 4) << Describe(menu);

  screen.CloseWindow();
  const test::PlayerRun& run = player.Join();
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_EQ(run.log.find("Vulkan validation: "), std::string::npos) << run.log;
}

}  // namespace
}  // namespace qs
