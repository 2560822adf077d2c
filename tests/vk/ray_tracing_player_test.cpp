// The player's Vulkan frame with ray tracing switched on by a script, on SwiftShader with
// validation: seen from straight above at 160 x 90, a box's ray-traced shadow under a low sun, then
// the path tracer adding one sample a frame; at 160 x 120 before a red wall, probe GI's grid line,
// statistics and bounce light, and relocation switched off.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "overhead_level.h"
#include "support/ScriptLog.h"
#include "support/SwiftShader.h"

namespace qs::vk::test {
namespace {

using qs::test::Picture;

const char* kSteps = R"lua(
local n = 0
local steps = {
  function() graphics{rt_shadows = true} end,
  function()
    n = n + 1
    if n < 4 then return false end
    local s = render_stats()
    print('traced', tostring(s.rt_shadows), tostring(s.rt_hardware))
    screenshot(SHOT)
  end,
  function() graphics{rt_shadows = false, path_tracing = true} n = 0 end,
  function()
    n = n + 1
    print('samples', render_stats().path_samples)
    if n < 5 then return false end
    quit()
  end,
}
local at = 1
function on_update()
  if steps[at] and steps[at]() ~= false then at = at + 1 end
end
)lua";

// Above the level looking down at 160 x 90, unless the run asks for another view.
const std::vector<std::string> kFromAbove = {"--size", "160", "90", "--camera", "0", "12", "0", "-90", "-89"};

qs::test::PlayerRun RunScripted(const qs::test::TempDir& dir, const char* renderer, const std::string& script,
                                const std::vector<std::string>& view = kFromAbove) {
  qs::test::WriteText(dir / "steps.lua", script);
  qs::test::PlayerRunOptions options;
  // a screenshot run, so no statistics overlay covers the small picture
  options.args = {renderer, "--aa", "off"};
  options.args.insert(options.args.end(), view.begin(), view.end());
  for (const std::string& arg : {std::string("--screenshot"), (dir / "last.png").string(), std::string("--frames"),
                                 std::string("60"), std::string("--script"), (dir / "steps.lua").string(),
                                 std::string("--timeout"), std::string("240"), (dir / "level.glb").string()})
    options.args.push_back(arg);
  options.env["VK_ICD_FILENAMES"] = qs::test::kSwiftShaderIcd;
  options.env["QS_VK_VALIDATION"] = "1";
  options.env["QS_RT_SHADER_CHECK"] = "1";
  options.env["QS_AUDIO_NULL"] = "1";
  options.env["QS_LEAN"] = "0";
  options.unsetEnv = {"QS_SINGLE_TARGET", "QS_MSAA", "QS_VK_LEGACY", "QS_SHADER_DIR"};
  options.timeLimitSeconds = 240;
  options.workingDir = dir.path();
  return qs::test::RunPlayer(options);
}

TEST(RayTracingPlayer, ScriptedShadowsAndPathTracing) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  WriteOverheadLevel(dir / "level.glb", {.sun = true});
  const qs::test::PlayerRun run = RunScripted(dir, "--vulkan", std::string("local SHOT = 'shot.png'\n") + kSteps);
  ASSERT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_EQ(run.log.find("Vulkan validation: "), std::string::npos) << run.log;
  EXPECT_EQ(run.log.find("isn't available"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("Hardware ray tracing shader rt_shadows.comp: compiles"), std::string::npos);

  const std::vector<std::string> lines = qs::test::ScriptLines(run.log);
  std::vector<int> samples;
  bool traced = false;
  for (const std::string& line : lines) {
    if (line.rfind("traced", 0) == 0) traced = line.find("true  false") != std::string::npos;
    if (line.rfind("samples", 0) == 0) samples.push_back(std::stoi(line.substr(8)));
  }
  EXPECT_TRUE(traced) << "rt_shadows on, rt_hardware off";
  ASSERT_GE(samples.size(), 4u) << run.log;
  // the first path-traced frame may be the one the setting arrives in; from then on one a frame
  for (size_t i = 2; i < samples.size(); ++i) EXPECT_EQ(samples[i], samples[i - 1] + 1) << i;
  EXPECT_GE(samples.back(), 3);

  Picture shot;
  ASSERT_TRUE(qs::test::ReadPicture(SavedScreenshot(run, "shot.png"), shot)) << run.log;
  const float shadowed = Brightness(shot, Pixel(0.0f, 2.5f));
  const float lit = Brightness(shot, Pixel(3.5f, 2.5f));
  EXPECT_LE(shadowed, 0.75f * lit) << "shadowed " << shadowed << ", lit " << lit;
}

// The floor's mean green and its neighbour-to-neighbour noise over that mean, in a patch beside the box.
struct Floor {
  double mean = 0.0, noise = 0.0;
};
Floor MeasureFloor(const Picture& p) {
  const glm::ivec2 a = Pixel(-5.0f, 1.5f), b = Pixel(-2.0f, 4.5f);
  double sum = 0.0, steps = 0.0;
  int n = 0;
  for (int y = a.y; y < b.y; ++y)
    for (int x = a.x; x < b.x; ++x, ++n) {
      sum += p.At(x, y)[1];
      steps += std::abs(p.At(x, y)[1] - p.At(x + 1, y)[1]);
    }
  Floor f;
  f.mean = n ? sum / n : 0.0;
  f.noise = f.mean > 0.0 ? steps / n / f.mean : 0.0;
  return f;
}

TEST(RayTracingPlayer, PathTracedFloorMatchesTheOpenGlPathTracer) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  WriteOverheadLevel(dir / "level.glb", {.sun = false});
  const std::string script = R"lua(
graphics{path_tracing = true, path_bounces = 3}
ui.fade(0, 0)
local frame = 0
function on_update()
  frame = frame + 1
  if frame == 2 then screenshot('one.png') end
  if frame == 17 then screenshot('sixteen.png') end
  if frame == 18 then quit() end
end
)lua";
  Floor vulkan[2], opengl;
  for (const char* renderer : {"--vulkan", "--opengl"}) {
    SCOPED_TRACE(renderer);
    const qs::test::PlayerRun run = RunScripted(dir, renderer, script);
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_EQ(run.log.find("Vulkan validation: "), std::string::npos) << run.log;
    Picture one, sixteen;
    ASSERT_TRUE(qs::test::ReadPicture(SavedScreenshot(run, "one.png"), one)) << run.log;
    ASSERT_TRUE(qs::test::ReadPicture(SavedScreenshot(run, "sixteen.png"), sixteen)) << run.log;
    if (std::string(renderer) == "--vulkan") {
      vulkan[0] = MeasureFloor(one);
      vulkan[1] = MeasureFloor(sixteen);
    } else {
      opengl = MeasureFloor(sixteen);
    }
  }
  std::printf("floor: Vulkan mean %.1f noise %.3f -> %.3f; OpenGL mean %.1f\n", vulkan[1].mean, vulkan[0].noise,
              vulkan[1].noise, opengl.mean);
  EXPECT_GT(vulkan[1].mean, 20.0) << "the sky lights the floor";
  EXPECT_LE(vulkan[1].noise, 0.5 * vulkan[0].noise) << "sixteen samples are at most half as noisy as one";
  EXPECT_NEAR(vulkan[1].mean, opengl.mean, 0.2 * opengl.mean);
}

// A 12 m white floor, a red wall 3 m tall across it at z = -2, the sun low behind the camera: it
// grazes the floor and faces the wall, so the wall's light counts beside the sun's on the floor.
void WriteRedWallLevel(const std::filesystem::path& path) {
  qs::test::LevelBuilder level;
  qs::test::MaterialSpec white, red;
  white.base_color = glm::vec4(0.9f, 0.9f, 0.9f, 1.0f);
  white.roughness = 1.0f;
  red.base_color = glm::vec4(0.9f, 0.05f, 0.05f, 1.0f);
  red.roughness = 1.0f;
  level.AddNode({.name = "Floor", .mesh = level.AddMesh({qs::test::QuadPrimitive(6.0f, level.AddMaterial(white))})});
  level.AddNode({.name = "Wall", .mesh = level.AddMesh({qs::test::CubePrimitive(0.5f, level.AddMaterial(red))}),
                 .translation = {0.0f, 1.5f, -2.0f}, .scale = {12.0f, 3.0f, 0.4f}});
  qs::test::NodeSpec sun;
  sun.name = "Sun";
  sun.translation = {0.0f, 10.0f, 0.0f};
  sun.rotation = glm::rotation(glm::vec3(0.0f, 0.0f, -1.0f), glm::normalize(glm::vec3(0.1f, -0.3f, -1.0f)));
  sun.extensions = R"({"KHR_lights_punctual": {"light": )" +
                   std::to_string(level.AddLight("directional", glm::vec3(1.0f), 1.0)) + "}}";
  level.AddNode(sun);
  level.SetSceneExtras(R"({"qs_ambient":0.02,"qs_fog":0})");
  ASSERT_TRUE(level.Write(path));
}

// Off for four frames, then on; the statistics after the probes settled, then relocation off.
const char* kGiSteps = R"lua(
ui.fade(0, 0)
local frame = 0
local function report(tag)
  local s = render_stats()
  print('m ' .. tag .. '_probes ' .. s.gi_probes)
  print('m ' .. tag .. '_moved ' .. s.gi_probes_moved)
  print('m ' .. tag .. '_ms ' .. (s.gpu['GI probes'] or -1))
end
function on_update()
  frame = frame + 1
  if frame == 4 then report('off') screenshot('off.png') end
  if frame == 5 then graphics{gi = true} end
  if frame == 11 then report('on') screenshot('on.png') graphics{gi_relocation = false} end
  if frame == 16 then report('home') after(0.05, quit) end
end
)lua";

// Red over green of the floor in a band just below the wall's foot, across the middle of the picture.
double FloorRedness(const Picture& p) {
  // the wall's foot: from the bottom of the middle column up, the first red-dominated row
  const int x = p.width / 2;
  int foot = -1;
  for (int y = p.height - 1; y >= 0 && foot < 0; --y) {
    const std::array<int, 3> c = p.At(x, y);
    if (c[0] > 2 * c[1] + 10) foot = y;
  }
  if (foot < 0) return -1.0;
  double red = 0.0, green = 0.0;
  for (int y = foot + 3; y < std::min(foot + 10, p.height); ++y)
    for (int dx = -30; dx <= 30; ++dx) {
      const std::array<int, 3> c = p.At(x + dx, y);
      red += c[0];
      green += c[1];
    }
  return green > 0.0 ? red / green : -1.0;
}

TEST(RayTracingPlayer, GiProbesRedderTheFloorBeforeARedWall) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  WriteRedWallLevel(dir / "level.glb");
  const qs::test::PlayerRun run = RunScripted(
      dir, "--vulkan", kGiSteps, {"--size", "160", "120", "--camera", "0", "1.8", "2.5", "-90", "-25"});
  ASSERT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_EQ(run.log.find("Vulkan validation: "), std::string::npos) << run.log;
  EXPECT_EQ(run.log.find("isn't available"), std::string::npos) << run.log;

  // "GI: <x> x <y> x <z> probes, <s> m apart, <n> updated a frame"
  const std::regex line(R"(GI: (\d+) x (\d+) x (\d+) probes, ([0-9.]+) m apart, (\d+) updated a frame)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.log, m, line)) << run.log;
  EXPECT_EQ(qs::test::Occurrences(run.log, "GI: "), 1) << "a still level is fitted once";
  const int x = std::stoi(m[1]), y = std::stoi(m[2]), z = std::stoi(m[3]), n = std::stoi(m[5]);
  const int total = x * y * z;
  EXPECT_GE(std::min(x, std::min(y, z)), 2);
  EXPECT_LE(total, 8192);
  EXPECT_EQ(n, std::min(total, 1536));
  EXPECT_GT(std::stod(m[4]), 0.0);

  std::map<std::string, double> measures = qs::test::Measures(run.log);
  EXPECT_EQ(measures["off_probes"], 0.0);
  EXPECT_EQ(measures["on_probes"], double(total));
  EXPECT_EQ(measures["home_probes"], double(total));
  EXPECT_EQ(measures["home_moved"], 0.0) << "relocation off: every probe back on its grid point";
  std::printf("GI: %d probes, %.0f moved with relocation; the 'GI probes' section %.1f ms on (%.1f ms off)\n", total,
              measures["on_moved"], measures["on_ms"], measures["off_ms"]);

  Picture off, on;
  ASSERT_TRUE(qs::test::ReadPicture(SavedScreenshot(run, "off.png"), off)) << run.log;
  ASSERT_TRUE(qs::test::ReadPicture(SavedScreenshot(run, "on.png"), on)) << run.log;
  const double without = FloorRedness(off), with = FloorRedness(on);
  std::printf("floor near the wall, red / green: %.3f without GI, %.3f with\n", without, with);
  ASSERT_GT(without, 0.0) << "the wall's foot is in view";
  EXPECT_GT(with, 1.08 * without) << "the red wall's light bounces onto the floor";
}

}  // namespace
}  // namespace qs::vk::test
