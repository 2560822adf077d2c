// A run's stage list and the numbers made from its measurements: the per-stage statistics, the
// geometric-mean score, the configuration text and the RT cores against compute comparison.
#include "bench/Benchmark.h"

#include "render/GraphicsSettings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qs::bench {
namespace {

// The length is compared first: for "abc" against an 8-character ending the unsigned subtraction
// would wrap round, and compare would throw for a position past the end.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Ends with the header of the table, so RtComparison can append its rows directly; a row must keep
// these four columns.
const char* kHardwareText =
    "The same frames traced by the GPU's ray tracing cores (VK_KHR_ray_query) and by the compute ray tracer (the "
    "shaders' own BVH walk, as on GPUs without them).\n\n| Stage | RT cores | Compute | Speed-up |\n|---|---:|---:|---:|\n";
const char* kNoHardwareText =
    "This GPU has no hardware ray tracing that Vulkan can use (VK_KHR_ray_query), so only the compute ray tracer "
    "ran. An RTX card (or AMD RX 6000 and newer, Intel Arc) runs each stage on its ray tracing cores as well.\n";

}  // namespace

std::vector<Stage> RunStageList(bool rayTracingRun, bool hardwareRt) {
  if (!rayTracingRun) return Stages();
  std::vector<Stage> list;
  // Each stage of the table yields its copies side by side, cores first. The alias is copied
  // unchanged, so choosing by alias runs both copies, while an id with its suffix picks just one.
  for (const Stage& stage : RtxStages()) {
    if (hardwareRt) {
      Stage cores = stage;
      // The comparison finds pairs by this suffix and cuts it off again by length, as it does with
      // the name's " (RT cores)". Changing either text means changing RtComparison and RtScore
      // too.
      cores.id += "_rtcores";
      cores.name += " (RT cores)";
      cores.rt_mode = 1;
      list.push_back(std::move(cores));
    }
    Stage compute = stage;
    compute.id += "_compute";
    compute.name += " (compute)";
    compute.rt_mode = 0;
    list.push_back(std::move(compute));
  }
  return list;
}

// The empty text is tested first and selects everything, so a stage with an empty alias can't be
// matched by any other text.
bool IsSelected(const Stage& stage, const std::string& stageText) {
  return stageText.empty() || stageText == stage.id || stageText == stage.alias;
}

int MeasuredFrames(int benchFrames, bool rayTracingRun) {
  if (benchFrames >= 1) return benchFrames;
  return rayTracingRun ? 300 : 600;
}

StageResult MakeStageResult(const Stage& stage, std::vector<FrameSample>&& samples) {
  const std::vector<FrameSample> taken = std::move(samples);
  // A moved-from vector has no promised content; clearing it gives the caller an empty one to use
  // for the next stage.
  samples.clear();
  StageResult r;
  r.id = stage.id;
  r.name = stage.name;
  r.description = stage.description;
  const size_t n = taken.size();
  r.frames = static_cast<int32_t>(n);
  // Reached when one measured frame was asked for, as that one is the shot frame. Every number
  // stays 0 and the divisions below are skipped.
  if (n == 0) return r;

  // Summed in double, so that adding up many small floats doesn't lose precision.
  double frame = 0, gpu = 0, physics = 0, nav = 0, scene = 0, submit = 0;
  std::vector<float> sorted;
  sorted.reserve(n);
  for (const FrameSample& s : taken) {
    frame += s.frame_ms;
    gpu += s.gpu_ms;
    physics += s.physics_ms;
    nav += s.nav_ms;
    scene += s.scene_ms;
    submit += s.render_submit_ms;
    sorted.push_back(s.frame_ms);
  }
  std::sort(sorted.begin(), sorted.end());
  const double count = static_cast<double>(n);
  r.avg_ms = static_cast<float>(frame / count);
  // Taken from the mean frame time, not as a mean of rates: frames of 10 and 30 ms average 20 ms
  // and give 50 fps, where averaging 100 and 33.3 would give 66.7.
  r.avg_fps = 1000.0f / r.avg_ms;
  r.p50_ms = sorted[n / 2];
  // With 599 samples the index is floor(593.01) = 593 in ascending order; the limit of n - 1 keeps
  // it inside the array.
  r.p99_ms = sorted[std::min(static_cast<size_t>(std::floor(count * 0.99)), n - 1)];
  r.max_ms = sorted[n - 1];
  // The slowest hundredth of the frames, at least one: 599 samples give 5, 50 samples give 1.
  // Their mean time is turned into a rate.
  const size_t k = std::max<size_t>(1, n / 100);
  double slowest = 0;
  for (size_t i = n - k; i < n; ++i) slowest += sorted[i];
  r.low1_fps = static_cast<float>(1000.0 / (slowest / static_cast<double>(k)));
  r.gpu_ms = static_cast<float>(gpu / count);
  r.physics_ms = static_cast<float>(physics / count);
  r.nav_ms = static_cast<float>(nav / count);
  r.scene_ms = static_cast<float>(scene / count);
  r.render_submit_ms = static_cast<float>(submit / count);
  return r;
}

std::vector<GpuPassTime> MeanPassTimes(const std::vector<FramePasses>& frames) {
  std::vector<GpuPassTime> means;
  // Runs in step with means: sums[i] is the total in double for means[i], so both grow together.
  std::vector<double> sums;
  for (const FramePasses& frame : frames) {
    for (const GpuPassTime& pass : frame.passes) {
      auto known = std::find_if(means.begin(), means.end(), [&](const GpuPassTime& m) { return m.name == pass.name; });
      if (known == means.end()) {
        means.push_back({pass.name, 0.0f});
        sums.push_back(0.0);
        // push_back may have moved the elements, so the iterator is taken anew before its index is
        // used.
        known = means.end() - 1;
      }
      sums[size_t(known - means.begin())] += pass.ms;
    }
  }
  // A pass of 2 ms that ran in one of 4 frames gives 0.5. With no frames means is empty, so there
  // is no division by zero.
  for (size_t i = 0; i < means.size(); ++i) means[i].ms = static_cast<float>(sums[i] / double(frames.size()));
  return means;
}

float GeometricMeanFps(const std::vector<StageResult>& results) {
  if (results.empty()) return 0.0f;
  double sum = 0;
  // The floor keeps a stage at 0 fps from giving a logarithm of minus infinity, which would pull
  // the whole score to 0. Stages at 50 and 200 fps score 100.
  for (const StageResult& r : results) sum += std::log(std::max(0.01, static_cast<double>(r.avg_fps)));
  return static_cast<float>(std::exp(sum / static_cast<double>(results.size())));
}

std::string ConfigText(const GraphicsSettings& graphics, bool vrsSupported, bool vulkan) {
  std::string text;
  if (graphics.aa == kAaTaa) {
    text = graphics.ssr ? "TAA + SSR" : "TAA";
    // A reduced render scale takes precedence, and VRS is named only at full scale. A scale of
    // 0.67 gives "TAA, render scale 67%" without SSR.
    if (graphics.render_scale < 0.999f)
      text += ", render scale " + std::to_string(std::lroundf(graphics.render_scale * 100.0f)) + "%";
    else if (graphics.vrs && vrsSupported)
      text += ", VRS";
  } else if (graphics.aa == kAaMsaa) {
    text = "MSAA 4x";
  } else {
    text = "no AA";
  }
  return vulkan ? "Vulkan, " + text : text;
}

std::string RtComparison(const std::vector<StageResult>& results, bool hardwareRt) {
  std::string text = "\n## RT cores against compute\n\n";
  if (!hardwareRt) return text + kNoHardwareText;
  text += kHardwareText;
  for (const StageResult& cores : results) {
    if (!EndsWith(cores.id, "_rtcores")) continue;
    // 8 is the length of "_rtcores": "x_rtcores" becomes "x_compute".
    const std::string computeId = cores.id.substr(0, cores.id.size() - 8) + "_compute";
    auto compute = std::find_if(results.begin(), results.end(),
                                [&](const StageResult& r) { return r.id == computeId; });
    // The partner is absent when `--stage` chose one copy by id or the run stopped between the
    // two; such a stage gets no row.
    if (compute == results.end()) continue;
    // 11 is the length of " (RT cores)", so the row shows the plain stage name.
    const std::string name = cores.name.size() >= 11 ? cores.name.substr(0, cores.name.size() - 11) : std::string();
    char row[256];
    // The speed-up is the ratio of average rates, 90 against 30 fps giving 3.0x; the floor avoids
    // a division by zero.
    std::snprintf(row, sizeof row, "| %s | %.1f fps | %.1f fps | %.1fx |\n", name.c_str(), cores.avg_fps,
                  compute->avg_fps, cores.avg_fps / std::max(0.01f, compute->avg_fps));
    text += row;
  }
  return text;
}

float RtScore(const std::vector<StageResult>& results, bool hardwareRt) {
  if (!hardwareRt) return GeometricMeanFps(results);
  std::vector<StageResult> cores;
  // The compute copies are left out, so they don't pull down the score of a GPU that has the
  // cores.
  for (const StageResult& r : results)
    if (EndsWith(r.id, "_rtcores")) cores.push_back(r);
  return GeometricMeanFps(cores);
}

}  // namespace qs::bench
