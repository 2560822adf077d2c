// The player path-tracing a small level on OpenGL (llvmpipe): a floor, a wall and a box under the
// sky alone, a fixed camera, a script that turns path tracing on. The sum grows by one sample a
// frame, sixteen samples are far less noisy than one, and the picture is neither black nor blown out.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/Png.h"
#include "support/ScriptLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace qs {
namespace {
namespace fs = std::filesystem;

constexpr const char* kScript = R"lua(
graphics{path_tracing = true, path_bounces = 3}
ui.fade(0, 0)  -- no fade-in from black at the level's start
local frame = 0
function on_update()
  frame = frame + 1
  local s = render_stats()
  print(string.format('frame %d samples %d', frame, s.path_samples))
  if frame == 1 then screenshot('one.png') end
  if frame == 16 then screenshot('sixteen.png') end
  if frame == 20 then quit() end
end
)lua";

void WriteLevel(const fs::path& path) {
  test::LevelBuilder level;
  test::MaterialSpec grey;
  grey.base_color = glm::vec4(0.7f, 0.7f, 0.7f, 1.0f);
  grey.metallic = 0.0f;
  grey.roughness = 1.0f;
  const int m = level.AddMaterial(grey);
  level.AddNode({.name = "Floor", .mesh = level.AddMesh({test::QuadPrimitive(20.0f, m)})});
  level.AddNode({.name = "Box", .mesh = level.AddMesh({test::CubePrimitive(0.75f, m)}), .translation = {0.0f, 0.75f, 0.0f}});
  level.AddNode({.name = "Wall", .mesh = level.AddMesh({test::CubePrimitive(0.5f, m)}),
                 .translation = {0.0f, 4.0f, -12.0f}, .scale = {30.0f, 8.0f, 0.5f}});
  level.SetSceneExtras(R"({"qs_ambient": 0.8, "qs_fog": 0})");
  ASSERT_TRUE(level.Write(path));
}

// Mean green of a rectangle, and the mean difference of neighbouring pixels over that mean.
struct Region {
  double mean = 0, noise = 0;
};
Region Measure(const test::Picture& p, int x0, int y0, int x1, int y1) {
  double sum = 0, differences = 0;
  int n = 0, m = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const int g = p.At(x, y)[1];
      sum += g;
      ++n;
      differences += std::abs(g - p.At(x + 1, y)[1]) + std::abs(g - p.At(x, y + 1)[1]);
      m += 2;
    }
  Region r;
  r.mean = sum / n;
  r.noise = r.mean > 0 ? (differences / m) / r.mean : 0;
  return r;
}

TEST(PathTraceRun, SixteenFramesConvergeFarBeyondOne) {
  test::DisplayHold hold;
  test::TempDir dir;
  WriteLevel(dir / "room.glb");
  test::WriteText(dir / "trace.lua", kScript);
  test::PlayerRunOptions options;
  // A screenshot run: no stats overlay over the small picture.
  options.args = {"--opengl", "--size", "160", "90", "--camera", "0", "2.5", "7", "-90", "-12",
                  "--screenshot", (dir / "last.png").string(), "--frames", "30",
                  "--script", (dir / "trace.lua").string(), "--timeout", "600", (dir / "room.glb").string()};
  options.env["QS_AUDIO_NULL"] = "1";
  options.env["QS_LEAN"] = "0";
  options.timeLimitSeconds = 600;
  const test::PlayerRun run = test::RunPlayer(options);
  ASSERT_EQ(run.exitCode, 0) << run.standardError << run.log;
  EXPECT_EQ(run.log.find("Path tracing isn't available"), std::string::npos) << run.log;
  EXPECT_EQ(run.log.find("error"), std::string::npos) << run.log;

  // Frame k sees the statistics of frame k - 1: one more sample each time.
  std::vector<int> samples;
  for (const std::string& line : test::ScriptLines(run.log)) {
    int frame = 0, count = 0;
    if (std::sscanf(line.c_str(), "frame %d samples %d", &frame, &count) == 2) samples.push_back(count);
  }
  ASSERT_EQ(samples.size(), 20u) << run.log;
  EXPECT_EQ(samples[1], 1) << "the first frame's sample";
  for (size_t i = 2; i < samples.size(); ++i) EXPECT_EQ(samples[i], samples[i - 1] + 1) << "frame " << i + 1;

  test::Picture first, last;
  ASSERT_TRUE(test::ReadPicture(test::SavedScreenshot(run.log, "one.png"), first)) << run.log;
  ASSERT_TRUE(test::ReadPicture(test::SavedScreenshot(run.log, "sixteen.png"), last)) << run.log;
  ASSERT_EQ(last.width, 160);
  // A flat stretch of floor in front of the box, left of the camera.
  const Region noisy = Measure(first, 8, 70, 48, 86), smooth = Measure(last, 8, 70, 48, 86);
  std::printf("floor noise: %.3f after one frame, %.3f after sixteen (mean %.0f, %.0f)\n", noisy.noise, smooth.noise,
              noisy.mean, smooth.mean);
  EXPECT_LE(smooth.noise, noisy.noise * 0.5) << "sixteen samples are far less noisy than one";
  const Region whole = Measure(last, 0, 0, 159, 89);
  EXPECT_GT(whole.mean, 25.0) << "not black";
  EXPECT_LT(whole.mean, 235.0) << "not blown out";
  EXPECT_GT(smooth.mean, 25.0) << "the floor is lit by the sky";
}

}  // namespace
}  // namespace qs
