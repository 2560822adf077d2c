// The benchmark's own frame loop: the stage list of the run, per stage a fresh scene, warm-up and
// measured frames at a fixed 1/60 s step with each system timed on its own, the GPU pass times of
// the measured frames alone, the screenshot frame, Esc to stop, the saved graphics settings put
// back, and the report at the end. What it drives of
// the application is behind RunHost, so the loop itself runs without a window in tests.
// Main thread only.
//
//   AppBenchmarkHost host(...);              // qs::Application::RunBenchmark's own host
//   qs::bench::RunStages(host, options);     // returns after the report (or the stop)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec2.hpp>

#include "bench/Benchmark.h"

namespace qs {

struct GraphicsSettings;

namespace bench {

// What the command line asked for.
struct RunOptions {
  bool rtx = false;      // "--rtx-benchmark"
  int frames = 0;        // "--bench-frames"; 0 when absent
  std::string stage;     // "--stage"; empty runs every stage
  std::string out = "benchmark";
};

// What the overlay shows on one frame.
struct OverlayState {
  int k = 0, total = 0;
  std::string name, description;
  float progress = 0.0f;
  bool warming_up = false;
  float fps = 0.0f, gpu_ms = 0.0f;
};

// The application's side of the run, called in the loop's fixed order.
class RunHost {
 public:
  virtual ~RunHost() = default;
  virtual bool Vulkan() const = 0;
  // Ray queries and the hardware variants of the ray-tracing shaders are there.
  virtual bool HasHardwareRt() = 0;
  // The report's picture size.
  virtual glm::ivec2 Resolution() = 0;
  // Vertical sync off, cursor released, the statistics overlay off, the timestamp queries made.
  virtual void BeginRun() = 0;
  // The timestamp queries deleted.
  virtual void EndRun() = 0;
  virtual void SetVsync(bool on) = 0;
  virtual GraphicsSettings& Graphics() = 0;
  // Cleared scene with default world settings, named, built by the stage and started as a level;
  // the window title names the stage.
  virtual void StartStage(const Stage& stage) = 0;
  // Polls the window; true when it was asked to close or Esc went down.
  virtual bool PollStop() = 0;
  virtual void BeginUi() = 0;
  virtual StageContext Context(int frame) = 0;
  virtual void Navigate(float dt) = 0;
  virtual void Animate(float dt) = 0;
  virtual void StepPhysics(float dt) = 0;
  virtual void UpdateScene(float dt) = 0;
  // Renders frame f; returns the GPU time to show (the last one measured).
  virtual float Render(int frame, float dt) = 0;
  // OpenGL only: the back buffer as a PNG before the overlay.
  virtual void SaveScreenshot(const std::string& path) = 0;
  virtual void DrawOverlay(const OverlayState& overlay) = 0;
  // Ends the UI frame and presents; a path writes that frame's picture (Vulkan).
  virtual void EndUiAndPresent(const std::string& screenshotPath) = 0;
  // Every frame whose GPU pass times came back since the last call, oldest first, each with the
  // frame of the current stage that drew it (-1 for one of an earlier stage).
  virtual std::vector<FramePasses> TakeFramePasses() = 0;
  // The counts after a stage's last frame.
  virtual void CountScene(StageResult& result) = 0;
  virtual bool VrsSupported() = 0;
  virtual std::string GpuName() = 0;
  virtual void Report(const std::string& folder, const std::vector<StageResult>& results, glm::ivec2 resolution,
                      const std::string& engine, const std::string& gpuName, const std::string& extraMarkdown,
                      float score) = 0;
  // A monotonic clock in nanoseconds.
  virtual int64_t Now() = 0;
};

// The whole run; returns the results it reported (none after a stop in the first stage or when no
// stage matched).
std::vector<StageResult> RunStages(RunHost& host, const RunOptions& options);

}  // namespace bench
}  // namespace qs
