// Runs of the real player with "--benchmark" and "--rtx-benchmark": the log, "results.json",
// "results.md" and the screenshots, on OpenGL (llvmpipe) and Vulkan (SwiftShader).
#include "support/PlayerRunner.h"
#include "support/PlayerSettings.h"
#include "support/Png.h"
#include "support/SwiftShader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qs {
namespace {

namespace fs = std::filesystem;

struct BenchRun {
  std::unique_ptr<test::TempDir> user;  // only when the run was given its settings
  test::PlayerRun run;
  fs::path out;
  nlohmann::json results;
  std::string markdown;
  bool Logged(const std::string& text) const { return run.log.find(text) != std::string::npos; }
};

// `graphics`, when given, is laid over the low quality row as the run's saved settings; without
// it the run starts as a first run on this machine does.
BenchRun Benchmark(std::vector<std::string> args, double timeLimit = 240,
                   const std::map<std::string, std::string>& env = {}, const std::string& graphics = "") {
  test::PlayerRunOptions options;
  options.args = std::move(args);
  options.args.insert(options.args.end(), {"--out", "b"});
  options.env = env;
  options.env["QS_AUDIO_NULL"] = "1";
  options.env["VK_ICD_FILENAMES"] = qs::test::kSwiftShaderIcd;
  options.timeLimitSeconds = timeLimit;
  BenchRun bench;
  if (!graphics.empty()) {
    bench.user = std::make_unique<test::TempDir>();
    options.userDir = bench.user->path();
    test::WritePlainSettings(options, graphics);
  }
  bench.run = test::RunPlayer(options);
  bench.out = bench.run.userDir / "b";
  const std::string json = test::ReadText(bench.out / "results.json");
  if (!json.empty()) bench.results = nlohmann::json::parse(json, nullptr, false);
  bench.markdown = test::ReadText(bench.out / "results.md");
  return bench;
}

// Distinct colours of a picture: a scene of lit crates has many, a blank frame one.
size_t Colours(const test::Picture& picture) {
  std::set<int> colours;
  for (size_t i = 0; i + 2 < picture.rgb.size(); i += 3)
    colours.insert(picture.rgb[i] << 16 | picture.rgb[i + 1] << 8 | picture.rgb[i + 2]);
  return colours.size();
}

TEST(BenchmarkRun, ThePhysicsStageOnOpenGlWritesItsReportAndScreenshot) {
  const BenchRun b = Benchmark({"--opengl", "--size", "320", "180", "--benchmark", "--stage", "physics",
                                "--bench-frames", "30"});
  ASSERT_EQ(b.run.exitCode, 0) << b.run.standardError;
  EXPECT_TRUE(b.Logged("info  Benchmark 1/1: Physics (2,000 dynamic boxes falling into a pit (Bullet, 60 Hz))\n"))
      << b.run.log;
  EXPECT_TRUE(b.Logged(" fps 1% low, gpu ")) << "the per-stage line";
  EXPECT_TRUE(b.Logged("info  ==================== BENCHMARK RESULTS (320x180) ====================\n"));
  EXPECT_TRUE(b.Logged("info    physics  "));
  EXPECT_TRUE(b.Logged("  (geometric mean of average FPS)\n"));
  EXPECT_TRUE(b.Logged("info    SCORE "));
  EXPECT_TRUE(b.Logged("info    Report written to " + b.out.string() + "\n")) << b.run.log;

  ASSERT_TRUE(b.results.is_object()) << "results.json";
  // The configuration is this machine's saved graphics (llvmpipe's first run: a low preset).
  const std::string engine = b.results["engine"];
  EXPECT_EQ(engine.rfind("Emberwell (", 0), 0u) << engine;
  EXPECT_NE(engine.find("AA"), std::string::npos) << engine;
  ASSERT_EQ(b.results["stages"].size(), 1u);
  const nlohmann::json& stage = b.results["stages"][0];
  EXPECT_EQ(stage.size(), 24u);
  EXPECT_EQ(stage["id"], "physics");
  EXPECT_EQ(stage["frames"], 29);
  EXPECT_GE(stage["bodies"].get<int>(), 2005);
  EXPECT_GE(stage["entities"].get<int>(), 2007);
  EXPECT_EQ(stage["screenshot"], "bench_physics.png");
  EXPECT_GT(stage["avg_fps"].get<double>(), 0.0);
  EXPECT_GT(stage["draw_calls"].get<int>(), 0);
  EXPECT_GT(stage["physics_ms"].get<double>(), 0.0);
  // the measured frames' own pass times, from OpenGL's timestamp queries
  double opaque = -1.0;
  for (const nlohmann::json& pass : stage["gpu_passes"])
    if (pass[0] == "sky + opaque") opaque = pass[1].get<double>();
  EXPECT_GT(opaque, 0.0) << stage["gpu_passes"].dump();
  const std::string json = test::ReadText(b.out / "results.json");
  EXPECT_LT(json.find("\"engine\""), json.find("\"resolution\""));
  EXPECT_LT(json.find("\"agents\""), json.find("\"avg_fps\"")) << "a stage's keys are sorted too";

  test::Picture shot;
  ASSERT_TRUE(test::ReadPicture((b.out / "bench_physics.png").string(), shot));
  EXPECT_EQ(shot.width, 320);
  EXPECT_EQ(shot.height, 180);
  EXPECT_GT(Colours(shot), 50u) << "the lit crates, not one colour";

  EXPECT_EQ(b.markdown.rfind("# " + engine + " benchmark\n\n**Score: ", 0), 0u) << b.markdown;
  EXPECT_NE(b.markdown.find("```\nCPU: "), std::string::npos);
  EXPECT_NE(b.markdown.find("\nGPU: llvmpipe"), std::string::npos) << b.markdown;
  EXPECT_NE(b.markdown.find("\nOpenGL: "), std::string::npos);
  EXPECT_NE(b.markdown.find("\n| Physics | 2,000 dynamic boxes falling into a pit (Bullet, 60 Hz) | "), std::string::npos);
  EXPECT_NE(b.markdown.find("\n- **Physics:** "), std::string::npos);
}

// Every stage with its 60 warm-up frames: llvmpipe shades vertices on one thread, so the scenes'
// vertex counts set the cost and the window size hardly does. 32 x 18 is the smallest size whose
// frame still runs every pass (bloom needs a 16-pixel half size); the sun's shadows, which stay
// on, come from a 256-texel atlas and reach 8 m, so their casters are the few near the camera.
TEST(BenchmarkRun, AFullStandardRunOnOpenGlMeasuresTheSixStagesInTableOrder) {
  const BenchRun b = Benchmark({"--opengl", "--size", "32", "18", "--benchmark", "--bench-frames", "30"}, 270, {},
                               R"({"shadow_resolution": 256, "shadow_distance": 8})");
  ASSERT_FALSE(b.run.timedOut);
  ASSERT_EQ(b.run.exitCode, 0) << b.run.standardError;

  // `content`: what the stage's builder adds besides the floor and the player start (the sun
  // counts: the night scene has none).
  struct Row {
    const char* id;
    const char* title;  // the log's "name (description)"
    int content;
  };
  const Row rows[] = {
      {"instancing", "Instancing (20,000 boxes sharing one mesh, sun shadows on)", 20000 + 1},
      {"drawcalls", "Draw calls (3,000 unique meshes (no instancing), sun shadows on)", 3000 + 1},
      {"lights", "Lights (1,000 point lights + 8 moving shadowed lamps among 400 pillars, night)", 400 + 1000 + 8},
      {"physics", "Physics (2,000 dynamic boxes falling into a pit (Bullet, 60 Hz))", 4 + 2000 + 1},
      {"ai", "Navmesh AI (300 Detour crowd agents re-planning across a maze)", 90 + 300 + 1},
      {"particles", "Particles (30 emitters, ~90,000 live particles (additive + sorted alpha))", 30 + 1},
  };
  size_t logged = 0;
  for (size_t k = 0; k < std::size(rows); ++k) {
    const std::string line = "info  Benchmark " + std::to_string(k + 1) + "/6: " + rows[k].title + "\n";
    const size_t at = b.run.log.find(line, logged);
    ASSERT_NE(at, std::string::npos) << line << b.run.log;
    logged = at;
  }
  EXPECT_NE(b.run.log.find("info    SCORE ", logged), std::string::npos) << b.run.log;
  EXPECT_TRUE(b.Logged("info    Report written to " + b.out.string() + "\n")) << b.run.log;

  ASSERT_TRUE(b.results.is_object()) << b.run.log;
  const nlohmann::json& stages = b.results["stages"];
  ASSERT_EQ(stages.size(), std::size(rows)) << stages.dump();
  // The report counts entities, not names: the 20,000 "Box" entities show as the first stage's
  // count less what every stage shares (floor, player start and what the level start adds).
  const int shared = stages[0]["entities"].get<int>() - rows[0].content;
  EXPECT_GE(shared, 2);
  for (size_t k = 0; k < std::size(rows); ++k) {
    const nlohmann::json& stage = stages[k];
    SCOPED_TRACE(rows[k].id);
    EXPECT_EQ(stage["id"], rows[k].id);
    EXPECT_EQ(stage["frames"], 29);
    EXPECT_EQ(stage["entities"].get<int>() - rows[k].content, shared);
    EXPECT_GT(stage["avg_fps"].get<double>(), 0.0);
    const std::string shot = "bench_" + std::string(rows[k].id) + ".png";
    EXPECT_EQ(stage["screenshot"], shot);
    test::Picture picture;
    ASSERT_TRUE(test::ReadPicture((b.out / shot).string(), picture));
    EXPECT_EQ(picture.width, 32);
    EXPECT_EQ(picture.height, 18);
    EXPECT_GT(Colours(picture), 100u) << "a drawn scene, not one colour";
    // only the last stage has emitters
    if (k + 1 < std::size(rows)) EXPECT_EQ(stage["particles"], 0);
  }
  EXPECT_GT(stages[5]["particles"].get<int>(), 0);
}

TEST(BenchmarkRun, TheAiStageBuildsANavmeshForItsThreeHundredAgents) {
  const BenchRun b = Benchmark({"--opengl", "--size", "160", "90", "--benchmark", "--stage", "ai", "--bench-frames", "30"});
  ASSERT_EQ(b.run.exitCode, 0) << b.run.standardError;
  const size_t navmesh = b.run.log.find("Navmesh: ");
  ASSERT_NE(navmesh, std::string::npos) << b.run.log;
  EXPECT_GT(std::atoi(b.run.log.c_str() + navmesh + 9), 0) << b.run.log.substr(navmesh, 120);
  ASSERT_TRUE(b.results.is_object());
  EXPECT_EQ(b.results["stages"][0]["agents"], 300);
}

TEST(BenchmarkRun, AnUnknownStageRunsNothingAndWritesNoReport) {
  const BenchRun b = Benchmark({"--opengl", "--size", "160", "90", "--benchmark", "--stage", "nosuch"});
  EXPECT_EQ(b.run.exitCode, 0) << b.run.standardError;
  EXPECT_TRUE(b.Logged("error No benchmark stage called 'nosuch'\n")) << b.run.log;
  EXPECT_FALSE(b.Logged("Benchmark 1/"));
  EXPECT_FALSE(fs::exists(b.out / "results.json"));

  // "--opengl" after "--rtx-benchmark" draws with OpenGL: the standard stages are searched instead.
  const BenchRun gl = Benchmark({"--rtx-benchmark", "--opengl", "--size", "160", "90", "--stage", "rt_gi_compute"});
  EXPECT_EQ(gl.run.exitCode, 0) << gl.run.standardError;
  EXPECT_TRUE(gl.Logged("error The RTX benchmark needs Vulkan; running the standard stages\n")) << gl.run.log;
  EXPECT_TRUE(gl.Logged("error No benchmark stage called 'rt_gi_compute'\n"));
}

// The player under a display of its own; Escape goes down through XTEST once the benchmark's
// window names the stage, and stays down until the player ends.
TEST(BenchmarkRun, EscDuringTheFirstWarmUpStopsTheRunWithoutAReport) {
  test::TempDir top;
  const fs::path display = top / "display.txt";
  test::PlayerRunOptions options;
  options.executable = "/usr/bin/xvfb-run";
  options.args = {"-a", "-s", "-screen 0 640x480x24 -noreset", "/bin/sh", "-c",
                  "echo \"DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY\" > \"$1\"; exec \"$0\" --opengl --size 160 90 "
                  "--benchmark --stage physics --bench-frames 30 --out b",
                  test::PlayerPath().string(), display.string()};
  options.env["QS_AUDIO_NULL"] = "1";
  options.timeLimitSeconds = 150;
  auto running = std::async(std::launch::async, [&] { return test::RunPlayer(options); });
  std::string server;
  for (int i = 0; i < 600 && server.empty(); ++i) {
    if (running.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) break;
    server = test::ReadText(display);
  }
  while (!server.empty() && server.back() == '\n') server.pop_back();
  ASSERT_FALSE(server.empty()) << "the display never came up";
  const bool pressed =
      std::system(("env " + server + " timeout 90 xdotool search --sync --onlyvisible --name "
                   "'^Emberwell benchmark - Physics$' windowfocus --sync >/dev/null 2>&1 && env " + server +
                   " xdotool keydown Escape")
                      .c_str()) == 0;
  running.wait_for(std::chrono::seconds(90));
  std::system(("env " + server + " xdotool keyup Escape >/dev/null 2>&1").c_str());
  const test::PlayerRun run = running.get();
  ASSERT_TRUE(pressed);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.log.find("warn  Benchmark stopped early; reporting the stages that finished\n"), std::string::npos)
      << run.log;
  EXPECT_EQ(run.log.find("fps avg"), std::string::npos) << "the stage gave no result";
  EXPECT_FALSE(fs::exists(run.userDir / "b" / "results.json"));
}

TEST(BenchmarkRun, TheRtxBenchmarkOnSwiftShaderNamesOnlyItsVariants) {
  const BenchRun wrong = Benchmark({"--size", "160", "90", "--rtx-benchmark", "--stage", "rt_gi"});
  EXPECT_EQ(wrong.run.exitCode, 0) << wrong.run.standardError;
  EXPECT_TRUE(wrong.Logged("error No benchmark stage called 'rt_gi'\n")) << wrong.run.log;
  EXPECT_FALSE(fs::exists(wrong.out / "results.json"));
}

TEST(BenchmarkRun, TheRtxBenchmarkOnSwiftShaderRunsTheComputeVariantOnly) {
  // The shadow field's 1,205 objects drawn into four 2048-texel cascades would be most of each of
  // the 90 frames on SwiftShader; the stage's shadows are ray-traced, so one small cascade serves.
  // Each pixel traces its rays through the field on the CPU: 32 x 18 is the smallest frame that
  // runs every pass.
  const BenchRun b = Benchmark({"--size", "32", "18", "--rtx-benchmark", "--stage", "rt_shadows_compute",
                                "--bench-frames", "30"},
                               290, {{"QS_SHADOW_SIZE", "256"}, {"QS_CASCADES", "1"}});
  ASSERT_EQ(b.run.exitCode, 0) << b.run.standardError;
  ASSERT_TRUE(b.results.is_object()) << b.run.log;
  const nlohmann::json& stage = b.results["stages"][0];
  EXPECT_EQ(stage["id"], "rt_shadows_compute");
  EXPECT_EQ(stage["name"], "Ray-traced shadows (compute)");
  EXPECT_EQ(stage["frames"], 29);
  const std::string engine = b.results["engine"];
  EXPECT_EQ(engine.rfind("Emberwell (RTX benchmark, Vulkan, ", 0), 0u) << engine;
  EXPECT_EQ(engine.substr(engine.size() - 15), ", compute only)") << engine;
  EXPECT_NE(b.results["system"].get<std::string>().find("\nGraphics API: Vulkan 1.3\n"), std::string::npos);
  EXPECT_NE(b.markdown.find("\n## RT cores against compute\n\nThis GPU has no hardware ray tracing"), std::string::npos)
      << b.markdown;
  // the frame's timestamps: its GPU time and the renderer's passes in their order
  EXPECT_GT(stage["gpu_ms"].get<double>(), 0.0);
  std::vector<std::string> passes;
  for (const nlohmann::json& pass : stage["gpu_passes"]) passes.push_back(pass[0]);
  const std::vector<std::string> inOrder = {"shadows", "depth pre-pass + AO", "sky + opaque", "TAA"};
  size_t at = 0;
  for (const std::string& name : passes)
    if (at < inOrder.size() && name == inOrder[at]) ++at;
  EXPECT_EQ(at, inOrder.size()) << stage["gpu_passes"].dump();
  EXPECT_NE(b.markdown.find("\n### GPU time per pass (ms)\n"), std::string::npos);
  EXPECT_NE(b.markdown.find("\n| sky + opaque | "), std::string::npos) << b.markdown;
  // SwiftShader offers no ray queries, so the context says so and no RT-cores variant was made
  EXPECT_TRUE(b.Logged("ray queries: no,")) << b.run.log;
  EXPECT_NE(std::find(passes.begin(), passes.end(), "ray-traced shadows"), passes.end()) << "its own traced pass";
  EXPECT_EQ(std::find(passes.begin(), passes.end(), "path tracing"), passes.end()) << "no other stage's pass";
  test::Picture shot;
  ASSERT_TRUE(test::ReadPicture((b.out / "bench_rt_shadows_compute.png").string(), shot));
  EXPECT_EQ(shot.width, 32);
  EXPECT_GT(Colours(shot), 20u);
}

}  // namespace
}  // namespace qs
