// qs::Application::RunBenchmark: the application's side of the benchmark loop. The loop itself is
// bench/BenchmarkRunner.cpp; this host hands it the window, the scene and the systems it times, the
// renderer in use with its GPU timestamps and its frames' pass times, and the report.
#include "app/Application.h"

#include "app/core/GlLoader.h"
#include "app/core/Log.h"
#include "bench/BenchmarkReport.h"
#include "bench/BenchmarkRunner.h"
#include "nav/NavComponents.h"
#include "render/RenderComponents.h"

#include <imgui.h>

#include <array>
#include <chrono>
#include <unordered_map>
#include <vector>

namespace qs {
namespace {

constexpr int kKeyEscape = 256;

// Needs an ImGui frame already open, so the host's method of the same name calls it only once the
// UI has started.
void DrawOverlay(const bench::OverlayState& o) {
  ImGui::SetNextWindowPos(ImVec2(16.0f, 16.0f), ImGuiCond_Always, ImVec2(0.0f, 0.0f));
  ImGui::SetNextWindowBgAlpha(0.6f);
  const ImGuiWindowFlags flags =
      ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoInputs;
  if (ImGui::Begin("##bench", nullptr, flags)) {
    ImGui::Text("BENCHMARK  %d / %d   %s", o.k, o.total, o.name.c_str());
    ImGui::TextDisabled("%s", o.description.c_str());
    ImGui::ProgressBar(o.progress, ImVec2(360.0f, 0.0f), o.warming_up ? "warming up" : "");
    ImGui::Text("%.0f fps   gpu %.2f ms", o.fps, o.gpu_ms);
    ImGui::TextDisabled("Esc to stop");
  }
  // ImGui requires End for every Begin, even one that returned false, so this stays outside the
  // if.
  ImGui::End();
}

}  // namespace

// A nested class shares the application's members with the benchmark's run.
class Application::BenchmarkHost final : public bench::RunHost {
 public:
  explicit BenchmarkHost(Application& app) : a(app) {}

  bool Vulkan() const override { return a.using_vulkan; }
  bool HasHardwareRt() override { return a.using_vulkan && a.vk_renderer.HasHardwareRt(); }
  glm::ivec2 Resolution() override {
    glm::ivec2 size = a.window.FramebufferSize();
    // A Vulkan window can report an empty framebuffer, for example while minimised; the
    // swapchain's extent then stands in, so the result is not 0 x 0 while a swapchain exists.
    if (a.using_vulkan && (size.x < 1 || size.y < 1))
      size = {static_cast<int>(a.vk_context.swapchainExtent.width),
              static_cast<int>(a.vk_context.swapchainExtent.height)};
    return size;
  }
  void BeginRun() override {
    // With vsync on, the wait for the display would cap the frame rate and hide the real frame
    // cost.
    a.window.SetSwapInterval(false);
    a.window.SetCursorCaptured(false);
    a.stats_overlay = false;
    // Query names exist only under OpenGL, so creation here and deletion in EndRun sit behind the
    // same test.
    if (!a.using_vulkan) glGenQueries(static_cast<GLsizei>(queries.size()), queries.data());
  }
  void EndRun() override {
    if (!a.using_vulkan) glDeleteQueries(static_cast<GLsizei>(queries.size()), queries.data());
  }
  void SetVsync(bool on) override { a.window.SetSwapInterval(on); }
  // Both renderers take their settings from this one object: Render copies it to the Vulkan side
  // before each frame, so a change made here takes effect there on the next frame.
  GraphicsSettings& Graphics() override { return a.gl_renderer.Settings(); }
  void StartStage(const bench::Stage& stage) override {
    a.scene.Clear();
    a.scene.settings = WorldSettings{};
    a.scene.name = "Benchmark: " + stage.name;
    if (stage.build) stage.build(a.scene);
    // The stage's builder has just placed its entities; their world transforms must be current
    // before StartScene hands the scene to the subsystems.
    a.scene.UpdateWorldTransforms();
    a.StartScene();
    a.window.SetTitle("Emberwell benchmark - " + stage.name);
    gpu_ms = 0.0f;
    // Frame numbers belong to one stage. Pass times that arrive late from the previous stage no
    // longer find their serial here and come back as frame -1.
    stage_frames.clear();
  }
  bool PollStop() override {
    // Events are polled first, so the close request and the key state below are this frame's.
    a.window.PollEvents();
    return a.window.ShouldClose() || a.window.KeyPressed(kKeyEscape);
  }
  void BeginUi() override {
    if (a.ui_started) a.BeginUiFrame();
  }
  bench::StageContext Context(int frame) override {
    // Stage time comes from the frame number at a fixed 1/60 s, not from the clock: frame 120 is
    // at 2.0 s on any machine, so stages that animate by it show the same picture for the same
    // frame.
    return {&a.scene, &a.navigation, &a.camera, frame, static_cast<float>(frame) * 0.016666668f};
  }
  void Navigate(float dt) override { a.navigation.Update(a.scene, &a.physics, dt); }
  void Animate(float dt) override {
    a.scene.UpdateClips(dt);
    a.scene.UpdateWorldTransforms();
  }
  void StepPhysics(float dt) override {
    a.physics.viewPosition = a.camera.position;
    PhysicsWorld::CharacterInput idle;  // no movement, no jump, jump speed 5.5
    a.physics.Step(dt, a.scene, idle);
  }
  void UpdateScene(float dt) override {
    a.scene.UpdateWorldTransforms();
    a.scene.UpdateEmitters(dt);
  }
  float Render(int frame, float dt) override {
    if (a.using_vulkan) {
      a.SyncVkRendererSettings();
      // When no frame could begin, nothing is drawn and no serial is recorded; frame_begun tells
      // EndUiAndPresent to skip presenting.
      a.frame_begun = a.vk_context.BeginFrame(true);
      if (a.frame_begun) {
        a.vk_renderer.Render(a.scene, a.camera, dt);
        stage_frames[a.gl_renderer.ActiveFrameSerial()] = frame;
      }
      gpu_ms = static_cast<float>(a.vk_context.gpuFrameMs);
      return gpu_ms;
    }
    // Four slots of a begin and an end timestamp: a slot is read when it comes round again.
    const int slot = frame % 4;
    // With consecutive frames, frame 5 uses slot 1 (queries 2 and 3) and first reads what frame 1
    // wrote there. Asking for GL_QUERY_RESULT waits until the value is ready, so the four-frame
    // distance keeps that wait short. Until a slot has been issued there is nothing to read and
    // gpu_ms keeps its value.
    if (issued[slot]) {
      GLuint64 begin = 0, end = 0;
      glGetQueryObjectui64v(queries[slot * 2], GL_QUERY_RESULT, &begin);
      glGetQueryObjectui64v(queries[slot * 2 + 1], GL_QUERY_RESULT, &end);
      // Timestamps are in nanoseconds: a difference of 4,200,000 gives 4.2 ms.
      gpu_ms = static_cast<float>(static_cast<double>(end - begin) / 1e6);
    }
    glQueryCounter(queries[slot * 2], GL_TIMESTAMP);
    a.gl_renderer.Render(a.scene, a.camera, a.window.FramebufferSize(), dt);
    glQueryCounter(queries[slot * 2 + 1], GL_TIMESTAMP);
    issued[slot] = true;
    // Pass times are read back later under the renderer's serial; this entry lets TakeFramePasses
    // turn that serial into the stage's frame number.
    stage_frames[a.gl_renderer.ActiveFrameSerial()] = frame;
    return gpu_ms;
  }
  std::vector<bench::FramePasses> TakeFramePasses() override {
    std::vector<bench::FramePasses> back;
    for (const FramePassTimes& read : a.gl_renderer.ActiveRecentPasses()) {
      // The recent list can still hold frames handed out by an earlier call; only serials above
      // the last one taken are new. This relies on the list being in rising order.
      if (read.serial <= taken_serial) continue;
      taken_serial = read.serial;
      const auto drawn = stage_frames.find(read.serial);
      bench::FramePasses frame{drawn == stage_frames.end() ? -1 : drawn->second, {}};
      for (const auto& [name, ms] : read.passes) frame.passes.push_back({name, ms});
      back.push_back(std::move(frame));
    }
    return back;
  }
  void SaveScreenshot(const std::string& path) override { a.SaveScreenshotGl(path); }
  void DrawOverlay(const bench::OverlayState& overlay) override {
    // The qs:: qualifier is needed: the plain name would find this method and call itself without
    // end.
    if (a.ui_started) qs::DrawOverlay(overlay);
  }
  // An open UI frame must be closed on each path: DrawUi does it when there is an image to draw
  // on, EndFrame when Vulkan skipped the frame. The screenshot path is used only by the Vulkan
  // present; SaveScreenshot is the OpenGL way.
  void EndUiAndPresent(const std::string& screenshotPath) override {
    if (!a.using_vulkan) {
      a.DrawUi();
      a.window.SwapBuffers();
    } else if (a.frame_begun) {
      a.DrawUi();
      a.PresentVulkan(screenshotPath);
    } else if (a.ui_started) {
      ImGui::EndFrame();  // a skipped frame draws nothing
    }
  }
  void CountScene(bench::StageResult& r) override {
    const RenderStats& stats = a.gl_renderer.ActiveStats();
    r.draw_calls = static_cast<int32_t>(stats.draws);
    r.lights = static_cast<int32_t>(stats.lights);
    r.shadow_faces = static_cast<int32_t>(stats.shadow_faces);
    r.bodies = static_cast<int32_t>(a.physics.BodyCount());
    Registry& registry = a.scene.registry;
    // The three counts below are added to what the result already holds, so it must arrive with
    // them at zero.
    registry.View<NavAgent>().Each([&](NavAgent&) { ++r.agents; });
    registry.View<ParticleEmitter>().Each([&](ParticleEmitter& e) { r.particles += e.live; });
    registry.View<Transform>().Each([&](Transform&) { ++r.entities; });
  }
  bool VrsSupported() override { return a.gl_renderer.ActiveStats().vrs_supported; }
  std::string GpuName() override { return a.vk_context.deviceName; }
  void Report(const std::string& folder, const std::vector<bench::StageResult>& results, glm::ivec2 resolution,
              const std::string& engine, const std::string& gpuName, const std::string& extraMarkdown,
              float score) override {
    bench::WriteReport(folder, results, resolution.x, resolution.y, engine, gpuName, extraMarkdown, score);
  }
  int64_t Now() override {
    // The steady clock never jumps back, but its start is arbitrary: only differences between two
    // calls mean anything.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

 private:
  Application& a;
  // Slot s owns queries 2s (begin) and 2s + 1 (end), so this size must stay twice that of issued.
  std::array<GLuint, 8> queries{};
  std::array<bool, 4> issued{};  // for the whole run, not per stage
  float gpu_ms = 0.0f;
  std::unordered_map<uint64_t, int> stage_frames;  // the renderer's frame serial -> this stage's frame
  // Not reset between stages, so passes already taken are not reported again in the next one.
  uint64_t taken_serial = 0;
};

void Application::RunBenchmark() {
  // The host lives on this stack frame and holds a reference to the application; RunStages uses it
  // only until it returns.
  BenchmarkHost host(*this);
  bench::RunOptions run;
  run.rtx = options.rtx_benchmark;
  run.frames = options.bench_frames;
  run.stage = options.bench_stage;
  run.out = options.bench_out;
  bench::RunStages(host, run);
}

}  // namespace qs
