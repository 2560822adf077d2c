// The player lighting a small level with probe GI on OpenGL (llvmpipe): a white floor before a red
// wall in sunlight. A script turns GI on: the volume's line, its probe count in the statistics,
// red light bounced onto the floor near the wall, and probes back on their grid points once
// relocation is turned off.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/Png.h"
#include "support/ScriptLog.h"

#include <gtest/gtest.h>

#include <glm/gtc/quaternion.hpp>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace qs {
namespace {
namespace fs = std::filesystem;

// Runs the player once on a generated room and judges it by its log and two screenshots. The
// script sets the timetable: a picture at frame 3, GI on at 4, a second picture at 16, relocation
// off at 17 and the end at 24. The test writes the level and the script, waits for the player to
// exit, then reads the probe line, one line of statistics per frame and the two pictures. The
// frame numbers in its checks follow from that timetable, so the two must change together.
constexpr const char* kScript = R"lua(
ui.fade(0, 0)  -- no fade-in from black at the level's start
local frame = 0
function on_update()
  frame = frame + 1
  local s = render_stats()
  print(string.format('frame %d probes %d moved %d off %d gi_ms %.2f cpu_ms %.2f', frame, s.gi_probes,
                      s.gi_probes_moved, s.gi_probes_off, s.gpu['GI probes'] or -1, s.render_cpu_ms or -1))
  if frame == 3 then screenshot('off.png') end
  if frame == 4 then graphics{gi = true} end
  if frame == 16 then screenshot('on.png') end
  if frame == 17 then graphics{gi_relocation = false} end
  if frame == 24 then quit() end
end
)lua";

void WriteLevel(const fs::path& path) {
  test::LevelBuilder level;
  const int white = level.AddMaterial({.name = "White", .base_color = {0.9f, 0.9f, 0.9f, 1.0f}, .metallic = 0.0f,
                                       .roughness = 1.0f});
  const int red = level.AddMaterial({.name = "Red", .base_color = {0.9f, 0.05f, 0.05f, 1.0f}, .metallic = 0.0f,
                                     .roughness = 1.0f});
  level.AddNode({.name = "Floor", .mesh = level.AddMesh({test::QuadPrimitive(10.0f, white)})});
  level.AddNode({.name = "Wall", .mesh = level.AddMesh({test::CubePrimitive(0.5f, red)}),
                 .translation = {0.0f, 1.5f, -2.0f}, .scale = {10.0f, 3.0f, 0.5f}});
  // The light comes first because the Sun node refers to it by the index returned here.
  const int sun = level.AddLight("directional", glm::vec3(1.0f), 2.0);
  // A glTF directional light shines along its node's -Z. Turned by -12 degrees about x, it points
  // 12 degrees downwards and mostly towards -Z, so it strikes the wall almost head-on and just
  // grazes the floor. The translation has no effect on such a light.
  level.AddNode({.name = "Sun",
                 .translation = {0, 10, 0},
                 .rotation = glm::angleAxis(glm::radians(-12.0f), glm::vec3(1, 0, 0)),
                 .extensions = R"({"KHR_lights_punctual": {"light": )" + std::to_string(sun) + "}}"});
  level.SetSceneExtras(R"({"qs_ambient": 0.3, "qs_fog": 0})");
  ASSERT_TRUE(level.Write(path));
}

// Finds the path the player logged for a picture by comparing file names. It returns an empty path
// if the picture was never saved, and reading that picture then fails the test.
std::string SavedShot(const test::PlayerRun& run, const std::string& name) {
  const std::string saved = "info  Saved screenshot ";
  for (size_t at = run.log.find(saved); at != std::string::npos; at = run.log.find(saved, at + 1)) {
    const size_t start = at + saved.size();
    const std::string path = run.log.substr(start, run.log.find('\n', start) - start);
    if (fs::path(path).filename() == name) return path;
  }
  return {};
}

// Mean red over mean green of a rectangle.
double RedOverGreen(const test::Picture& p, int x0, int y0, int x1, int y1) {
  double r = 0, g = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      r += p.At(x, y)[0];
      g += p.At(x, y)[1];
    }
  // Both sums cover the same pixels, so their ratio is the ratio of the means. The lower bound of
  // 1 avoids dividing by zero on a black area.
  return r / std::max(g, 1.0);
}

TEST(GiRun, TheFloorNearARedWallTurnsRedderAndRelocationOffBringsProbesBack) {
  test::DisplayHold hold;
  test::TempDir dir;
  WriteLevel(dir / "room.glb");
  test::WriteText(dir / "gi.lua", kScript);
  test::PlayerRunOptions options;
  // A screenshot run: no stats overlay over the small picture.
  options.args = {"--opengl", "--size", "160", "90", "--camera", "0", "1.6", "4", "-90", "-25",
                  "--screenshot", (dir / "last.png").string(), "--frames", "40",
                  "--script", (dir / "gi.lua").string(), "--timeout", "900", (dir / "room.glb").string()};
  options.env["QS_AUDIO_NULL"] = "1";
  options.env["QS_LEAN"] = "0";
  options.timeLimitSeconds = 900;
  const test::PlayerRun run = test::RunPlayer(options);
  ASSERT_EQ(run.exitCode, 0) << run.standardError << run.log;
  EXPECT_EQ(run.log.find("Global illumination isn't available"), std::string::npos) << run.log;

  std::smatch m;
  const std::regex line(R"(GI: (\d+) x (\d+) x (\d+) probes, ([0-9.]+) m apart, (\d+) updated a frame)");
  ASSERT_TRUE(std::regex_search(run.log, m, line)) << run.log;
  const int x = std::stoi(m[1]), y = std::stoi(m[2]), z = std::stoi(m[3]), perFrame = std::stoi(m[5]);
  EXPECT_GE(std::min(x, std::min(y, z)), 2);
  const int total = x * y * z;
  EXPECT_LE(total, 8192);
  // A frame updates at most 1536 probes, so a full volume of 8192 needs six frames to go round.
  EXPECT_EQ(perFrame, std::min(total, 1536));
  EXPECT_GT(std::stod(m[4]), 0.5);

  // Frame k prints the statistics of frame k - 1.
  std::vector<std::array<int, 4>> stats;  // frame, probes, moved, off
  for (const std::string& l : test::ScriptLines(run.log)) {
    std::array<int, 4> s{};
    float giMs = 0, cpuMs = 0;
    // Six converted fields mean a complete statistics line; other script output is skipped.
    if (std::sscanf(l.c_str(), "frame %d probes %d moved %d off %d gi_ms %f cpu_ms %f", &s[0], &s[1], &s[2], &s[3],
                    &giMs, &cpuMs) == 6) {
      stats.push_back(s);
      if (s[0] >= 14) std::printf("frame %d: GI probes %.2f ms on the GPU, %.2f ms of CPU\n", s[0], giMs, cpuMs);
    }
  }
  // One line for each of the 24 frames makes stats[f - 1] the line of frame f and keeps the
  // indices below in range.
  ASSERT_EQ(stats.size(), 24u) << run.log;
  EXPECT_EQ(stats[3][1], 0) << "GI still off";
  // GI goes on during frame 4, after that frame's line is printed. Frame 6 reports frame 5, the
  // first one that starts with GI on.
  for (int f = 6; f <= 17; ++f) EXPECT_EQ(stats[f - 1][1], total) << "frame " << f;
  int movedWithRelocation = 0;
  for (int f = 8; f <= 17; ++f) movedWithRelocation = std::max(movedWithRelocation, stats[f - 1][2]);
  EXPECT_GT(movedWithRelocation, 0) << "probes under the floor and in the wall move out";
  // Frame 24 reports frame 23, six frames after relocation was turned off at 17, which is time for
  // a full round even at 8192 probes.
  EXPECT_EQ(stats[23][2], 0) << "relocation off: every probe back on its grid point";

  test::Picture off, on;
  ASSERT_TRUE(test::ReadPicture(SavedShot(run, "off.png"), off)) << run.log;
  ASSERT_TRUE(test::ReadPicture(SavedShot(run, "on.png"), on)) << run.log;
  // The floor just in front of the wall's foot, across the middle of the picture.
  const double before = RedOverGreen(off, 40, 37, 120, 46), after = RedOverGreen(on, 40, 37, 120, 46);
  std::printf("floor near the wall, red / green: %.3f without GI, %.3f with it\n", before, after);
  // Extra light alone would raise red and green together and leave the ratio as it was, so a rise
  // of 15 percent points to a change of colour.
  EXPECT_GT(after, before * 1.15) << "red light bounces off the wall onto the floor";
}

}  // namespace
}  // namespace qs
