// One game run from start to end: the log, the window, a renderer (Vulkan with its fall-backs, or
// OpenGL), audio, the UI, plug-ins, the overrides, VR, the benchmark or the level, the main loop,
// then the shut-down in its fixed order.
#include "app/Application.h"
#include "app/TimeOutWatch.h"

#include "app/core/Files.h"
#include "app/core/GlLoader.h"
#include "app/core/Log.h"
#include "app/core/Profiler.h"
#include "platform/Process.h"
#include "platform/StopSignals.h"
#include "render/GlObjects.h"
#include "render/GlTextures.h"
#include "render/GpuClass.h"
#include "render/GraphicsOverrides.h"
#include "scene/TestLevel.h"
#include "scene/Texture.h"
#include "scene/TextureCache.h"
#include "vk/VendorUpscalers.h"
#include "xr/XrHeadsetVulkan.h"

#include <GLFW/glfw3.h>
#include <array>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qs {
namespace {

// Starts the systems in an order set by what each one needs: environment switches, window,
// renderer, then the device's name and the choices that hang on it, the UI and script context,
// plug-ins, saved settings and the level. A start that can't go on leaves through FailStart with
// one of these messages; otherwise the main loop runs and Shutdown takes things down. using_vulkan
// steers both halves: it begins as the option, FallBackToOpenGl clears it, and later steps and the
// read-back callbacks look at it.
constexpr const char* kNoWindow =
    "The game couldn't open its window: this PC's graphics driver didn't give it OpenGL 4.5. Updating the graphics "
    "driver usually fixes this.";
constexpr const char* kNoGraphicsAtAll =
    "The game couldn't start Vulkan or OpenGL 4.5 on this PC's graphics card. Updating the graphics driver usually "
    "fixes this.";
constexpr const char* kNoVulkan =
    "The game couldn't start Vulkan on this PC's graphics card or driver (it needs Vulkan 1.1 or newer). Updating "
    "the graphics driver may fix this, or start the game with --opengl.";
// VulkanFailureMessage uses this as a printf format with one string, so it must keep exactly one
// %s and write any other percent sign doubled.
constexpr const char* kVulkanSetUpFailed =
    "The game couldn't set up its Vulkan graphics: %s. Please send the log below to the game's maker, or start "
    "the game with --opengl.";
constexpr const char* kNoPrograms =
    "The game couldn't set up its graphics on this PC's graphics card or driver. Updating the graphics driver may "
    "fix this; if not, please send the log below to the game's maker.";

// The dialog's words when Vulkan can't draw: what the renderer's set-up says failed when it got
// that far, else that the PC gave no usable Vulkan.
std::string VulkanFailureMessage(const std::string& rendererFailure) {
  if (rendererFailure.empty()) return kNoVulkan;
  // The format's length still counts the two characters of %s, so with the extra byte for the
  // terminator the text fits with two bytes to spare.
  std::vector<char> text(std::strlen(kVulkanSetUpFailed) + rendererFailure.size() + 1);
  std::snprintf(text.data(), text.size(), kVulkanSetUpFailed, rendererFailure.c_str());
  return text.data();
}

// The title also names the user folder, so runs with scripts keep their log and settings apart
// from those of normal play.
std::string UserTitle(const AppOptions& options) {
  std::string title = options.game_build ? options.title : "Emberwell";
  if (!options.scripts.empty()) title += " Tests";
  return title;
}

// The whole file as text, CR LF read as LF; nothing when it can't be read or isn't a script file
// (why then says so).
bool ReadScriptText(const std::string& path, std::string& text, std::string& why) {
  // The file is read into its own string first, so the caller's text stays as it was when reading
  // fails.
  std::string bytes;
  if (!ReadOutsideFile(path, kScriptFileLimit, bytes, &why)) return false;
  text.clear();
  // Every CR is dropped, including one without an LF after it.
  for (char c : bytes)
    if (c != '\r') text += c;
  return true;
}

}  // namespace

// The defaults differ: the physics switch is on unless the variable is exactly "0", while the
// single target and the prepass are off unless it's exactly "1". The two pretend switches are kept
// as optionals, so unset can be told from empty.
void Application::ReadEnvironmentSwitches() {
  single_target = platform::GetEnv("QS_SINGLE_TARGET").value_or("") == "1";
  physics_lods_allowed = platform::GetEnv("QS_PHYSICS_LODS").value_or("") != "0";
  prepass_switch = platform::GetEnv("QS_PREPASS").value_or("") == "1";
  vr_rig.fake_vr_env = platform::GetEnv("QS_FAKE_VR");
  vr_rig.fake_stereo_env = platform::GetEnv("QS_FAKE_STEREO");
}

// The renderer is chosen when a callback runs, not when it's stored. On failure the samplers
// return false and leave the caller's record untouched.
void Application::SetReadBackCallbacks() {
  // The kept motion and depth of a scene capture: (u, v, 0, depth), v down the screen.
  context.scene_sampler = [this](glm::vec2 point, glm::vec4& record) {
    std::array<float, 4> texel{};
    const bool kept = using_vulkan ? vk_renderer.ReadBackPixel(point.x, point.y, texel.data())
                                   : gl_renderer.SampleMotionCapture(point, texel);
    if (kept) record = {texel[0], texel[1], texel[2], texel[3]};
    return kept;
  };
  context.spacewarp_sampler = [this](int eye, glm::vec2 point, glm::vec4& record) {
    std::array<float, 4> texel{};
    // Reading back one eye works with Vulkan only; OpenGL always answers false here.
    const bool kept = using_vulkan && vk_renderer.ReadBackEyePixel(eye, point.x, point.y, texel.data());
    if (kept) record = {texel[0], texel[1], texel[2], texel[3]};
    return kept;
  };
  context.load_ui_image = [this](const std::string& path, int& width, int& height) -> void* {
    int32_t size[2] = {0, 0};
    const uint64_t id = ui_images.Load(path, size);
    width = size[0];
    height = size[1];
    // The pointer is just the image's number in another type, an opaque handle that must not be
    // dereferenced.
    return reinterpret_cast<void*>(static_cast<uintptr_t>(id));
  };
}

int Application::Run(const AppOptions& runOptions) {
  // A copy, because Run changes it later: a replay puts in its own level path.
  options = runOptions;
  test_run = options.IsTestRun();
  const std::string userTitle = UserTitle(options);
  OpenLogFile(UserFolder(userTitle) / "log.txt");
  Trace("log");
  if (!test_run) InstallCrashHandler();

  ReadEnvironmentSwitches();
  using_vulkan = options.use_vulkan;
  // Set before the window opens, since a window made for Vulkan gets no OpenGL context for GL
  // objects to live in.
  if (using_vulkan) glObjectsEnabled = false;
  if (!window.Create(options.width, options.height, options.title, options.fullscreen, true, !test_run,
                     !using_vulkan))
    return FailStart(kNoWindow);
  Trace("window");
  input.mouse_look = !test_run;

  // With the fall-back forbidden the Vulkan failure is reported; with it allowed, the start fails
  // only if the OpenGL window can't be opened either.
  if (using_vulkan && !StartVulkanChain()) {
    if (!options.allow_opengl_fallback) return FailStart(VulkanFailureMessage(vk_renderer.InitFailure()));
    if (!FallBackToOpenGl()) return FailStart(kNoGraphicsAtAll);
  }
  Trace(using_vulkan ? "vulkan" : "opengl");

  if (using_vulkan) {
    window.present_hook = [this](bool on) { vk_context.vsync = on; };
    // Hair compute isn't even started on lean devices, and physics is given the compute system
    // only after a successful start.
    if (!WantsLeanShading(vk_context.deviceName, vk_context.VendorName()) && hair_compute.Start(vk_context))
      physics.SetComputeSystem(hair_compute.System(), hair_compute.Queue(), &HairCompute::BufferHandle,
                               &HairCompute::FailureText);
    gl_renderer.SetVulkanHooks(vk_renderer.Hooks());  // what scripts, overlays and the benchmark read
    if (vk::FsrAvailable()) context.upscalers.push_back("fsr");
    if (vk::XessAvailable()) context.upscalers.push_back("xess");
    if (vk::Streamline::Get().dlssAvailable) context.upscalers.push_back("dlss");
    context.frame_generation_available = vk_renderer.CanGenerateFrames();
    context.presents = [this](uint64_t frames) { return vk_renderer.PresentedFrames(frames); };
    context.low_latency_name = [this] { return std::string(vk_context.LatencyBackend()); };
    context.latency_ms = [this] { return vk_context.latency.latencyMs; };
    context.hdr_modes = [] { return std::vector<std::string>{"off"}; };
    context.hdr_name = [] { return std::string("off"); };
    device_name = vk_context.deviceName;
    device_vendor = vk_context.VendorName();
    TextureCache::astcSupported = vk_context.astc;
    const char* textures = std::getenv("QS_TEXTURES");
    // BC7 is used wherever the device has it, unless QS_TEXTURES asks for "astc" and the device
    // has that too; asking for it on a device without ASTC changes nothing.
    TextureCache::useBC7 =
        vk_context.bc && !(textures && std::string(textures) == "astc" && vk_context.astc);
  } else {
    // These strings need a current OpenGL context, so they can only be read once the window and
    // any fall-back are settled.
    device_name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    device_vendor = reinterpret_cast<const char*>(glGetString(GL_VENDOR));
  }
  gpu_class = ClassifyGpu(device_name, device_vendor);
  const bool leanShading = WantsLeanShading(device_name, device_vendor);
  gl_renderer.SetLeanShading(leanShading);
  if (leanShading) Log("info ", "Lean shading on %s", device_name.c_str());
  if (leanShading) gl_renderer.Settings().fluid_surfaces = false;
  if (!using_vulkan) {
    glTextureAnisotropy = TextureAnisotropyFor(device_name);
    gl_renderer.SetTextureAnisotropy(glTextureAnisotropy);
  }
  if (!using_vulkan && !gl_renderer.CompilePrograms()) return FailStart(kNoPrograms);

  audio.Init();
  // A name that matches no device costs only a warning, and the start goes on.
  if (auto device = platform::GetEnv("QS_AUDIO_DEVICE")) {
    if (!audio.SelectOutput(L"", {*device})) Log("warn ", "Audio: no output device named like \"%s\"", device->c_str());
  }
  Trace("audio");
  if (!StartUi()) return FailStart(kNoGraphicsAtAll);
  Trace("ui");

  SetReadBackCallbacks();
  FillContext();
  assetRoot = options.asset_root;
  ragdolls.Attach(physics);
  network.SetRagdolls(ragdolls);
  // Both renderers get the same lighting object, whichever of them draws.
  gl_renderer.SetCellLighting(&cell_lighting);
  vk_renderer.SetCellLighting(&cell_lighting);
  vk_renderer.SetOcean(&ocean);

  std::vector<std::filesystem::path> pluginDirs(options.plugin_dirs.begin(), options.plugin_dirs.end());
  plugins.LoadAll(pluginDirs);
  Trace("plugins");
  context.title = userTitle;

  settings_path = UserFolder(context.title) / "settings.json";
  ReadSettings();
  // Applied after the saved settings, so the command line wins over the file.
  ApplyGraphicsOverrides(options, gl_renderer.Settings(), vr_rig.graphics);
  if (!options.vr_turn.empty()) vr_rig.smooth_turn = options.vr_turn == "smooth";
  Trace("settings");
  // Under Vulkan, VR can start only if the headset was already part of the Vulkan start; OpenGL
  // has no such condition.
  if (options.vr && (!using_vulkan || xr.VulkanReady())) StartVr(VrSession());

  ReadCommandLineScripts();
  // A script still running when the time-out comes (say, one that never returns) is stopped then.
  if (options.timeout > 0.0f) {
    // The time-out counts from GLFW's start, so loading uses it up: with a time-out of 60 and 8
    // seconds gone, scripts have 52 left. The remainder is then moved onto the steady clock.
    const std::chrono::duration<double> left(options.timeout - glfwGetTime());
    script_system.SetRunEnd(std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
  }
  context.replay = &replay;
  // This has to come before LoadLevel, which works from the replay's level. A replay that can't be
  // played falls through to recording if a record path was given too.
  if (!options.replay_path.empty() && replay.Play(options.replay_path, -1)) {
    options.level_path = replay.FirstLevelPath();
    context.level.game_text = replay.FirstLevelData();
  } else if (!options.record_path.empty()) {
    replay.Record(options.record_path);
  }

  if (options.benchmark) {
    RunBenchmark();
    // The close request makes the main loop end before its first frame, so a benchmark goes
    // straight to the shut-down.
    window.RequestClose();
  } else {
    if (!LoadLevel()) UseTestLevel();
    StartScene();
    if (!options.lobby.empty()) network.SetLobby(options.lobby);
    // Hosting wins when both a port to host on and an address to join are given.
    if (options.host_port > 0) network.Host(options.host_port, 8);
    else if (!options.join_address.empty()) network.Join(options.join_address, options.join_port);
  }
  Trace("level");

  if (!options.game_build && options.screenshot_path.empty() && !options.level_path.empty()) live_link.Start();

  // Placed after the scene's start, so these values replace whatever camera the level set up.
  if (options.camera_position_given) {
    player.free_camera = true;
    camera.position = {options.camera_position[0], options.camera_position[1], options.camera_position[2]};
    camera.yaw = options.camera_yaw;
    camera.pitch = options.camera_pitch;
  }
  screenshot_mode = !options.screenshot_path.empty();
  if (screenshot_mode || options.game_build) stats_overlay = false;
  if (!screenshot_mode) window.SetCursorCaptured(true);
  // Read again just before the loop, so the time spent loading isn't counted into the first frame.
  last_frame_time = glfwGetTime();
  frame_count = 0;
  // QS_RAW_DT only has to exist; even "0" turns the smoothing off.
  smooth_dt = !screenshot_mode && !platform::GetEnv("QS_RAW_DT");

  RunMainLoop();
  Shutdown();
  return 0;
}

// Tries Vulkan with everything asked for, then at most once more with less: without the headset if
// VR had started, else without Streamline if that had. Each retry shuts the context down first so
// that Init begins afresh.
bool Application::StartVulkanChain() {
  bool vrStarted = options.vr && xr.StartVulkan(options.title);
  bool started = vk_context.Init(window.handle, true, vrStarted ? HeadsetVulkanOf(xr) : vk::HeadsetVulkan{});
  if (!started && vrStarted) {
    Log("warn ", "VR: Vulkan didn't start through the VR runtime; playing on the desktop");
    xr.EndSession();
    vk_context.Shutdown();
    started = vk_context.Init(window.handle, true);
  } else if (!started && vk::Streamline::Get().started) {
    Log("warn ", "Vulkan didn't start through NVIDIA Streamline; starting it again without (DLSS off)");
    vk_context.Shutdown();
    vk::Streamline::Get().Shutdown();
    // Tells the second Init to leave Streamline out; without it the same failing start could be
    // repeated.
    platform::SetEnv("QS_STREAMLINE", "0");
    started = vk_context.Init(window.handle, true);
  }
  if (!started) return false;
  // the tiers the renderer's Init and every shader read
  vk_context.leanShading = WantsLeanShading(vk_context.deviceName, vk_context.VendorName());
  // Any word given other than "full" means light graphics; with no word, the VR rig's own flag
  // decides.
  const bool lightVr = options.vr_graphics.empty() ? vr_rig.graphics.light : options.vr_graphics != "full";
  // VR can only add lean shading, never take it away, and a QS_LEAN variable of any value keeps
  // this rule out.
  if (xr.VulkanReady() && lightVr && !platform::GetEnv("QS_LEAN") && !vk_context.leanShading) {
    vk_context.leanShading = true;
    Log("info ", "VR: lean shading (light graphics; --vr-graphics full for all of it)");
  }
  if (auto single = platform::GetEnv("QS_SINGLE_TARGET")) vk_context.singleTarget = *single == "1";
  if (vk_context.singleTarget) {
    // A negative option means not given and becomes 2, and QS_MSAA overrides both. The count is
    // halved until the device's mask has it: a wish of 8 with only 1 and 4 on offer ends at 4.
    // Zero or text that isn't a number ends at 1, no multisampling.
    int samples = options.msaa < 0 ? 2 : options.msaa;
    if (auto wish = platform::GetEnv("QS_MSAA")) samples = std::atoi(wish->c_str());
    while (samples > 1 && (static_cast<uint32_t>(samples) & vk_context.msaaSampleCounts) == 0) samples >>= 1;
    vk_context.msaaSamples = static_cast<uint32_t>(std::max(samples, 1));
    if (samples > 1) Log("info ", "Vulkan: %dx MSAA in the scene pass", samples);
  }
  // Comes last because the renderer reads the tiers chosen above. If it fails, Run takes the
  // reason from InitFailure.
  return vk_renderer.Init(vk_context);
}

// Goes from the inside out: the renderer uses the context, and the context draws to the window.
// The window can't be kept, as it was made without OpenGL, so a new one is created after both
// flags have been switched over.
bool Application::FallBackToOpenGl() {
  Log("warn ", "Vulkan didn't start on this PC; drawing with OpenGL instead");
  vk_renderer.Shutdown();
  vk_context.Shutdown();
  xr.EndSession();
  window.Destroy();
  using_vulkan = false;
  glObjectsEnabled = true;
  return window.Create(options.width, options.height, options.title, options.fullscreen, true, !test_run, true);
}

// The context only points at Application's members and owns none of them, so it mustn't be used
// after they are gone. The graphics entry is the OpenGL renderer's settings under Vulkan as well.
void Application::FillContext() {
  context.scene = &scene;
  context.physics = &physics;
  context.audio = &audio;
  context.window = &window;
  context.camera = &camera;
  context.input = &input;
  context.navigation = &navigation;
  context.graphics = &gl_renderer.Settings();
  context.renderer = &gl_renderer;
  context.localisation = &localisation;
  context.cinematics = &cinematics;
  context.player_controller = &player;
  context.grapple = &grapple;
  context.teleporters = &teleporters;
  context.ragdolls = &ragdolls;
  context.network = &network;
  context.cell_lighting = &cell_lighting;
  context.streaming = &streaming;
  context.plugins = &plugins;
  context.replay = &replay;
}

// A script that can't be read is skipped with a warning and the rest still load. A file that reads
// well but is empty is also warned about, without a reason. Scripts go by their file name, without
// the folder.
void Application::ReadCommandLineScripts() {
  for (const std::string& path : options.scripts) {
    std::string text, why;
    if (ReadScriptText(path, text, why) && !text.empty()) {
      context.script_files.push_back({std::filesystem::path(path).filename().string(), text});
    } else if (!why.empty()) {
      Log("warn ", "Could not read script %s: %s", path.c_str(), why.c_str());
    } else {
      Log("warn ", "Could not read script %s", path.c_str());
    }
  }
}

void Application::RunMainLoop() {
  // The watch has to stay alive for the whole loop, so it's a named local; a temporary would end
  // on this line.
  const TimeOutWatch watch(options.timeout, options.timeout - glfwGetTime());
  while (!window.ShouldClose()) Frame();
  // Zero means no signal came, so a window closed in the usual way logs nothing here.
  if (const int signal = platform::StopRequested())
    Log("info ", "Closing: the system asked the game to end (%s)", signal == SIGINT ? "SIGINT" : "SIGTERM");
}

// The replay and settings are finished first, while all they may read still exists. Scripts stop
// before the scene is cleared, so none runs on destroyed entities.
void Application::Shutdown() {
  Trace("shutdown");
  replay.Finish();
  SaveSettings();
  StopVr(VrSession(), VrFrame());
  network.Leave();
  script_system.Stop();
  audio.Shutdown();
  Trace("audio down");
  ShutdownUi();
  // The scene holds meshes and materials with GPU resources, so it's emptied while the renderer
  // that made them is still up.
  scene.Clear();
  if (using_vulkan) {
    // Physics must let go of the compute system before hair compute stops, or it would keep
    // pointers to something gone.
    physics.SetComputeSystem(nullptr, nullptr, nullptr, nullptr);
    hair_compute.Stop();
    vk_renderer.Shutdown();
    vk_context.Shutdown();
  } else {
    gl_renderer.Shutdown();
  }
  Trace("renderer down");
  // Last, because the OpenGL context or the Vulkan surface depends on the window.
  window.Destroy();
  Trace("window down");
}

}  // namespace qs
