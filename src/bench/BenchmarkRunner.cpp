// The benchmark loop in its fixed order: stage list and selection, the nine graphics settings kept
// and put back, per stage its scene and frames, the samples of the measured frames and the report.
#include "bench/BenchmarkRunner.h"

#include "app/core/Log.h"
#include "render/GraphicsSettings.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace qs::bench {
namespace {

// The simulation moves on by this fixed step however long a frame took, so a slow and a fast
// machine go through the same stage times.
constexpr float kStep = 1.0f / 60.0f;
// ShotFrame in Benchmark.h adds the same 60 as a literal; the two have to change together, or the
// shot leaves the middle of the measured frames.
constexpr int kWarmUp = 60;

// The nine settings a ray-tracing stage may change.
struct SavedGraphics {
  bool gi, path_tracing, rt_shadows, rt_reflections, rt_hardware, ssao, ssr, sun_shadows;
  int aa;
  explicit SavedGraphics(const GraphicsSettings& g)
      : gi(g.gi), path_tracing(g.path_tracing), rt_shadows(g.rt_shadows), rt_reflections(g.rt_reflections),
        rt_hardware(g.rt_hardware), ssao(g.ssao), ssr(g.ssr), sun_shadows(g.sun_shadows), aa(g.aa) {}
  // Has to cover each field that ApplyStageGraphics writes; one added there and not here would
  // stay changed after the run.
  void Restore(GraphicsSettings& g) const {
    g.gi = gi;
    g.path_tracing = path_tracing;
    g.rt_shadows = rt_shadows;
    g.rt_reflections = rt_reflections;
    g.rt_hardware = rt_hardware;
    g.ssao = ssao;
    g.ssr = ssr;
    g.sun_shadows = sun_shadows;
    g.aa = aa;
  }
};

void ApplyStageGraphics(const Stage& stage, GraphicsSettings& g) {
  // Standard stages have mode -1 and run with the settings as they are. For the others every field
  // below is set, so nothing carries over from the stage before.
  if (stage.rt_mode < 0) return;
  g.gi = stage.gi;
  g.path_tracing = stage.path_tracing;
  g.rt_shadows = stage.rt_shadows;
  g.rt_reflections = stage.rt_reflections;
  g.rt_hardware = stage.rt_mode == 1;
  g.aa = kAaTaa;
  g.ssao = true;
  g.ssr = true;
  g.sun_shadows = true;
}

std::string FileName(const std::string& path) {
  // Accepts both separators and cuts after the last one: "out/bench_a.png" gives "bench_a.png".
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Clock values are in nanoseconds: a difference of 2,500,000 gives 2.5 ms.
double Ms(int64_t from, int64_t to) { return static_cast<double>(to - from) / 1e6; }

}  // namespace

std::vector<StageResult> RunStages(RunHost& host, const RunOptions& options) {
  const bool vulkan = host.Vulkan();
  // Without Vulkan a ray-tracing request falls back to the standard stages, with their frame
  // count, score and configuration text.
  const bool rayTracing = options.rtx && vulkan;
  const int measured = MeasuredFrames(options.frames, rayTracing);
  const glm::ivec2 resolution = host.Resolution();
  host.BeginRun();
  std::error_code ignored;
  std::filesystem::create_directories(options.out, ignored);  // the report says when it can't be made
  if (options.rtx && !vulkan) Log("error", "The RTX benchmark needs Vulkan; running the standard stages");

  const bool hardware = rayTracing && host.HasHardwareRt();
  std::vector<Stage> stages;
  for (Stage& stage : RunStageList(rayTracing, hardware))
    if (IsSelected(stage, options.stage)) stages.push_back(std::move(stage));
  const int total = static_cast<int>(stages.size());
  // No return here: the loop is skipped, and the closing steps still run, with no report for the
  // empty results.
  if (total == 0) Log("error", "No benchmark stage called '%s'", options.stage.c_str());

  GraphicsSettings& graphics = host.Graphics();
  // Has to be taken before the first ApplyStageGraphics, or a stage's settings would be kept as
  // the user's.
  const SavedGraphics saved(graphics);
  std::vector<StageResult> results;
  std::vector<FrameSample> samples;
  bool stopped = false;

  for (int k = 1; k <= total && !stopped; ++k) {
    const Stage& stage = stages[k - 1];
    Log("info ", "Benchmark %d/%d: %s (%s)", k, total, stage.name.c_str(), stage.description.c_str());
    ApplyStageGraphics(stage, graphics);
    host.StartStage(stage);

    samples.clear();
    // Reserved again for each stage because MakeStageResult took the earlier storage; growing
    // during the measured frames would add to their time.
    samples.reserve(static_cast<size_t>(measured));
    const std::string shotPath = (std::filesystem::path(options.out) / ("bench_" + stage.id + ".png")).string();
    const int shotFrame = ShotFrame(measured);
    float gpuMs = 0.0f;
    // Read after StartStage, so the work of starting the stage is not counted in the first frame.
    int64_t previous = host.Now();
    std::vector<FramePasses> passes;  // of the measured frames, as they come back
    // With 600 measured frames this accepts 60 to 659 without 360, so 599 samples. It also rejects
    // the -1 of passes that belong to no frame of this stage.
    auto measuredFrame = [&](int f) { return f >= kWarmUp && f < measured + kWarmUp && f != shotFrame; };

    for (int f = 0; f < measured + kWarmUp; ++f) {
      if (host.PollStop()) {
        stopped = true;
        break;
      }
      host.BeginUi();
      // The hook is optional, and calling an empty std::function would throw.
      if (stage.update) stage.update(host.Context(f));
      const int64_t t0 = host.Now();
      host.Navigate(kStep);
      const int64_t t1 = host.Now();
      host.Animate(kStep);
      const int64_t t2 = host.Now();
      host.StepPhysics(kStep);
      const int64_t t3 = host.Now();
      host.UpdateScene(kStep);
      const int64_t t4 = host.Now();
      gpuMs = host.Render(f, kStep);
      const int64_t t5 = host.Now();
      // GPU times are matched by the frame that drew them, not by f, since they may come back some
      // frames later.
      for (FramePasses& back : host.TakeFramePasses())
        if (measuredFrame(back.frame)) passes.push_back(std::move(back));

      const bool shot = f == shotFrame;
      // The picture is taken before the overlay is drawn. Under Vulkan it is saved while
      // presenting, so the overlay is left out of that one frame instead.
      if (shot && !vulkan) host.SaveScreenshot(shotPath);
      OverlayState overlay;
      overlay.k = k;
      overlay.total = total;
      overlay.name = stage.name;
      overlay.description = stage.description;
      overlay.progress = static_cast<float>(f) / static_cast<float>(measured + kWarmUp);
      overlay.warming_up = f < kWarmUp;
      overlay.fps = samples.empty() ? 0.0f : 1000.0f / std::max(0.001f, samples.back().frame_ms);
      overlay.gpu_ms = gpuMs;
      if (!(shot && vulkan)) host.DrawOverlay(overlay);
      host.EndUiAndPresent(shot && vulkan ? shotPath : std::string());

      const int64_t now = host.Now();
      const int64_t frameTime = now - previous;
      // Moved on in every frame, sampled or not: the cost of the screenshot falls into the shot
      // frame and doesn't spill into the sample after it.
      previous = now;
      if (measuredFrame(f)) {
        FrameSample s;
        s.frame_ms = static_cast<float>(static_cast<double>(frameTime) / 1e6);
        s.gpu_ms = gpuMs;
        s.physics_ms = static_cast<float>(Ms(t2, t3));
        s.nav_ms = static_cast<float>(Ms(t0, t1));
        // Animation runs before physics and the scene update after it, so this time is the sum of
        // two spans.
        s.scene_ms = static_cast<float>(Ms(t3, t4) + Ms(t1, t2));
        s.render_submit_ms = static_cast<float>(Ms(t4, t5));
        samples.push_back(s);
      }
    }
    // Leaves before a result is made: a stage cut short is dropped, not reported from part of its
    // frames.
    if (stopped) break;

    StageResult result = MakeStageResult(stage, std::move(samples));
    // Comes after MakeStageResult, which builds a new result with the counts at 0, and before the
    // next StartStage, while this stage is still the current one.
    host.CountScene(result);
    result.gpu_passes = MeanPassTimes(passes);
    result.screenshot = FileName(shotPath);
    Log("info ", "  %.1f fps avg, %.1f fps 1%% low, gpu %.2f ms", result.avg_fps, result.low1_fps, result.gpu_ms);
    results.push_back(std::move(result));
  }

  // Reached after an early stop as well, so the run is ended and the settings are put back either
  // way.
  host.EndRun();
  saved.Restore(graphics);
  if (stopped) Log("warn ", "Benchmark stopped early; reporting the stages that finished");

  if (!results.empty()) {
    std::string config = ConfigText(graphics, host.VrsSupported(), vulkan);
    std::string extra;
    // Negative leaves the score to ReportScore, which takes the geometric mean of all stages; a
    // ray-tracing run sets its own below.
    float score = -1.0f;
    if (rayTracing) {
      extra = RtComparison(results, hardware);
      score = RtScore(results, hardware);
      config = "RTX benchmark, " + config + (hardware ? ", RT cores" : ", compute only");
    }
    host.Report(options.out, results, resolution, "Emberwell (" + config + ")", vulkan ? host.GpuName() : "", extra,
                score);
  }
  host.SetVsync(true);
  return results;
}

}  // namespace qs::bench
