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
#include "render/VrGraphics.h"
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
#include "xr/HeldItems.h"
#include "xr/VrBody.h"
#include "xr/VrControls.h"
#include "xr/VrHands.h"
#include "xr/VrLocomotion.h"
#include "xr/VrRenderPath.h"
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
  // The benchmark in place of a level (bench/ApplicationBenchmark.cpp): its stages measured and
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
  // Switches VR on once the settings are read (ApplicationVr.cpp): the session, vsync off, the VR
  // graphics and the headset's sound; with a warning and nothing changed when the session fails.
  void StartVr();
  // Switches VR off and puts the desktop back; nothing without a session.
  void StopVr();
  // Gives the items the VR hands hold back to the body's hand bones.
  void ReturnHeldItems();
  // The VR hands of a new level (ApplicationVrHands.cpp): state reset, the fake-VR choice and, with
  // a session or fake VR, the hand, finger and aim-dot entities.
  void SetUpVrHands();
  // The model hands from the scripts' choice, the level's model or "vr_hands.glb"; only on a change.
  void BuildVrHandsFromBody();
  // One hand's finger curls from its controller; hides it when not tracked.
  void UpdateVrFingers(int hand, float trigger, float squeeze, bool button, bool valid);
  // Which hand aims, from trigger presses of hands that hold items.
  void UpdateVrAimHand(float leftTrigger, float rightTrigger);
  // Once a level: the items in the body's hands move into the controllers.
  void TakeItemsFromBodyHands();
  // Hand h's items at its grip, turned by rotation.
  void PlaceHeldItems(int hand, const glm::quat& rotation);
  // Both aim dots where the aim rays hit.
  void UpdateVrAimDots();
  // The World stage's stand-in for the room-scale body while QS_FAKE_VR is on without a headset.
  void UpdateFakeVrHands();
  // The room-scale body (ApplicationVrBody.cpp): the eye height, the play space under the player or
  // in a seat, the camera at the head, the VR block of the context and the hands at the grips.
  void UpdateVrBody();
  // A hand's grip relative to the head, horizontally, at the game's height, in world axes.
  glm::vec3 VrHandPosition(int hand) const;
  // The body's arms bent toward the tracked hands, in a session or fake VR.
  void PoseBodyArms();
  // One eye's camera for the headset's picture.
  Camera VrEyeCamera(const Xr::Eye& eye) const;
  // One headset frame after the HUD (ApplicationVrRender.cpp): the timing report, the VR graphics,
  // the body at the newest head, SpaceWarp's play-space move, the eyes, the mirror and the panel.
  void RenderVr(float dt);
  // The desktop stereo test in place of the desktop render: both eyes side by side, timed.
  void TestFakeStereo(float dt);
  // The SpaceWarp target of an Eye: both layers, or the one layer; none without a motion image.
  static VkRenderer::WarpTarget EyeWarpTarget(const Xr::Eye& eye, bool bothLayers, int layer);
  // This frame's UI into the panel's image (Vulkan: a pass of our own on the current frame).
  void DrawPanelVulkan(const Xr::Eye& panel);
  void DrawPanelOpenGl(uint32_t framebuffer, int width, int height);
  // The controllers as the game's controls (ApplicationVrControls.cpp): the haptic queue sent, the
  // actions and the walking stick into the input map, and turning; nothing more while unfocused.
  void ReadVrControllers();
  // Steadies each hand's aim direction (the held item's, else the aim pose's).
  void SmoothVrAim();
  // The menu panel before the head, a controller ray as the UI's mouse and the left stick, A and B
  // as its gamepad.
  void UpdateVrMenuPanel();
  // Climbing, the throw off a wall, the ledge vault and gliding (ApplicationVrLocomotion.cpp); dt 0
  // while the frame loop holds the player still.
  void UpdateVrLocomotion(float dt, PhysicsWorld::CharacterInput& intent);
  // The release throw (at most 22 m/s), with the ledge's help when it rises.
  void LaunchFromClimb(int hand, glm::vec3 velocity);
  // The hand is held out to the side at about shoulder height.
  bool IsArmSpread(int hand) const;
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
  class BenchmarkHost;  // the benchmark's view of the application (bench/ApplicationBenchmark.cpp)
  void Trace(const char* step) {
    if (m_trace) m_trace(step);
  }
  bool StartVulkanChain();
  bool FallBackToOpenGl();
  bool StartUi();
  // The UI back end's render pass in a format: loading the picture under it, or cleared (the panel).
  static VkRenderPass MakeUiRenderPass(VkDevice device, VkFormat format, bool clear);
  void ShutdownUi();
  void FillContext();
  // The QS_ switches the frames read, taken once at start.
  void ReadEnvironmentSwitches();
  // The context's scene-capture, SpaceWarp and UI-image callbacks.
  void SetReadBackCallbacks();
  void ReadCommandLineScripts();
  void DrawVrEyesVulkan(Xr::Eye (&eyes)[2], float dt);
  void DrawVrEyeVulkan(int eye, Xr::Eye& target, float dt);
  void EndVrFrame(bool windowImage);
  // The panel's render pass and a framebuffer per panel image, made when the session starts.
  void MakeVrPanelFramebuffers();
  void DestroyVrPanelFramebuffers();
  void RunMainLoop();
  void Shutdown();
  // The frame's stages, in the order Frame calls them.
  float FrameTimeStep();
  // "Input": events, the replay's snapshot (which may replace dt), the VR controllers, the actions.
  void ReadFrameInput(float& dt);
  // F2 and the scripts' profiler switches.
  void ServeProfilerSwitches();
  void ServeTimeOut(double now);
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
  // Climbing is enabled for the level and a session runs.
  bool VrClimbingAllowed() const;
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
  bool vr_started = false;
  VrGraphicsChoice vr_graphics;
  DesktopGraphicsCopy desktop_graphics;
  bool vr_smooth_turn = false;
  float vr_turn_speed = 120.0f;
  bool single_target = false;  // QS_SINGLE_TARGET is "1"
  bool physics_lods_allowed = true;  // QS_PHYSICS_LODS is not "0"
  bool prepass_switch = false;       // QS_PREPASS is "1"
  std::optional<std::string> fake_vr_env;      // QS_FAKE_VR as Run found it; none when unset
  std::optional<std::string> fake_stereo_env;  // QS_FAKE_STEREO as Run found it
  std::string device_name;
  std::string device_vendor;
  int gpu_class = 0;
  // The Vulkan UI draws in a render pass of its own over the renderer's image (ApplicationUi.cpp).
  VkRenderPass ui_render_pass = VK_NULL_HANDLE;
  VkDescriptorPool ui_descriptor_pool = VK_NULL_HANDLE;
  std::vector<VkFramebuffer> ui_framebuffers;
  VkSwapchainKHR ui_framebuffer_swapchain = VK_NULL_HANDLE;
  Xr xr;
  HeldItems vr_held;                                   // filled by the VR hands
  VrControlState vr_controls;                          // turning, the aim filters and the menu panel
  VrClimbState vr_climb;                               // the hands' holds and the glide
  VrBody vr_body;                                      // the play space, the eye calibration and the VR yaw
  VrHands vr_hands;                                    // the hand entities, their state and shared meshes
  VrTiming vr_timing;                                  // the headset's frame rate between two reports
  VrPlaySpaceTrack vr_play_space;                      // the last VR frame's play space, for SpaceWarp
  FakeStereoTiming fake_stereo_timing;
  VkRenderPass vr_panel_pass = VK_NULL_HANDLE;
  std::vector<std::pair<VkImageView, VkFramebuffer>> vr_panel_framebuffers;  // per panel image view
  Entity vr_body_hand_bones[2] = {NullEntity, NullEntity};  // the body's hand bones the items go back to
  Network network;

  // grapple input and rope sharing
  GrappleControls grapple_controls;
  RopeSender rope_sender;
  RemoteRopes remote_ropes;

  std::function<void(const char*)> m_trace;
};

}  // namespace qs
