// The one application object of a run: owns every subsystem by value, in a fixed order, brings them
// up in Run, runs the frame loop and tears them down in its own order. main builds it, calls Run
// once and destroys it. Main thread only.
//
//   qs::Application app;        // makes no window, device, file or thread
//   int code = app.Run(options);  // 0 after a normal end, 1 after a start-up failure
#pragma once

#include "anim/Cinematics.h"
#include "anim/Grapple.h"
#include "anim/GrappleControls.h"
#include "anim/PlayerBody.h"
#include "anim/PlayerController.h"
#include "anim/RagdollStep.h"
#include "anim/RopeSharing.h"
#include "anim/Teleporters.h"
#include "app/core/AppOptions.h"
#include "app/core/Camera.h"
#include "app/core/FrameTime.h"
#include "app/core/GameContext.h"
#include "app/core/InputMap.h"
#include "app/UiImages.h"
#include "app/VrRenderStage.h"
#include "app/VrStage.h"
#include "ui/UiKeyTaps.h"
#include "app/core/Window.h"
#include "audio/AudioSystem.h"
#include "bench/Replay.h"
#include "nav/Navigation.h"
#include "net/Network.h"
#include "physics/HairCompute.h"
#include "physics/PhysicsWorld.h"
#include "physics/Ragdolls.h"
#include "render/CellLighting.h"
#include "render/Renderer.h"
#include "scene/LiveLink.h"
#include "scene/Ocean.h"
#include "scene/Scene.h"
#include "scene/WorldStreaming.h"
#include "script/PluginManager.h"
#include "script/ScriptSystem.h"
#include "ui/Localisation.h"
#include "ui/PauseMenu.h"
#include "vk/Context.h"
#include "vk/VkRenderer.h"
#include "xr/Xr.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct ImFont;

namespace qs {

class Application {
 public:
  Application();
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs the game with the options; 0 after a normal end, 1 after a start-up failure.
  int Run(const AppOptions& options);
  // Shows the start-up failure (not in a test run), destroys the window and returns 1.
  int FailStart(const std::string& message);
  // One frame of the game.
  void Frame();
  // Waits for the next deadline of a 1 / max(fps, 10) s cadence; returns the new deadline.
  double LimitFrameRate(float fps);

  // Loads the options' level into a new scene and moves it in (scripts stopped, title set); false,
  // keeping the current scene, when there is no path, the file can't be read or it doesn't load.
  bool LoadLevel();
  // Puts the built-in test level into the scene (when no level loads) and names it in the title.
  void UseTestLevel();
  // Hands the loaded scene to every subsystem in the level-start order and starts the scripts.
  void StartScene();
  // The benchmark in place of a level (app/ApplicationBenchmark.cpp): its stages measured and
  // reported; returns when they are done or the user stopped them.
  void RunBenchmark();
  // Every 0.5 s (unless a game build) reloads the level when its file's time changed, keeping the
  // player and camera; a failed reload keeps the running level and is not retried until the file
  // changes again. Logs "Reloaded <name>" or "Reload failed - see console".
  void WatchLevelFile(double dt);
  // Places the player at its spawn point (the checkpoint, the pending spawn name, the last player
  // start, else the origin looking along -Z); removes the character when the level has no player.
  void ResetPlayer();
  // Where the player will appear: the checkpoint, the pending spawn name's entity, the last player
  // start, else the origin.
  glm::vec3 SpawnPoint() const;
  // The points world streaming keeps cells loaded around: the camera, the character when the level
  // has a player, and on a session's host every remote player.
  std::vector<glm::vec3> StreamingFocusPoints() const;
  // Reads "settings.json" into the subsystems (a first run applies the GPU's preset).
  void ReadSettings();
  // Writes "settings.json" unless the run must not save (scripts, benchmark, "--aa", "--ssr",
  // QS_VRS or QS_RENDER_SCALE); in VR the desktop values are written.
  void SaveSettings();
  // Copies the graphics settings into the Vulkan renderer and context before a Vulkan frame.
  void SyncVkRendererSettings();
  // Forces the VR graphics values, keeping the desktop ones for RestoreDesktopGraphics.
  void ApplyVrGraphics();
  // Puts the kept desktop graphics values back; nothing when none are kept.
  void RestoreDesktopGraphics();
  // Builds the UI font atlas (18, 26 and 56 px) for the characters the string tables need.
  void RebuildFonts();
  // Between UI frames: the font texture released, the atlas rebuilt and the texture made again;
  // logs "Fonts rebuilt: %d x %d atlas".
  void RebuildFontsAndTexture();
  // The replay's hash of the running world (clock, character, camera, dynamic bodies); reads only.
  uint64_t WorldHash();


  // The HUD of this frame from the game context, then the pause menu while paused (ApplicationHud.cpp).
  void DrawHudAndMenus();
  // One caption centred on the display at y on a dark box (the use prompt, the script message).
  void DrawCaption(float y, const std::string& text, uint32_t colour, float scale);
  // The pause window; Resume and Restart unpause and save, Quit asks the window to close.
  void DrawPauseMenu();
  // The stats window (the navigation-mesh overlay first when on) and, while paused, "World".
  void DrawStatsOverlay();
  // The navigation mesh's edges near the camera, behind every window.
  void DrawNavmeshOverlay();
  // The profiler window at the bottom right.
  void DrawProfilerOverlay();

  // Called with each step of start-up, each frame stage and each step of shut-down, by name; for
  // tests that check their order.
  void SetTrace(std::function<void(const char* step)> trace) { m_trace = std::move(trace); }

  const GameContext& Context() const { return context; }
  bool UsingVulkan() const { return using_vulkan; }
  const Scene& CurrentScene() const { return scene; }
  const std::string& StatusText() const { return status_text; }

  // The level file a network host asked for, inside the game's folders only: a relative path
  // without "..", taken from the current level's folder, that stays inside one of `roots` with
  // links resolved. Empty (a peer can't make this machine open another file) otherwise.
  static std::string ResolveHostLevelPath(const std::string& requested, const std::string& levelFolder,
                                          const std::vector<std::filesystem::path>& roots);

 private:
  class BenchmarkHost;  // the benchmark's view of the application (app/ApplicationBenchmark.cpp)
  void Trace(const char* step) {
    if (m_trace) m_trace(step);
  }
  bool StartVulkanChain();
  bool FallBackToOpenGl();
  bool StartUi();
  void ShutdownUi();
  void FillContext();
  // The QS_ switches the frames read, taken once at start.
  void ReadEnvironmentSwitches();
  // The context's scene-capture, SpaceWarp and UI-image callbacks.
  void SetReadBackCallbacks();
  void ReadCommandLineScripts();
  // The VR stages' view of this frame's world, of the session's switches and of the renderers.
  VrStage VrFrame();
  VrSessionStage VrSession();
  VrRenderStage VrRender();
  void RunMainLoop();
  void Shutdown();
  // The frame's stages, in the order Frame calls them.
  float FrameTimeStep();
  // "Input": events, the replay's snapshot (which may replace dt), the VR controllers, the actions.
  void ReadFrameInput(float& dt);
  // F2 and the scripts' profiler switches.
  void ServeProfilerSwitches();
  bool ServeTimeOut(double now);  // true once the run has timed out
  void ServeSettingsRequest();
  void StartUiFrame();
  // The cinematic skip, the pause toggle and the click that resumes; true when a click resumed.
  bool ServeSkipAndPause();
  // Captures or frees the cursor; true when look input is active this frame.
  bool UpdateCursorCapture();
  // F1, F3, F5, the level file's watch and the live link; nothing in a game build.
  void ServeDeveloperKeys(float dt);
  void ServeRespawnKey();
  void ServeFullscreenKey();
  // The unpaused part of the frame: the player, scripts, plug-ins, cinematics, the requests and the
  // "World" stage; false when the level changed and the frame ends here.
  bool UpdateGameplay(float dt, bool lookActive, bool resumedByClick);
  void RunScriptStages(float scaledDt);
  // The scripts' pause and quit requests.
  void ServeScriptRequests();
  void ApplyCinematicCamera();
  void UpdateNetworkStage(float dt);
  void UpdateAudioStage(float dt);
  void RenderAndPresent(float dt);
  void DrawUi();
  void BeginUiFrame();
  void EndUiFrame();
  void PresentVulkan(const std::string& screenshotPath);
  void SaveScreenshotGl(const std::string& path);
  // A script's screen capture from the OpenGL back buffer into the context (rows bottom-up).
  void CaptureScreenGl();
  void UpdateWorld(float dt, float scaledDt, PhysicsWorld::CharacterInput& intent, bool lookActive,
                   bool resumedByClick);
  bool ServeLevelChange();
  std::string HostLevelPath(const std::string& requested) const;
  void PlaceCameraFromWorldSettings();
  void ResetPlayerSwitches();
  void LoadLevelStrings();
  void UpdateCameraMount(float dt);
  void UpdateAiming(float dt);
  glm::vec3 GrabHoldPoint() const;
  void AdvanceLookRequest(float dt);
  // The player's body for a new level.
  void CreatePlayerBody();
  // After the physics step: the body shown, turned, seated and given its clip.
  void AnimatePlayerBody(float dt);
  // The vehicle the player sits in, or the null entity.
  Entity SeatedVehicle() const;
  // Turns every vehicle's steering part with its steering; true when one turned.
  bool UpdateVehicleParts();
  // The rider pose of the seated player's shown body.
  void PoseSeatedBody();
  // An OpenXR session runs, or QS_FAKE_VR stands in for one on the desktop.
  bool VrBodyActive() const;
  void AdvanceContextTimers(float dt);
  void UpdateStreaming();
  std::vector<int32_t> LoadedCellList() const;
  Entity LastPlayerStart() const;

  // ---- members, in the order of construction ----
  AppOptions options;
  Window window;
  InputMap input;
  std::filesystem::path settings_path;
  uint8_t pause_kind = 0;
  Renderer gl_renderer;
  Scene scene;
  PhysicsWorld physics;
  Ragdolls ragdolls;
  RagdollStep ragdoll_step;  // the pose timer and the ragdolls whose settled pose went out
  Navigation navigation;
  LiveLink live_link;
  AudioSystem audio;
  ScriptSystem script_system;
  PlayerController player;
  Grapple grapple;
  Teleporters teleporters;
  Camera camera;
  GameContext context;
  std::string level_key;  // the level path made absolute, for the replay
  bool no_player = false;  // the level has a fixed camera or disables the player

  // frame-loop state
  bool stats_overlay = true;
  bool profiler_overlay = false;
  bool test_run = false;
  bool paused = false;
  bool screenshot_mode = false;
  PauseMenuState pause_menu;
  double last_frame_time = 0.0;
  int frame_count = 0;
  FrameTimeSmoother dt_smoother;
  bool smooth_dt = true;
  FrameRateLimiter frame_limiter;
  std::vector<uint8_t> capture_pixels;
  int capture_width = 0;
  int capture_height = 0;

  // level watch and HUD status
  uint64_t level_stamp = 0;  // level file's last-write time at its last load or failed reload; 0 reloads
  bool scene_lost = false;    // a load cleared the scene and then failed
  float watch_countdown = 0.0f;
  std::string status_text;
  float status_time = 0.0f;
  std::set<std::string> seen_level_folders;  // level folders whose "strings.json" was read in this run
  ImFont* large_font = nullptr;  // the UI font at 26 px, valid until the next font rebuild
  ImFont* title_font = nullptr;  // the title font at 56 px

  // player body and camera mount
  PlayerBody player_body;
  float body_yaw = -90.0f;
  Entity mount_last = NullEntity;
  float mount_yaw_offset = 0.0f;
  float mount_pitch_offset = 0.0f;
  float mount_idle = 0.0f;

  WorldStreaming streaming{script_system.StreamingCellLoader()};
  Replay replay;
  Localisation localisation;
  Cinematics cinematics;
  CellLighting cell_lighting;
  Ocean ocean;
  double ocean_time = 0.0;          // seconds of ocean time in this level
  Entity ocean_entity = NullEntity;  // the surface mesh that follows the camera
  PluginManager plugins;
  bool using_vulkan = false;
  vk::Context vk_context;
  VkRenderer vk_renderer;
  HairCompute hair_compute;
  bool frame_begun = false;
  bool ui_started = false;
  UiKeyTaps ui_key_taps;  // taps between two polls reach the menus too
  UiImages ui_images;  // the images scripts show, kept until shut-down
  bool single_target = false;  // QS_SINGLE_TARGET is "1"
  bool physics_lods_allowed = true;  // QS_PHYSICS_LODS is not "0"
  bool prepass_switch = false;       // QS_PREPASS is "1"
  std::string device_name;
  std::string device_vendor;
  int gpu_class = 0;
  // The Vulkan UI draws in a render pass of its own over the renderer's image (ApplicationUi.cpp).
  VkRenderPass ui_render_pass = VK_NULL_HANDLE;
  VkDescriptorPool ui_descriptor_pool = VK_NULL_HANDLE;
  std::vector<VkFramebuffer> ui_framebuffers;
  uint64_t ui_framebuffer_generation = 0;  // the swapchain generation ui_framebuffers were made for
  Xr xr;
  VrRig vr_rig;  // the hands, the room-scale body, the controls and the headset's frame state
  Network network;

  // grapple input and rope sharing
  GrappleControls grapple_controls;
  RopeSender rope_sender;
  RemoteRopes remote_ropes;

  std::function<void(const char*)> m_trace;
};

}  // namespace qs
