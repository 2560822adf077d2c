// The application's side of "settings.json": which subsystems the file feeds, when a save is
// skipped so that overrides never become stored settings, and the VR graphics swap around a save.
#include "app/Application.h"

#include "app/core/Files.h"
#include "app/Settings.h"
#include "render/GraphicsOverrides.h"

#include <nlohmann/json.hpp>

namespace qs {

void Application::ReadSettings() {
  // Test and screenshot runs leave the window's fullscreen state alone, in the file too.
  Window* fullscreenWindow = (test_run || !options.screenshot_path.empty()) ? nullptr : &window;
  SettingsTargets targets{input, audio, camera, localisation, gl_renderer.Settings(), vr_rig.graphics, vr_rig.smooth_turn,
                          vr_rig.turn_speed, fullscreenWindow};
  ApplySettings(ReadSettingsFile(settings_path), targets, gpu_class, device_name);
}

void Application::SaveSettings() {
  if (settings_path.empty() || SettingsSaveSkipped(options)) return;
  const bool inVr = xr.HasSession() && vr_rig.desktop_graphics.held;
  if (inVr) RestoreDesktopGraphics();
  Window* fullscreenWindow = (test_run || !options.screenshot_path.empty()) ? nullptr : &window;
  SettingsTargets targets{input, audio, camera, localisation, gl_renderer.Settings(), vr_rig.graphics, vr_rig.smooth_turn,
                          vr_rig.turn_speed, fullscreenWindow};
  WriteFileAtomic(settings_path, SettingsToSave(ReadFile(settings_path), targets));
  if (inVr) ApplyVrGraphics();
}

}  // namespace qs
