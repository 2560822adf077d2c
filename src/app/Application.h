// The one application object of a run: owns every subsystem by value, in a fixed order, brings them
// up in Run, runs the frame loop and tears them down in its own order. main builds it, calls Run
// once and destroys it. Main thread only.
//
//   qs::Application app;        // makes no window, device, file or thread
//   int code = app.Run(options);  // 0 after a normal end, 1 after a start-up failure
#pragma once

#include "anim/Cinematics.h"
#include "anim/Grapple.h"
#include "anim/PlayerController.h"
#include "anim/Teleporters.h"
#include "app/AppOptions.h"
#include "app/Camera.h"
#include "app/FrameTime.h"
#include "app/GameContext.h"
#include "app/InputMap.h"
#include "app/Window.h"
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
#include "scene/Scene.h"
#include "script/PluginManager.h"
#include "script/ScriptSystem.h"
#include "ui/Localisation.h"
#include "vk/Context.h"
#include "vk/VkRenderer.h"
#include "xr/Xr.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

  // Loads the options' level into the scene; false when there is none or it fails.
  bool LoadLevel();
  // Puts the built-in test level into the scene (when no level loads) and names it in the title.
  void UseTestLevel();
  // Starts the level in the scene: scripts stop, physics is built, scripts start.
  void StartScene();
  // Writes "settings.json" unless the run must not save.
  void SaveSettings();
  // Builds the UI font atlas for the characters the current language needs.
  void RebuildFonts();
  // Ends VR; safe when it never started.
  void StopVr();

  // Called with each step of start-up, each frame stage and each step of shut-down, by name; for
  // tests that check their order.
  void SetTrace(std::function<void(const char* step)> trace) { m_trace = std::move(trace); }

  const GameContext& Context() const { return context; }
  bool UsingVulkan() const { return using_vulkan; }

 private:
  void Trace(const char* step) {
    if (m_trace) m_trace(step);
  }
  bool StartVulkanChain();
  bool FallBackToOpenGl();
  bool StartUi();
  void ShutdownUi();
  void FillContext();
  void ReadCommandLineScripts();
  void RunMainLoop();
  void Shutdown();
  float FrameTimeStep();
  void RenderAndPresent(float dt);
  void DrawUi();
  void BeginUiFrame();
  void EndUiFrame();
  void PresentVulkan(const std::string& screenshotPath);
  void SaveScreenshotGl(const std::string& path);
  void UpdateWorld(float dt, float scaledDt, PhysicsWorld::CharacterInput& intent);
  bool ServeLevelChange();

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
  Navigation navigation;
  AudioSystem audio;
  ScriptSystem script_system;
  PlayerController player;
  Grapple grapple;
  Teleporters teleporters;
  Camera camera;
  GameContext context;

  // frame-loop state
  bool stats_overlay = true;
  bool profiler_overlay = false;
  bool test_run = false;
  bool paused = false;
  bool screenshot_mode = false;
  double last_frame_time = 0.0;
  int frame_count = 0;
  FrameTimeSmoother dt_smoother;
  bool smooth_dt = true;
  FrameRateLimiter frame_limiter;
  std::vector<uint8_t> capture_pixels;
  int capture_width = 0;
  int capture_height = 0;

  Replay replay;
  Localisation localisation;
  Cinematics cinematics;
  CellLighting cell_lighting;
  PluginManager plugins;
  bool using_vulkan = false;
  vk::Context vk_context;
  VkRenderer vk_renderer;
  HairCompute hair_compute;
  bool frame_begun = false;
  bool ui_started = false;
  bool vr_started = false;
  VrGraphicsChoice vr_graphics;
  std::string device_name;
  std::string device_vendor;
  int gpu_class = 0;
  // The Vulkan UI draws in a render pass of its own over the renderer's image (ApplicationUi.cpp).
  VkRenderPass ui_render_pass = VK_NULL_HANDLE;
  VkDescriptorPool ui_descriptor_pool = VK_NULL_HANDLE;
  std::vector<VkFramebuffer> ui_framebuffers;
  VkSwapchainKHR ui_framebuffer_swapchain = VK_NULL_HANDLE;
  Xr xr;
  Network network;

  std::function<void(const char*)> m_trace;
};

}  // namespace qs
