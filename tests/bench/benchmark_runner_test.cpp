// The benchmark loop against a recording host: which stages run, the frames and the shot frame,
// what each sample measures, Esc, the graphics settings kept and put back, and what the report
// is given.
#include "bench/BenchmarkRunner.h"

#include "app/core/Camera.h"
#include "nav/NavComponents.h"
#include "nav/Navigation.h"
#include "render/GlObjects.h"
#include "render/GraphicsSettings.h"
#include "scene/Scene.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace qs {
namespace {

// Each system call moves the clock by its own time, so the samples show which span is which.
class RecordingHost : public bench::RunHost {
 public:
  // vulkan and hardware are off unless a test asks for them before RunStages, so a plain host
  // behaves like OpenGL without ray tracing cores.
  bool vulkan = false;
  bool hardware = false;
  bool buildScenes = false;  // StartStage builds the stage's scene
  int boxes = 0;
  std::vector<int> boxesPerStage;
  // -1 matches no frame, because StartStage sets the frame counter to 0 and it goes up from there.
  int stopAtFrame = -1;   // PollStop says "stop" on this frame of the first stage
  std::vector<std::string> started;
  std::vector<std::string> calls;  // of the frames of the last stage: "shot", "overlay", "present", "present:<path>"
  int frames = 0;
  bool vsync = true;
  bool reported = false;
  std::vector<bench::StageResult> reportedResults;
  std::string engine, gpu, extra;
  float score = 0;
  GraphicsSettings graphics;
  // A copy taken in StartStage, so it holds the settings the run had applied by the time the stage
  // began, while graphics holds what is left after the run.
  GraphicsSettings duringStage;
  Scene scene;
  Camera camera;
  Navigation navigation;

  bool Vulkan() const override { return vulkan; }
  bool HasHardwareRt() override { return hardware; }
  glm::ivec2 Resolution() override { return {320, 180}; }
  // EndRun does nothing here, so once this has switched vsync off, a true value after the run can
  // only have come from SetVsync(true).
  void BeginRun() override { vsync = false; }
  void EndRun() override {}
  void SetVsync(bool on) override { vsync = on; }
  GraphicsSettings& Graphics() override { return graphics; }
  void StartStage(const bench::Stage& stage) override {
    // When off, the scene stays empty and the loop is tested without the cost of building
    // thousands of entities. Clear comes first so that a stage's counts hold nothing from the
    // stage before.
    if (buildScenes) {
      scene.Clear();
      stage.build(scene);
    }
    started.push_back(stage.id);
    // Up to two frames of the previous stage are still queued and come back during the next one.
    // Under their old numbers, 88 and 89 in a 90-frame stage, they would pass for measured frames
    // of the new stage; -1 matches no frame.
    for (bench::FramePasses& earlier : inFlight) earlier.frame = -1;  // the last stage's frames
    // calls and frame start over with every stage, while frames keeps adding up over the whole
    // run.
    calls.clear();
    frame = 0;
    duringStage = graphics;
  }
  // StartStage has already added the running stage to the list, so a size of 1 means the first
  // stage.
  bool PollStop() override { return started.size() == 1 && frame == stopAtFrame; }
  void BeginUi() override {}
  bench::StageContext Context(int f) override { return {&scene, &navigation, &camera, f, f / 60.0f}; }
  // The clock counts nanoseconds, so this is 1 ms. A whole frame adds 1 + 2 + 3 + 4 + 5 + 10 = 25
  // ms, which is 40 fps. Since the steps differ, a span measured from the wrong place gives a
  // wrong total.
  void Navigate(float) override { clock += 1'000'000; }
  void Animate(float) override { clock += 2'000'000; }
  void StepPhysics(float) override { clock += 3'000'000; }
  void UpdateScene(float) override { clock += 4'000'000; }
  float Render(int f, float) override {
    clock += 5'000'000;
    // The stage id comes from started.back(), so StartStage must have run before the first Render.
    if (passesOf) inFlight.push_back({f, passesOf(started.back(), f)});
    return 0.5f;
  }
  // As a GPU gives them: each frame's pass times two frames after it was drawn.
  std::vector<bench::FramePasses> TakeFramePasses() override {
    std::vector<bench::FramePasses> back;
    // The newest two entries stay behind: once frame 2 is queued, frame 0 is handed out. What is
    // left when a stage ends comes back during the next stage, or not at all after the last one.
    while (inFlight.size() > 2) {
      back.push_back(inFlight.front());
      inFlight.pop_front();
    }
    return back;
  }
  // The number after @ is the host's own counter, which goes up in EndUiAndPresent, so it names
  // the frame being drawn at the time of the call.
  void SaveScreenshot(const std::string& path) override { calls.push_back("shot:" + path + "@" + std::to_string(frame)); }
  void DrawOverlay(const bench::OverlayState& o) override {
    calls.push_back("overlay");
    lastOverlay = o;
  }
  void EndUiAndPresent(const std::string& path) override {
    clock += 10'000'000;
    // An ordinary present has an empty path and leaves no entry; a present that also saves a
    // picture is recorded with its path.
    if (!path.empty()) calls.push_back("present:" + path + "@" + std::to_string(frame));
    ++frame;
    ++frames;
  }
  void CountScene(bench::StageResult& r) override {
    r.bodies = 2005;
    // The counts are added to what r already holds, so they are right for a fresh StageResult.
    scene.registry.View<Transform>().Each([&](Transform&) { ++r.entities; });
    scene.registry.View<NavAgent>().Each([&](NavAgent&) { ++r.agents; });
    scene.registry.View<NameComponent>().Each([&](NameComponent& n) { boxes += n.name == "Box"; });
    // Stored and then reset on each call, so the list gets one number per counted stage.
    boxesPerStage.push_back(boxes);
    boxes = 0;
  }
  bool VrsSupported() override { return false; }
  std::string GpuName() override { return "SwiftShader Device"; }
  void Report(const std::string&, const std::vector<bench::StageResult>& results, glm::ivec2, const std::string& e,
              const std::string& g, const std::string& x, float s) override {
    reported = true;
    reportedResults = results;
    engine = e;
    gpu = g;
    extra = x;
    score = s;
  }
  int64_t Now() override { return clock; }

  int frame = 0;
  int64_t clock = 0;
  bench::OverlayState lastOverlay;
  // The passes the GPU ran for a stage's frame; none without it.
  std::function<std::vector<bench::GpuPassTime>(const std::string& stage, int frame)> passesOf;
  std::deque<bench::FramePasses> inFlight;
};

// An empty stage text asks for the whole table. out is the folder put in front of the screenshot's
// file name, as in b/bench_drawcalls.png.
bench::RunOptions Options(const std::string& stage, bool rtx = false) {
  bench::RunOptions o;
  o.rtx = rtx;
  o.frames = 30;
  o.stage = stage;
  o.out = "b";
  return o;
}

// With frames = 30 the stage has 60 warm-up frames and then 30 measured ones, numbered 60 to 89.
// Frame 75 saves the screenshot and is left out of the samples, hence 29.
TEST(BenchRunner, AThirtyFrameStageRunsNinetyFramesAndSamplesTwentyNineOfThem) {
  RecordingHost host;
  test::LogCapture log;
  const auto results = bench::RunStages(host, Options("physics"));
  EXPECT_EQ(host.started, std::vector<std::string>{"physics"});
  EXPECT_EQ(host.frames, 90);
  ASSERT_EQ(results.size(), 1u);
  const bench::StageResult& r = results[0];
  EXPECT_EQ(r.frames, 29);
  EXPECT_FLOAT_EQ(r.nav_ms, 1.0f);
  EXPECT_FLOAT_EQ(r.scene_ms, 6.0f) << "clips and transforms plus transforms and particles";
  EXPECT_FLOAT_EQ(r.physics_ms, 3.0f);
  EXPECT_FLOAT_EQ(r.render_submit_ms, 5.0f);
  EXPECT_FLOAT_EQ(r.avg_ms, 25.0f) << "the whole frame, presenting included";
  EXPECT_FLOAT_EQ(r.gpu_ms, 0.5f);
  EXPECT_EQ(r.bodies, 2005);
  EXPECT_EQ(r.screenshot, "bench_physics.png");
  EXPECT_TRUE(log.Has("info ", "Benchmark 1/1: Physics (2,000 dynamic boxes falling into a pit (Bullet, 60 Hz))"));
  // 1,000 / 25 ms is 40 fps, and because every frame takes equally long, the slowest 1% give the
  // same rate.
  EXPECT_TRUE(log.Has("info ", "  40.0 fps avg, 40.0 fps 1% low, gpu 0.50 ms"));
  EXPECT_TRUE(host.reported);
  EXPECT_EQ(host.engine, "Emberwell (TAA + SSR)");
  EXPECT_EQ(host.gpu, "") << "no GPU name when OpenGL draws";
  EXPECT_LT(host.score, 0.0f) << "the report computes a standard run's score";
  EXPECT_TRUE(host.vsync);
}

TEST(BenchRunner, AFullStandardRunGivesSixResultsInTableOrderFromTheBuiltScenes) {
  // Must be off before the stages build their scenes, because those create meshes and the test has
  // no OpenGL context. The flag is a global, and this test leaves it off.
  glObjectsEnabled = false;
  RecordingHost host;
  host.buildScenes = true;
  test::LogCapture log;
  const auto results = bench::RunStages(host, Options(""));
  std::vector<std::string> ids;
  for (const bench::StageResult& r : results) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"instancing", "drawcalls", "lights", "physics", "ai", "particles"}));
  // Six entries show that CountScene ran once for each stage.
  ASSERT_EQ(host.boxesPerStage.size(), 6u);
  EXPECT_EQ(host.boxesPerStage[0], 20000);
  EXPECT_EQ(results[0].entities, 20003) << "the boxes, the floor, the sun and the player start";
  EXPECT_EQ(results[4].agents, 300);
  EXPECT_TRUE(log.Has("info ", "Benchmark 6/6: Particles (30 emitters, ~90,000 live particles (additive + sorted alpha))"));
  EXPECT_EQ(host.reportedResults.size(), 6u);
}

// Frame 75 lies in the middle of the measured frames. OpenGL saves through SaveScreenshot and then
// still draws that frame's overlay, which makes 90. Vulkan hands the path to EndUiAndPresent, so
// an overlay would end up in the picture; that frame draws none and 89 remain.
TEST(BenchRunner, TheShotFrameIsSavedBeforeItsOverlayOnOpenGlAndWithoutOneOnVulkan) {
  for (bool vulkan : {false, true}) {
    SCOPED_TRACE(vulkan ? "Vulkan" : "OpenGL");
    RecordingHost host;
    host.vulkan = vulkan;
    bench::RunStages(host, Options("drawcalls"));
    const std::string path = "b/bench_drawcalls.png@75";
    std::vector<std::string> around;  // what frame 75 did, between the overlays of frames 74 and 76
    int overlays = 0;
    // Frames 0 to 74 draw 75 overlays, so "after 75 overlays" places the shot behind frame 74's
    // overlay and ahead of the next one drawn.
    for (const std::string& c : host.calls) {
      if (c == "overlay") ++overlays;
      else around.push_back(c + " after " + std::to_string(overlays) + " overlays");
    }
    if (vulkan) {
      EXPECT_EQ(overlays, 89);
      EXPECT_EQ(around, std::vector<std::string>{"present:" + path + " after 75 overlays"});
    } else {
      EXPECT_EQ(overlays, 90);
      EXPECT_EQ(around, std::vector<std::string>{"shot:" + path + " after 75 overlays"});
    }
  }
}

TEST(BenchRunner, TheOverlayShowsProgressWarmUpAndTheLastFramesRate) {
  RecordingHost host;
  bench::RunStages(host, Options("lights"));
  // The last overlay belongs to frame 89. Progress counts the frames finished before it, so it
  // ends at 89/90 and not at 1.
  const bench::OverlayState& o = host.lastOverlay;
  EXPECT_EQ(o.k, 1);
  EXPECT_EQ(o.total, 1);
  EXPECT_EQ(o.name, "Lights");
  EXPECT_FALSE(o.warming_up);
  EXPECT_FLOAT_EQ(o.progress, 89.0f / 90.0f);
  EXPECT_FLOAT_EQ(o.fps, 40.0f);
  EXPECT_FLOAT_EQ(o.gpu_ms, 0.5f);
}

TEST(BenchRunner, EscDuringTheFirstWarmUpWarnsAndReportsNothing) {
  RecordingHost host;
  // Frame 10 is within the 60 warm-up frames, so the first stage has no samples yet and no result
  // to give.
  host.stopAtFrame = 10;
  // Set before the run, so the last check shows that the user's choice survives an early stop.
  host.graphics.ssao = false;
  test::LogCapture log;
  const auto results = bench::RunStages(host, Options(""));
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(host.started.size(), 1u);
  EXPECT_FALSE(host.reported);
  EXPECT_TRUE(log.Has("warn ", "Benchmark stopped early; reporting the stages that finished"));
  EXPECT_TRUE(host.vsync);
  EXPECT_FALSE(host.graphics.ssao);
}

TEST(BenchRunner, AStageTextThatMatchesNothingRunsNothingAndTurnsVsyncBackOn) {
  // The second case is the start of real ids, which go on with _compute or _rtcores, and a partial
  // id doesn't match. The third is a real id, but it belongs to the RTX run, which that case
  // doesn't ask for.
  struct Case {
    const char* stage;
    bool rtx, vulkan;
  } cases[] = {{"nosuch", false, false}, {"rt_gi", true, true}, {"rt_gi_compute", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    RecordingHost host;
    host.vulkan = c.vulkan;
    test::LogCapture log;
    bench::RunStages(host, Options(c.stage, c.rtx));
    EXPECT_TRUE(log.Has("error", std::string("No benchmark stage called '") + c.stage + "'"));
    EXPECT_TRUE(host.started.empty());
    EXPECT_FALSE(host.reported);
    EXPECT_TRUE(host.vsync);
  }
}

TEST(BenchRunner, ARayTracingRunWithoutHardwareRunsComputeStagesAndPutsTheSettingsBack) {
  RecordingHost host;
  host.vulkan = true;
  // The stage overrides all three: MSAA becomes TAA, ssao goes on and rt_hardware goes off. If
  // they already had the stage's values, the checks below couldn't tell an applied setting from an
  // untouched one.
  host.graphics.aa = kAaMsaa;
  host.graphics.ssao = false;
  host.graphics.rt_hardware = true;
  const auto results = bench::RunStages(host, Options("rt_shadows_compute", true));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].name, "Ray-traced shadows (compute)");
  EXPECT_TRUE(host.duringStage.rt_shadows);
  EXPECT_FALSE(host.duringStage.gi);
  EXPECT_FALSE(host.duringStage.rt_hardware);
  EXPECT_EQ(host.duringStage.aa, kAaTaa);
  EXPECT_TRUE(host.duringStage.ssao && host.duringStage.ssr && host.duringStage.sun_shadows);
  EXPECT_EQ(host.graphics.aa, kAaMsaa) << "restored after the run";
  EXPECT_FALSE(host.graphics.ssao);
  EXPECT_FALSE(host.graphics.rt_shadows);
  // The text names the user's MSAA 4x, not the TAA that the stage itself drew with.
  EXPECT_EQ(host.engine, "Emberwell (RTX benchmark, Vulkan, MSAA 4x, compute only)");
  EXPECT_EQ(host.gpu, "SwiftShader Device");
  EXPECT_NE(host.extra.find("This GPU has no hardware ray tracing"), std::string::npos);
  // Without RT cores the score comes from the compute stages. A single stage at 40 fps has a
  // geometric mean of 40.
  EXPECT_NEAR(host.score, 40.0f, 1e-3f);

  // The whole RTX table on a GPU without RT cores: the five compute stages, and no _rtcores id
  // among them.
  RecordingHost all;
  all.vulkan = true;
  bench::RunStages(all, Options("", true));
  EXPECT_EQ(all.started, (std::vector<std::string>{"rt_gi_compute", "rt_shadows_compute", "rt_reflections_compute",
                                                   "path_tracing_compute", "rt_all_compute"}));
}

TEST(BenchRunner, WithHardwareEachRayTracingStageRunsOnRtCoresFirst) {
  RecordingHost host;
  host.vulkan = true;
  host.hardware = true;
  // The full id picks the RT-core variant alone, so the compute variant of the same effect doesn't
  // run.
  bench::RunStages(host, Options("rt_gi_rtcores", true));
  EXPECT_EQ(host.started, std::vector<std::string>{"rt_gi_rtcores"});
  EXPECT_TRUE(host.duringStage.rt_hardware);
  EXPECT_EQ(host.engine, "Emberwell (RTX benchmark, Vulkan, TAA + SSR, RT cores)");
  EXPECT_EQ(host.score, 40.0f) << "the geometric mean of the RT-core stages";
  // The comparison table is written even when just one of its two variants ran.
  EXPECT_NE(host.extra.find("| Stage | RT cores | Compute | Speed-up |"), std::string::npos);
}

TEST(BenchRunner, EachStageReportsOnlyThePassesOfItsOwnMeasuredFramesAveragedOverThem) {
  RecordingHost host;
  host.vulkan = true;
  // Each made-up pass marks one kind of frame, so a frame that is wrongly counted shows up by name
  // or by its time. The path tracing stage runs right before rt_all_compute, so its last two
  // frames come back while rt_all_compute is already drawing.
  host.passesOf = [](const std::string& stage, int f) {
    std::vector<bench::GpuPassTime> passes;
    if (stage == "rt_all_compute") {
      passes.push_back({"ray-traced shadows", f < 60 ? 90.0f : 1.5f});  // warm-up frames are slow
      if (f < 60) passes.push_back({"shader warm-up", 40.0f});
      if (f == 75) passes.push_back({"screenshot copy", 7.0f});
      // Missing from odd frames, which tells an average over all measured frames from one over
      // just the frames that had the pass.
      if (f % 2 == 0) passes.push_back({"GI probes", 2.7f});
    } else {
      passes.push_back({"path tracing", 264.2f});
    }
    return passes;
  };
  const auto results = bench::RunStages(host, Options("", true));
  ASSERT_EQ(results.size(), 5u);
  const bench::StageResult& pathTracing = results[3];
  const bench::StageResult& all = results[4];
  ASSERT_EQ(pathTracing.id, "path_tracing_compute");
  ASSERT_EQ(all.id, "rt_all_compute");
  // frames 60..89 are measured; 75 is the shot; 88 and 89 haven't come back when the stage ends
  const int back = 27, even = 14;
  // Of the 30 measured frames the shot and the last two drop out, which leaves 27. The even ones
  // run from 60 to 86 and are 14, as the shot frame is odd. GI probes therefore average 14 * 2.7 /
  // 27 = 1.4 ms; dividing by its own 14 frames would give 2.7.
  ASSERT_EQ(all.gpu_passes.size(), 2u) << "no path tracing, no warm-up or screenshot pass";
  EXPECT_EQ(all.gpu_passes[0].name, "ray-traced shadows");
  EXPECT_NEAR(all.gpu_passes[0].ms, 1.5f, 1e-5f) << "the warm-up frames' 90 ms left out";
  EXPECT_EQ(all.gpu_passes[1].name, "GI probes");
  EXPECT_NEAR(all.gpu_passes[1].ms, even * 2.7f / back, 1e-5f) << "averaged over every measured frame";
  ASSERT_EQ(pathTracing.gpu_passes.size(), 1u);
  EXPECT_EQ(pathTracing.gpu_passes[0].name, "path tracing");
  EXPECT_NEAR(pathTracing.gpu_passes[0].ms, 264.2f, 1e-3f);
}

TEST(BenchRunner, TheRtxBenchmarkWithoutVulkanRunsTheStandardStages) {
  RecordingHost host;
  test::LogCapture log;
  // ai is an id of the standard table, so finding it shows that the stage text is matched after
  // the run has fallen back from the RTX stages.
  bench::RunStages(host, Options("ai", true));
  EXPECT_TRUE(log.Has("error", "The RTX benchmark needs Vulkan; running the standard stages"));
  EXPECT_EQ(host.started, std::vector<std::string>{"ai"});
  EXPECT_EQ(host.engine, "Emberwell (TAA + SSR)");
  EXPECT_LT(host.score, 0.0f);
}

}  // namespace
}  // namespace qs
