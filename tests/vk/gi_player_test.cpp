// Probe GI in the player's Vulkan frame, switched on by a script, on SwiftShader with validation: a
// white floor before a red wall in sunlight at 160 x 120. The log's grid line, the statistics, the
// floor near the wall turning redder with GI, and relocation switched off bringing every probe home.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

#define GLM_ENABLE_EXPERIMENTAL
#include <glm/gtx/quaternion.hpp>

#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/Png.h"
#include "support/ScriptLog.h"

namespace qs::vk::test {
namespace {

using qs::test::LevelBuilder;
using qs::test::Picture;

// A 12 m white floor, a red wall 3 m tall across it at z = -2, the sun low behind the camera: it
// grazes the floor and faces the wall, whose light then outweighs the sun's on the floor beside it.
void WriteLevel(const std::filesystem::path& path) {
  LevelBuilder level;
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
const char* kScript = R"lua(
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

TEST(GiPlayer, ProbesRedderTheFloorBeforeARedWall) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  WriteLevel(dir / "level.glb");
  qs::test::WriteText(dir / "gi.lua", kScript);
  qs::test::PlayerRunOptions options;
  options.args = {"--vulkan", "--size", "160", "120", "--aa", "off", "--camera", "0", "1.8", "2.5", "-90", "-25",
                  "--screenshot", (dir / "last.png").string(), "--frames", "60", "--script", (dir / "gi.lua").string(),
                  "--timeout", "300", (dir / "level.glb").string()};
  options.env["VK_ICD_FILENAMES"] = "/usr/lib/chromium/vk_swiftshader_icd.json";
  options.env["QS_VK_VALIDATION"] = "1";
  options.env["QS_AUDIO_NULL"] = "1";
  options.env["QS_LEAN"] = "0";
  options.unsetEnv = {"QS_SINGLE_TARGET", "QS_MSAA", "QS_VK_LEGACY", "QS_SHADER_DIR"};
  options.timeLimitSeconds = 300;
  options.workingDir = dir.path();
  const qs::test::PlayerRun run = qs::test::RunPlayer(options);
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
  ASSERT_TRUE(qs::test::ReadPicture(qs::test::SavedScreenshot(run.log, "off.png"), off)) << run.log;
  ASSERT_TRUE(qs::test::ReadPicture(qs::test::SavedScreenshot(run.log, "on.png"), on)) << run.log;
  const double without = FloorRedness(off), with = FloorRedness(on);
  std::printf("floor near the wall, red / green: %.3f without GI, %.3f with\n", without, with);
  ASSERT_GT(without, 0.0) << "the wall's foot is in view";
  EXPECT_GT(with, 1.08 * without) << "the red wall's light bounces onto the floor";
}

}  // namespace
}  // namespace qs::vk::test
