// The benchmark's records and its pure parts: the stage tables with their per-frame hooks, the
// stage list of a run (the ray-tracing variants, `--stage`), the measurements turned into one
// result per stage, the score and the texts of the run's configuration. The runner
// (bench/BenchmarkRunner.h) drives the frames, the report (bench/BenchmarkReport.h) writes them out.
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

namespace qs {

class Scene;
class Navigation;
struct Camera;
struct GraphicsSettings;

namespace bench {

// What a stage's `update` gets each frame.
struct StageContext {
  Scene* scene = nullptr;
  Navigation* navigation = nullptr;
  Camera* camera = nullptr;
  int32_t frame = 0;  // within the stage; 0 is the first warm-up frame
  float time = 0.0f;  // frame x 1/60 s
};

// One entry of a stage table.
struct Stage {
  std::string id;  // `--stage` and the screenshot "bench_" + id + ".png"
  std::string name;
  std::string description;
  std::function<void(Scene&)> build;
  std::function<void(const StageContext&)> update;
  bool gi = false, rt_shadows = false, rt_reflections = false, path_tracing = false;
  int32_t rt_mode = -1;  // -1 leaves the graphics settings alone; 0 compute ray tracer; 1 RT cores
  std::string alias;
};

// One measured frame, milliseconds.
struct FrameSample {
  float frame_ms = 0, gpu_ms = 0, physics_ms = 0, nav_ms = 0, scene_ms = 0, render_submit_ms = 0;
};

struct GpuPassTime {
  std::string name;
  float ms = 0.0f;
};

// One frame's GPU pass times as they came back from the GPU, with the frame of the stage that drew
// it (-1 for a frame of an earlier stage or of none).
struct FramePasses {
  int32_t frame = -1;
  std::vector<GpuPassTime> passes;
};

// One finished stage; the field names are the keys of "results.json".
struct StageResult {
  std::string id, name, description;
  int32_t frames = 0;
  float avg_fps = 0, low1_fps = 0, avg_ms = 0, p50_ms = 0, p99_ms = 0, max_ms = 0;
  float gpu_ms = 0, physics_ms = 0, nav_ms = 0, scene_ms = 0, render_submit_ms = 0;
  int32_t draw_calls = 0, lights = 0, shadow_faces = 0, bodies = 0, agents = 0, particles = 0, entities = 0;
  std::string screenshot;
  std::vector<GpuPassTime> gpu_passes;
};

// ---- the stage tables and their hooks (BenchmarkStages.cpp) ----
// The six standard stages, built fresh on each call.
std::vector<Stage> Stages();
// The five ray-tracing stages, built fresh on each call.
std::vector<Stage> RtxStages();
// Puts the camera on a circle round the centre at time t, looking at the centre.
void OrbitCamera(Camera& camera, float t, glm::vec3 centre, float radius, float height, float speed);
// The lights stage: the shadow-casting lights circle the hall, then the camera orbits.
void MoveLamps(const StageContext& context);
// The AI stage: every agent without a target gets a random one, then the camera orbits.
void RetargetAgents(const StageContext& context);
// rt_reflections and rt_all: down the hall toward -z, swaying.
void DollyCamera(const StageContext& context);
// path_tracing: one fixed view.
void PathTracingCamera(const StageContext& context);
// Yaw and pitch in degrees that look along a direction (normalised here).
void LookAlong(Camera& camera, glm::vec3 direction);

// ---- a run's stages and numbers (BenchmarkResults.cpp) ----
// The stages of a run: the standard table, or in a ray-tracing run each ray-tracing stage as an
// "_rtcores" copy (only with hardware) and a "_compute" copy.
std::vector<Stage> RunStageList(bool rayTracingRun, bool hardwareRt);
// The stage is chosen by the `--stage` text: empty, its id or its alias.
bool IsSelected(const Stage& stage, const std::string& stageText);
// Frames run per stage: N + 60 warm-up frames; N = `--bench-frames`, or 300 (ray tracing) / 600.
int MeasuredFrames(int benchFrames, bool rayTracingRun);
// The frame whose picture is saved and which is not sampled.
inline int ShotFrame(int measured) { return measured / 2 + 60; }
// The stage's numbers from its samples (which it takes); counts, screenshot and passes left empty.
StageResult MakeStageResult(const Stage& stage, std::vector<FrameSample>&& samples);
// Each pass that ran in the frames, in the order first met, with its time summed over them and
// divided by their number (a frame without the pass adds 0); empty for no frames.
std::vector<GpuPassTime> MeanPassTimes(const std::vector<FramePasses>& frames);
// exp of the mean of ln(max(0.01, avg_fps)); 0 for no results.
float GeometricMeanFps(const std::vector<StageResult>& results);
// "TAA + SSR", "TAA", "MSAA 4x" or "no AA", with the render scale or VRS after TAA, "Vulkan, " first
// under Vulkan.
std::string ConfigText(const GraphicsSettings& graphics, bool vrsSupported, bool vulkan);
// The "## RT cores against compute" section of a ray-tracing run.
std::string RtComparison(const std::vector<StageResult>& results, bool hardwareRt);
// The ray-tracing run's score: the geometric mean over the "_rtcores" results (hardware) or all.
float RtScore(const std::vector<StageResult>& results, bool hardwareRt);

}  // namespace bench
}  // namespace qs
