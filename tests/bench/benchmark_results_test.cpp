// A stage's numbers from its samples, the geometric-mean score, the frame counts of a run, the
// configuration text and the RT cores against compute section.
#include "bench/Benchmark.h"

#include "render/GraphicsSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace qs {
namespace {

// Frame times 1, 2, ..., n ms in a shuffled order; the other columns constant.
std::vector<bench::FrameSample> Samples(int n) {
  std::vector<bench::FrameSample> samples(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    samples[i].frame_ms = static_cast<float>(i + 1);
    samples[i].gpu_ms = 2.0f;
    // Two values that alternate give a mean that differs from both, so picking a single sample
    // instead of averaging would show.
    samples[i].physics_ms = i % 2 ? 1.0f : 3.0f;
  }
  // The fixed seed gives the same order on each run, and the shuffle makes the percentiles fail
  // unless the code sorts first.
  std::shuffle(samples.begin(), samples.end(), std::mt19937(3));
  return samples;
}

TEST(BenchResults, PercentilesAndTheOnePercentLowComeFromTheSortedFrameTimes) {
  // The expected values match index n / 2 for the median and 99 n / 100, rounded down, for p99:
  // with 599 samples these are 299 and 593. The 1% low averages n / 100 of the slowest frames, but
  // at least one: 5 of 599, and 1 of 29 where the division gives 0.
  struct Case {
    int n;
    float p50, p99, low1;
  } cases[] = {
      {599, 300.0f, 594.0f, 1000.0f / 597.0f},  // sorted[299], sorted[593], the 5 slowest: 595..599
      {29, 15.0f, 29.0f, 1000.0f / 29.0f},      // sorted[14], sorted[28], the single slowest
      {1000, 501.0f, 991.0f, 1000.0f / 995.5f}, // the 10 slowest: 991..1000
  };
  bench::Stage stage;
  stage.id = "physics";
  stage.name = "Physics";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<bench::FrameSample> samples = Samples(c.n);
    const bench::StageResult r = bench::MakeStageResult(stage, std::move(samples));
    EXPECT_EQ(r.id, "physics");
    EXPECT_EQ(r.frames, c.n);
    EXPECT_FLOAT_EQ(r.p50_ms, c.p50);
    EXPECT_FLOAT_EQ(r.p99_ms, c.p99);
    EXPECT_FLOAT_EQ(r.max_ms, static_cast<float>(c.n));
    EXPECT_FLOAT_EQ(r.low1_fps, c.low1);
    // The mean of 1 to n is (n + 1) / 2, so 599 frames average 300 ms.
    EXPECT_FLOAT_EQ(r.avg_ms, (c.n + 1) / 2.0f);
    // The rate comes from the mean frame time; averaging each frame's own rate would give a higher
    // number.
    EXPECT_FLOAT_EQ(r.avg_fps, 1000.0f / r.avg_ms);
    EXPECT_FLOAT_EQ(r.gpu_ms, 2.0f);
    // For n = 29 there are 15 threes and 14 ones, so the mean is 59 / 29.
    EXPECT_FLOAT_EQ(r.physics_ms, (3.0f * ((c.n + 1) / 2) + (c.n / 2)) / c.n) << "threes at even i, ones at odd";
    EXPECT_TRUE(r.screenshot.empty() && r.gpu_passes.empty() && r.bodies == 0) << "left for the runner";
  }
}

TEST(BenchResults, NoSamplesGiveAnAllZeroResultWithTheStageTexts) {
  bench::Stage stage;
  stage.id = "ai";
  stage.description = "300 agents";
  const bench::StageResult r = bench::MakeStageResult(stage, {});
  EXPECT_EQ(r.description, "300 agents");
  EXPECT_EQ(r.frames, 0);
  // A division by the sample count would give NaN here, which equals nothing and would fail these
  // checks.
  EXPECT_EQ(r.avg_fps, 0.0f);
  EXPECT_EQ(r.low1_fps, 0.0f);
  EXPECT_EQ(r.max_ms, 0.0f);
}

bench::StageResult Result(const std::string& id, float fps, const std::string& name = "") {
  bench::StageResult r;
  r.id = id;
  r.name = name;
  r.avg_fps = fps;
  return r;
}

TEST(BenchResults, TheScoreIsTheGeometricMeanWithAFailedStageCountedAsAHundredth) {
  EXPECT_EQ(bench::GeometricMeanFps({}), 0.0f);
  EXPECT_NEAR(bench::GeometricMeanFps({Result("a", 10), Result("b", 1000)}), 100.0f, 1e-3f);
  // One zero in a product would wipe out the whole score. Counting the failed stage as 0.01 fps
  // keeps it above 0, yet pulls it far down.
  const float withFailure = bench::GeometricMeanFps({Result("a", 100), Result("b", 0)});
  EXPECT_NEAR(withFailure, 1.0f, 1e-4f) << "sqrt(100 x 0.01)";
  EXPECT_GT(withFailure, 0.0f);
}

TEST(BenchResults, DefaultAndShortRunsHaveTheirFrameCountsAndShotFrames) {
  // A frame count of 0 means the default, which is halved for the ray-traced stages; a given count
  // holds for both kinds. The shot falls 60 frames of warm-up plus half the measured ones into the
  // stage: 60 + 300 = 360, 60 + 150 = 210, 60 + 15 = 75.
  struct Case {
    int frames;
    bool rt;
    int measured, shot;
  } cases[] = {{0, false, 600, 360}, {0, true, 300, 210}, {30, false, 30, 75}, {30, true, 30, 75}};
  for (const Case& c : cases) {
    EXPECT_EQ(bench::MeasuredFrames(c.frames, c.rt), c.measured);
    EXPECT_EQ(bench::ShotFrame(c.measured), c.shot);
  }
}

TEST(BenchResults, TheConfigurationTextNamesAntiAliasingAndWhatFollowsTaa) {
  struct Case {
    int aa;
    bool ssr;
    float scale;
    bool vrs, vrsSupported, vulkan;
    const char* text;
  } cases[] = {
      {kAaTaa, true, 1.0f, false, false, false, "TAA + SSR"},
      {kAaTaa, false, 1.0f, false, false, true, "Vulkan, TAA"},
      {kAaTaa, true, 0.75f, true, true, false, "TAA + SSR, render scale 75%"},
      {kAaTaa, true, 1.0f, true, true, false, "TAA + SSR, VRS"},
      {kAaTaa, true, 1.0f, true, false, false, "TAA + SSR"},
      {kAaMsaa, true, 0.5f, true, true, false, "MSAA 4x"},
      {kAaOff, true, 1.0f, false, false, true, "Vulkan, no AA"},
  };
  // SSR, render scale and VRS are named only after TAA, so the MSAA row has all of them set and
  // mentions none. VRS also needs support and, as the 75% row shows, gives way to a reduced render
  // scale.
  for (const Case& c : cases) {
    GraphicsSettings g;
    g.aa = c.aa;
    g.ssr = c.ssr;
    g.render_scale = c.scale;
    g.vrs = c.vrs;
    EXPECT_EQ(bench::ConfigText(g, c.vrsSupported, c.vulkan), c.text);
  }
}

TEST(BenchResults, TheComparisonPairsEachRtCoresStageWithItsComputeTwin) {
  const std::vector<bench::StageResult> results = {
      Result("rt_gi_rtcores", 90, "Ray-traced GI (RT cores)"), Result("rt_gi_compute", 30, "Ray-traced GI (compute)"),
      Result("rt_all_rtcores", 40, "Everything (RT cores)"),  // its compute twin never ran
  };
  // Stages pair up by the id in front of "_rtcores" and "_compute". The speed-up is 90 / 30 =
  // 3.0x, and the row's name drops the part in brackets.
  const std::string text = bench::RtComparison(results, true);
  EXPECT_EQ(text.rfind("\n## RT cores against compute\n\nThe same frames traced by", 0), 0u) << text;
  EXPECT_NE(text.find("| Stage | RT cores | Compute | Speed-up |\n|---|---:|---:|---:|\n"
                      "| Ray-traced GI | 90.0 fps | 30.0 fps | 3.0x |\n"),
            std::string::npos)
      << text;
  // A stage without its twin has nothing to be divided by, so it gets no row, but it still counts
  // in the score below: sqrt(90 x 40) = 60.
  EXPECT_EQ(text.find("Everything"), std::string::npos);
  EXPECT_NEAR(bench::RtScore(results, true), std::sqrt(90.0f * 40.0f), 1e-3f) << "only the RT-core stages count";

  const std::vector<bench::StageResult> computeOnly = {Result("rt_gi_compute", 10), Result("rt_all_compute", 1000)};
  EXPECT_EQ(bench::RtComparison(computeOnly, false),
            "\n## RT cores against compute\n\nThis GPU has no hardware ray tracing that Vulkan can use "
            "(VK_KHR_ray_query), so only the compute ray tracer ran. An RTX card (or AMD RX 6000 and newer, Intel "
            "Arc) runs each stage on its ray tracing cores as well.\n");
  // Without ray tracing hardware the compute stages make up the score: sqrt(10 x 1000) = 100.
  EXPECT_NEAR(bench::RtScore(computeOnly, false), 100.0f, 1e-3f);
}

}  // namespace
}  // namespace qs
