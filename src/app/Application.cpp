// The application object: construction, the start-up failure, the frame-rate cap and the level
// start. Run (start-up and shut-down) is in ApplicationRun.cpp, the frame in ApplicationFrame.cpp,
// the immediate-mode UI in ApplicationUi.cpp.
#include "app/Application.h"

#include "app/Log.h"
#include "scene/TestLevel.h"

#include <GLFW/glfw3.h>
#include <cstdlib>
#include <thread>

namespace qs {

Application::Application()
    : frame_limiter([] { return glfwGetTime(); },
                    [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); },
                    [] { std::this_thread::yield(); }) {}

Application::~Application() = default;

int Application::FailStart(const std::string& message) {
  // The box shows the errors that led here; the message itself follows them in the log.
  if (!test_run) ShowFatalError(message);
  Log("error", "%s", message.c_str());
  window.Destroy();
  return 1;
}

double Application::LimitFrameRate(float fps) { return frame_limiter.Limit(fps); }

bool Application::LoadLevel() {
  if (options.level_path.empty()) return false;
  std::error_code ec;
  (void)std::filesystem::last_write_time(options.level_path, ec);
  if (ec) return false;
  // Level files are read by the level importer, which this build does not have yet.
  Log("warn ", "Could not load %s: this build can't read level files yet", options.level_path.c_str());
  return false;
}

void Application::UseTestLevel() {
  script_system.Stop();
  BuildTestLevel(scene);
  Log("info ", "Playing the built-in test level");
  window.SetTitle(options.game_build ? options.title : "Emberwell - " + scene.name);
}

void Application::StartScene() {
  Trace("StartScene");
  script_system.Stop();
  context.hud_message.clear();
  context.hud_title.clear();
  context.hud_subtitle.clear();
  context.hud_texts.clear();
  context.hud_bars.clear();
  context.hud_message_time = 0.0f;
  context.hud_title_time = 0.0f;
  context.fade_level = 1.0f;
  context.fade_target = 0.0f;
  context.fade_rate = 1.25f;
  context.show_cursor = false;
  context.hud_controls.clear();
  context.game_text_at_start = context.game_text;
  context.time_scale = 1.0f;
  context.level_seed = replay.LevelStarted(options.level_path, context.game_text, context.game_time);
  std::srand(context.level_seed);
  teleporters.Reset(context);
  ragdolls.Clear();
  physics.Build(scene);
  if (using_vulkan) vk_renderer.NewLevel();
  else gl_renderer.NewLevel();
  audio.StartLevel(scene);
  script_system.Start(context);
  plugins.OnLevelLoaded(scene.name);
}

void Application::SaveSettings() {
  // "settings.json" is written with the settings file's own work; nothing to keep yet.
}

void Application::StopVr() {
  if (!vr_started) return;
  xr.EndSession();
  vr_started = false;
}

}  // namespace qs
