// One frame of the game, in the stages the profiler names: "Input", "Scripts", "Plugins",
// "Cinematics", "World", "Network", "Audio", "Wait for GPU", "Render", "HUD and menus", "Present",
// all inside "Frame". The frame loop owns no subsystem: it decides the order, the gating (pause,
// screenshot mode, test runs) and what passes between them.
#include "app/Application.h"

#include "app/core/Log.h"
#include "app/NetworkStage.h"
#include "app/PlayerStage.h"
#include "app/core/Profiler.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <nlohmann/json.hpp>

namespace qs {
namespace {

// Frame calls the helpers below in a fixed order: time step, input, pause and key switches,
// gameplay, network, audio, drawing. They share the paused flag, the context and dt, and paused
// holds back the gameplay step while network, audio and drawing go on. Scripts leave many of their
// wishes as flags in the context, which a later step of the frame serves and clears. Two returns
// cut a frame short: a time-out, before the UI frame opens, and a level change, after
// ServeLevelChange has ended it.
constexpr int kKeyF1 = 290, kKeyF2 = 291, kKeyF3 = 292, kKeyF5 = 294, kKeyF11 = 300;
constexpr int kKeyEnter = 257, kKeyLeftAlt = 342, kKeyRightAlt = 346;
constexpr int kActionJump = 4, kActionRespawn = 12, kActionPause = 13;

// Times one stage as a profiler zone and reports it to the trace.
class Stage {
 public:
  // The zone member lives exactly as long as the Stage object, so the enclosing braces decide how
  // much code a stage covers. An empty trace function tests false and is skipped, because calling
  // it would throw.
  Stage(const char* name, const std::function<void(const char*)>& trace) : m_zone(name) {
    if (trace) trace(name);
  }

 private:
  profiler::ScopedZone m_zone;
};

}  // namespace

// Waits first and reads the clock afterwards, so time spent pacing is part of dt. Pacing, the
// frame limit and smoothing are all left out while a headset session exists.
float Application::FrameTimeStep() {
  if (using_vulkan && !xr.HasSession()) vk_context.PaceFrame();
  // An active low-latency mode paces to the limit itself.
  const bool pacedByVulkan = using_vulkan && vk_context.LowLatencyActive();
  if (gl_renderer.Settings().fps_limit > 0.0f && !xr.HasSession() && !screenshot_mode && !pacedByVulkan)
    LimitFrameRate(gl_renderer.Settings().fps_limit);
  const double now = glfwGetTime();
  float dt = RawFrameStep(now, last_frame_time, screenshot_mode);
  if (smooth_dt && !xr.HasSession()) dt = dt_smoother.Smooth(dt);
  // Keeps the clock reading itself, so smoothing one step doesn't distort how the next one is
  // measured.
  last_frame_time = now;
  return dt;
}

void Application::Frame() {
  profiler::NewFrame();
  Stage frameZone("Frame", m_trace);
  float dt = FrameTimeStep();
  const double now = glfwGetTime();
  ReadFrameInput(dt);
  ServeProfilerSwitches();
  // Once timed out, not one more frame: a slow one could hold the run far past its end.
  if (ServeTimeOut(now)) return;
  ServeSettingsRequest();
  // The pause step that follows reads ImGui's WantCaptureMouse, so the UI frame starts before it.
  StartUiFrame();
  const bool resumedByClick = ServeSkipAndPause();
  const bool lookActive = UpdateCursorCapture();
  ServeDeveloperKeys(dt);
  ServeRespawnKey();
  ServeFullscreenKey();
  // While paused the call is short-circuited and the frame still goes on to be drawn. A false
  // result means the UI frame has already been ended, so nothing may be drawn after it.
  if (!paused && !UpdateGameplay(dt, lookActive, resumedByClick)) return;  // a new level starts next frame
  ApplyCinematicCamera();
  UpdateNetworkStage(dt);
  UpdateAudioStage(dt);
  RenderAndPresent(dt);
  context.hud.ui_frame_open = false;
}

// dt comes in by reference and is passed to the replay, so the later stages work with whatever
// value is left in it.
void Application::ReadFrameInput(float& dt) {
  Stage stage("Input", m_trace);
  window.PollEvents();
  replay.FrameInput(window, input, dt);
  if (xr.HasSession()) {
    xr.PollEvents();
    if (xr.Lost())
      StopVr(VrSession(), VrFrame());
    else
      ReadVrControllers(VrFrame());
  }
  // Comes last so that the actions are worked out after the window's events, the replay and the
  // controllers have had their turn.
  input.Update(window);
}

void Application::ServeProfilerSwitches() {
  if (!options.game_build && window.KeyPressed(kKeyF2)) profiler_overlay = !profiler_overlay;
  profiler::SetEnabled(profiler_overlay || context.hud.profiler_wanted || context.hud.profiler_overlay_wanted);
}

bool Application::ServeTimeOut(double now) {
  // GLFW's clock normally counts from its initialisation, so loading time counts towards the
  // limit. A timeout of 0 or less means no limit; with 30, a frame at 30.1 s ends the run.
  if (!(options.timeout > 0.0f && now > options.timeout)) return false;
  Log("warn ", "Timed out after %.0f s", options.timeout);
  window.RequestClose();
  return true;
}

void Application::ServeSettingsRequest() {
  if (context.level.settings_changed) {
    context.level.settings_changed = false;
    SaveSettings();
  }
}

void Application::StartUiFrame() {
  if (!ui_started) script_system.FlushSimulatedUiInput();  // only empties the queue
  if (ui_started) {
    // Fonts are rebuilt before the ImGui frame opens, since draw lists filled during a frame refer
    // to the atlas texture.
    if (localisation.fonts_out_of_date) RebuildFontsAndTexture();
    BeginUiFrame();
  }
  // Set with or without a started UI, so it marks a span of the frame and doesn't prove that ImGui
  // has one open.
  context.hud.ui_frame_open = true;
}

// The branches form one chain, so a press does one thing: skip a cinematic first, else toggle
// pause, else resume by a click outside the menu.
bool Application::ServeSkipAndPause() {
  bool resumedByClick = false;
  const bool cinematicSkippable = cinematics.playing >= 0 &&
                                  cinematics.playing < static_cast<int>(cinematics.cinematics.size()) &&
                                  cinematics.cinematics[cinematics.playing].skippable;
  if (cinematicSkippable && !paused && !context.player_switches.cursor_released &&
      (input.Pressed(kActionPause) || input.Pressed(kActionJump) || window.KeyPressed(kKeyEnter))) {
    cinematics.Skip();
  } else if (input.Pressed(kActionPause) && !screenshot_mode) {
    // A level may forbid pausing, but a game that is already paused can still be resumed.
    if (context.level.pause_allowed || paused) {
      paused = !paused;
      audio.SetPaused(paused);
      if (!paused) SaveSettings();
    }
  } else if (paused && !context.player_switches.cursor_released && !screenshot_mode && window.MousePressed(0) &&
             !(ui_started && ImGui::GetIO().WantCaptureMouse)) {
    paused = false;
    audio.SetPaused(false);
    resumedByClick = true;
  }
  return resumedByClick;
}

bool Application::UpdateCursorCapture() {
  const bool captured = !(screenshot_mode || paused || context.player_switches.cursor_released || context.hud.show_cursor || test_run);
  if (captured != window.cursor_captured) window.SetCursorCaptured(captured);
  // A test run leaves the cursor free yet may still turn the view, so looking doesn't depend on
  // capture alone.
  return (window.cursor_captured || test_run) && !context.player_switches.cursor_released && context.player_switches.look_allowed &&
         !physics.IsSeated();
}

void Application::ServeDeveloperKeys(float dt) {
  if (options.game_build) return;
  if (window.KeyPressed(kKeyF1)) stats_overlay = !stats_overlay;
  // WatchLevelFile compares this stamp with the file's, but its countdown can delay the look by up
  // to half a second.
  if (window.KeyPressed(kKeyF5)) level_stamp = 0;  // reload at the next look, changed or not
  if (window.KeyPressed(kKeyF3)) context.hud.show_navmesh = !context.hud.show_navmesh;
  WatchLevelFile(dt);
  // Physics keeps its own body transforms, so the link gets a callback to move a body along with
  // its entity.
  const auto moveBody = [this](Entity e, glm::vec3 position, glm::quat rotation) {
    physics.SetBodyTransform(e, position, rotation);
  };
  if (live_link.Poll(scene, moveBody) > 0) scene.UpdateWorldTransforms();
}

void Application::ServeRespawnKey() {
  if (input.Pressed(kActionRespawn) && !paused && context.player_switches.respawn_key_enabled && !physics.IsSeated())
    ResetPlayer();
}

void Application::ServeFullscreenKey() {
  if (!test_run && !screenshot_mode &&
      (window.KeyPressed(kKeyF11) ||
       (window.KeyPressed(kKeyEnter) && (window.KeyDown(kKeyLeftAlt) || window.KeyDown(kKeyRightAlt))))) {
    window.SetFullscreen(!window.IsFullscreen());
    SaveSettings();
  }
}

// Scripts run before their requests are served, and the world step comes last so that it sees the
// outcome. After a level change the intent belongs to the old scene, hence the early return.
bool Application::UpdateGameplay(float dt, bool lookActive, bool resumedByClick) {
  // With dt 0.016 and a time scale of 0.5, scripts, plugins and cinematics advance by 0.008;
  // UpdateWorld gets both values.
  const float scaledDt = dt * context.time_scale;
  context.game_time += scaledDt;
  const PlayerStage playerStage{player, context, scene, physics, input, camera, options.camera_position_given};
  ApplyPlayerSwitches(playerStage);
  PhysicsWorld::CharacterInput intent = UpdatePlayerIntent(scaledDt, lookActive, playerStage);
  RunScriptStages(scaledDt);
  ServeScriptRequests();
  if (ServeLevelChange()) return false;
  if (context.level.respawn_requested) {
    context.level.respawn_requested = false;
    ResetPlayer();
  }
  Stage stage("World", m_trace);
  UpdateWorld(dt, scaledDt, intent, lookActive, resumedByClick);
  return true;
}

void Application::RunScriptStages(float scaledDt) {
  {
    Stage stage("Scripts", m_trace);
    script_system.Update(scaledDt);
  }
  {
    Stage stage("Plugins", m_trace);
    plugins.Update(scaledDt);
  }
  Stage stage("Cinematics", m_trace);
  // Signals go out after the scripts' own update but before ServeScriptRequests, so what a handler
  // asks for is still served in this frame.
  for (const CinematicSignal& signal : cinematics.Update(scaledDt, scene, context)) {
    if (signal.ended)
      script_system.Broadcast("on_cinematic_end", nlohmann::json::array({signal.cinematic, signal.skipped}));
    else
      script_system.Broadcast("on_cinematic_event", nlohmann::json::array({signal.cinematic, signal.event, signal.skipped}));
  }
}

void Application::ServeScriptRequests() {
  if (context.level.pause_request != 0) {
    if (!screenshot_mode) {
      paused = true;
      // The kind is kept for DrawHudAndMenus, where 2 opens the menu on its settings.
      pause_kind = static_cast<uint8_t>(context.level.pause_request);
      audio.SetPaused(true);
    }
    context.level.pause_request = 0;
  }
  if (context.level.quit_requested) window.RequestClose();
}

void Application::ApplyCinematicCamera() {
  // Applied after gameplay, so a playing cinematic overrides the camera which that step left.
  if (cinematics.playing >= 0) cinematics.ApplyCamera(scene, camera);
  if (replay.Active()) replay.CheckSync(WorldHash());
}

void Application::UpdateNetworkStage(float dt) {
  Stage stage("Network", m_trace);
  NetworkSession session(network);
  UpdateNetwork(dt, {session, scene, physics, script_system, context, player, camera, body_yaw,
                     [this] { ResetPlayer(); },
                     [this](const std::string& requested) { return HostLevelPath(requested); }});
}

void Application::UpdateAudioStage(float dt) {
  Stage stage("Audio", m_trace);
  // Audio is told the time scale separately, because the dt it gets below is unscaled.
  audio.SetTimeScale(context.time_scale);
  audio.Update(scene, camera.position, camera.Forward(), dt, &physics);
}

void Application::RenderAndPresent(float dt) {
  // frame_count goes up at the end of this method, hence the + 1: with 3 frames asked for, the
  // third call sees 2, and 2 + 1 >= 3 holds.
  const bool lastScreenshotFrame = screenshot_mode && frame_count + 1 >= options.frames;
  if (context.capture.capture_scene_requested) {
    if (using_vulkan) vk_renderer.RequestReadBack();
    else gl_renderer.Settings().capture_motion = true;
  }
  const bool vrRunning = xr.Running();
  if (using_vulkan && vrRunning) {
    frame_begun = false;  // the headset's frame is drawn after the HUD
  } else if (using_vulkan && vr_rig.hands.fake_stereo && !xr.HasSession()) {
    SyncVkRendererSettings();
    Stage stage("Render", m_trace);
    TestFakeStereo(dt, VrRender());
  } else if (using_vulkan) {
    SyncVkRendererSettings();
    {
      Stage stage("Wait for GPU", m_trace);
      // BeginFrame may give no frame; rendering and presenting are then skipped, while the HUD
      // code still runs.
      frame_begun = vk_context.BeginFrame(true);
    }
    {
      Stage stage("Render", m_trace);
      if (frame_begun) vk_renderer.Render(scene, camera, dt);
    }
  } else if (!vrRunning) {
    Stage stage("Render", m_trace);
    gl_renderer.Render(scene, camera, window.FramebufferSize(), dt);
  }
  camera.cut = false;
  {
    Stage stage("HUD and menus", m_trace);
    // No HUD in a screenshot run, nor over a Vulkan picture being captured for a script.
    if (ui_started && !screenshot_mode && !(using_vulkan && context.capture.capture_scene_requested)) {
      DrawHudAndMenus();
      if (stats_overlay) DrawStatsOverlay();
      if (profiler_overlay || context.hud.profiler_overlay_wanted) DrawProfilerOverlay();
    }
    DrawUi();
  }
  if (vrRunning) RenderVrFrame(dt, VrFrame(), VrRender());
  // Cleared this late because the HUD condition above still reads it.
  context.capture.capture_scene_requested = false;
  Stage stage("Present", m_trace);
  std::string path = context.capture.screenshot_path;
  // Taking the path and clearing it makes one request give one picture. A requested path wins over
  // the run's own on the last frame.
  context.capture.screenshot_path.clear();
  if (path.empty() && lastScreenshotFrame) path = options.screenshot_path;
  if (using_vulkan) {
    if (frame_begun) PresentVulkan(path);
  } else {
    // Pictures are taken before the swap, after which the back buffer's contents are undefined.
    if (!path.empty()) SaveScreenshotGl(path);
    if (context.capture.capture_screen_requested) CaptureScreenGl();
    window.SwapBuffers();
  }
  if (screenshot_mode) {
    ++frame_count;
    if (frame_count >= options.frames) window.RequestClose();
  }
}

}  // namespace qs
