// The frame's HUD, pause menu and developer overlays: each fills its plain record from the game
// context and the subsystems, lets the UI subsystem draw it, and carries out what the menu asks
// of the application (resume, restart, quit, fullscreen).
#include "app/Application.h"

#include "app/core/Profiler.h"
#include "ui/Hud.h"
#include "ui/Overlays.h"
#include "vk/VendorUpscalers.h"

#include <glm/gtc/matrix_transform.hpp>
#include <imgui.h>

namespace qs {

// Gathers state from the subsystems into plain records and hands them to free drawing functions,
// so the UI code needs no access to the application. DrawHudAndMenus runs first and leads on to
// DrawPauseMenu while paused; the frame loop then adds the developer overlays if they are switched
// on. The HUD and stats records carry state one way, but the menu's record holds pointers to live
// settings, and its result comes back as an action to carry out here. All of this needs an open
// ImGui frame, which supplies the display size and the draw lists.
void Application::DrawCaption(float y, const std::string& text, uint32_t colour, float scale) {
  qs::DrawCaption(ImGui::GetForegroundDrawList(), ImGui::GetIO().DisplaySize.x / 2.0f, y, text, colour, scale);
}

void Application::DrawHudAndMenus() {
  const ImGuiIO& io = ImGui::GetIO();
  HudInputs hud;
  hud.width = io.DisplaySize.x;
  hud.height = io.DisplaySize.y;
  hud.paused = paused;
  // The index is checked at both ends before use. With no cinematic running, the record keeps its
  // defaults.
  if (cinematics.playing >= 0 && cinematics.playing < static_cast<int>(cinematics.cinematics.size())) {
    const auto& running = cinematics.cinematics[cinematics.playing];
    hud.cinematic_running = true;
    hud.letterbox = running.letterbox;
    hud.cinematic_skippable = running.skippable;
    hud.cinematic_hides_hud = running.hide_hud;
  }
  hud.camera_override = no_player || context.camera_requests.camera_scripted || camera.override_on;  // a cinematic holds it too
  hud.script_cursor = context.hud.show_cursor;
  hud.crosshair = context.hud.crosshair;
  hud.has_use_target = context.hud.use_target != NullEntity;
  hud.use_prompt = context.hud.use_prompt;
  hud.message = context.hud.hud_message;
  hud.message_time = context.hud.hud_message_time;
  hud.texts = context.hud.hud_texts;
  hud.bars = context.hud.hud_bars;
  hud.title = context.hud.hud_title;
  hud.subtitle = context.hud.hud_subtitle;
  hud.title_time = context.hud.hud_title_time;
  hud.fade = context.hud.fade_level;
  hud.error_lines = context.script_errors;
  hud.game_build = options.game_build;
  hud.vr_running = xr.Running();
  hud.vr_pointer_on_panel = vr_rig.controls.panel.pointer;
  hud.mouse_x = io.MousePos.x;
  hud.mouse_y = io.MousePos.y;
  hud.pause_label = input.BindingLabel(InputMap::kPause, xr.Running());
  hud.title_font = title_font;
  hud.large_font = large_font;
  // ImGui draws the background list behind its windows and the foreground list over them, so the
  // HUD can use both layers.
  DrawHud(hud, ImGui::GetBackgroundDrawList(), ImGui::GetForegroundDrawList());

  if (paused) {
    // The requested page counts only on the menu's first frame. The kind is then zeroed, so a
    // later pause by key doesn't open the settings again.
    if (!pause_menu.open_last_frame && pause_kind == 2) pause_menu.settings_shown = true;
    pause_kind = 0;
    DrawPauseMenu();
  } else {
    // Noted while unpaused, so the next pause counts as a newly opened menu.
    pause_menu.open_last_frame = false;
  }
}

void Application::DrawPauseMenu() {
  PauseMenuTargets targets;
  // The order here ties each volume slot to its bus, from 0 for Master to 4 for Ambience, so it
  // has to agree with the order the menu shows.
  const Bus buses[5] = {Bus::Master, Bus::Music, Bus::Effects, Bus::Voice, Bus::Ambience};
  for (int i = 0; i < 5; ++i) targets.volumes[i] = &audio.BusVolume(buses[i]);
  targets.fullscreen = window.IsFullscreen();
  targets.fov = &camera.fov;
  targets.localisation = &localisation;
  targets.input = &input;
  targets.third_person = &player.third_person;
  targets.view_switch_allowed = player.view_switch_allowed;
  targets.vr_smooth_turn = &vr_rig.smooth_turn;
  targets.vr_turn_speed = &vr_rig.turn_speed;
  // These settings serve both back ends: the frame loop calls SyncVkRendererSettings before it
  // renders with Vulkan.
  targets.graphics = &gl_renderer.Settings();
  targets.controls = ControlRows(context.hud.hud_controls, context.player_switches.allow_fly, context.player_switches.allow_flight, grapple.settings.enabled);
  targets.has_player = scene.settings.player;
  targets.scripted_test_run = test_run;

  MenuCapabilities caps;
  caps.vulkan = using_vulkan;
  caps.fsr = vk::FsrAvailable();
  caps.xess = vk::XessAvailable();
  caps.dlss = vk::Streamline::Get().dlssAvailable;
  // The context's features are read only when Vulkan is in use; otherwise these entries keep their
  // defaults.
  if (using_vulkan) {
    caps.reflex = vk_context.reflexExt || vk::Streamline::Get().reflexAvailable;
    caps.anti_lag = vk_context.antiLag;
    caps.present_wait = vk_context.presentWait;
    caps.hdr10 = vk_context.hdr10Format != VK_FORMAT_UNDEFINED;
    caps.scrgb = vk_context.scRgbFormat != VK_FORMAT_UNDEFINED;
    caps.single_target = vk_context.singleTarget;
  }
  caps.shading_rate_images = gl_renderer.ActiveStats().vrs_supported;
  caps.frame_generation = context.frame_generation_available;
  caps.vr_running = xr.Running();
  caps.vr_session = xr.HasSession();

  // The targets point at live values, which must stay valid throughout this call. The qs:: prefix
  // is needed because the plain name would find this member function.
  const PauseMenuResult result = qs::DrawPauseMenu(pause_menu, targets, caps);
  if (result.toggle_fullscreen) window.SetFullscreen(!window.IsFullscreen());
  switch (result.action) {
    case PauseMenuAction::Restart:
      // Only raises a flag. ServeLevelChange acts on it in the gameplay step, which doesn't run
      // while paused, so the case falls through to resume the game.
      context.level.restart_requested = true;
      [[fallthrough]];
    case PauseMenuAction::Resume:
      paused = false;
      window.SetCursorCaptured(!test_run);
      audio.SetPaused(false);
      SaveSettings();
      break;
    case PauseMenuAction::Quit:
      window.RequestClose();
      break;
    case PauseMenuAction::None:
      break;
  }
}

void Application::DrawStatsOverlay() {
  if (context.hud.show_navmesh) DrawNavmeshOverlay();
  const RenderStats& render = gl_renderer.ActiveStats();
  StatsOverlayInputs stats;
  stats.level_name = scene.name;
  stats.fps = ImGui::GetIO().Framerate;
  stats.draws = static_cast<int>(render.draws);
  stats.culled = static_cast<int>(render.culled);
  stats.instanced = static_cast<int>(render.instanced);
  stats.lights = static_cast<int>(render.lights);
  stats.shadow_faces = static_cast<int>(render.shadow_faces);
  stats.bodies = static_cast<int>(physics.BodyCount());
  stats.camera_position = camera.position;
  stats.flying = player.flying;
  stats.on_ground = physics.IsOnGround();
  // A control whose action the input map doesn't know has no binding to show and is left out of
  // the help.
  for (const HudControl& control : context.hud.hud_controls)
    if (std::optional<int> action = InputMap::ActionIndex(control.action))
      stats.key_help_items.push_back(input.BindingLabel(*action, xr.Running()) + " " + control.text);
  stats.has_streaming = !scene.settings.cells.empty();
  stats.cells_loaded = static_cast<int>(streaming.LoadedCount());
  stats.cells_total = static_cast<int>(scene.settings.cells.size());
  stats.cells_loading = static_cast<int>(streaming.LoadingCount());
  stats.navmesh_ready = navigation.IsReady();
  stats.nav_polygons = static_cast<int>(navigation.polygonCount);
  stats.nav_obstacles = static_cast<int>(navigation.ObstacleCount());
  stats.nav_closed = static_cast<int>(navigation.ClosedObstacleCount());
  stats.live_link = live_link.Connected();
  stats.gamepad = input.pad.connected;
  stats.status_text = status_text;
  stats.status_time = status_time;
  DrawStatsWindow(stats);
  if (paused) DrawWorldWindow(scene.settings, camera.fov, gl_renderer.Settings());
}

void Application::DrawNavmeshOverlay() {
  const glm::ivec2 framebuffer = window.FramebufferSize();
  // A minimised window can have a height of 0, so 1 stands in to avoid dividing by zero. 1920 by
  // 1080 gives about 1.78.
  const float aspect = static_cast<float>(framebuffer.x) / static_cast<float>(framebuffer.y > 0 ? framebuffer.y : 1);
  // An override replaces the camera's own view, so the edges must be projected with it to line up
  // with the picture.
  const glm::mat4 view = camera.override_on
                             ? camera.override_view
                             : glm::lookAt(camera.position, camera.position + camera.Forward(), camera.Up());
  const glm::mat4 viewProjection = camera.Projection(aspect) * view;
  // ImGui's draw lists work in display units, which can differ from framebuffer pixels on
  // high-density screens, so the edges are scaled to this size.
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const std::vector<ScreenEdge> edges =
      ProjectNavEdges(navigation.edges, viewProjection, camera.position, glm::vec2(display.x, display.y),
                      [this](uint64_t poly) { return navigation.IsPolyClosed(poly); });
  DrawNavEdges(ImGui::GetBackgroundDrawList(), edges);
}

void Application::DrawProfilerOverlay() {
  DrawProfilerWindow(ImGui::GetIO().Framerate, profiler::Snapshot(14), gl_renderer.ActiveGpuTimes());
}

}  // namespace qs
