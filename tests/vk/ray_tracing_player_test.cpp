// The player's Vulkan frame with ray tracing switched on by a script, on SwiftShader with
// validation, seen from straight above at 160 x 90: a box's ray-traced shadow under a low sun, then
// the path tracer adding one sample a frame.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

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

// 12 m above the origin looking down: engine (x, 0, z) lands at pixel (80 + x k, 45 + z k).
constexpr float kPixelsPerMetre = 45.0f / (12.0f * 0.70020754f);
glm::ivec2 Pixel(float x, float z) {
  return {int(std::lround(80.0f + x * kPixelsPerMetre)), int(std::lround(45.0f + z * kPixelsPerMetre))};
}

float Brightness(const Picture& p, glm::ivec2 at) {
  float sum = 0.0f;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      const std::array<int, 3> c = p.At(at.x + dx, at.y + dy);
      sum += float(c[0] + c[1] + c[2]);
    }
  return sum / 27.0f;
}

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

TEST(RayTracingPlayer, ScriptedShadowsAndPathTracing) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  LevelBuilder level;
  qs::test::MaterialSpec grey;
  grey.base_color = glm::vec4(0.8f, 0.8f, 0.8f, 1.0f);
  grey.roughness = 1.0f;
  const int white = level.AddMaterial(grey);
  level.AddNode({.name = "Floor", .mesh = level.AddMesh({qs::test::QuadPrimitive(12.0f, white)})});
  level.AddNode({.name = "Box", .mesh = level.AddMesh({qs::test::CubePrimitive(1.0f, white)}),
                 .translation = {0.0f, 1.0f, 0.0f}});
  // the sun low behind the box: its shadow runs 4 m towards +z
  qs::test::NodeSpec sun;
  sun.name = "Sun";
  sun.translation = {0.0f, 10.0f, 0.0f};
  sun.rotation = glm::rotation(glm::vec3(0.0f, 0.0f, -1.0f), glm::normalize(glm::vec3(0.0f, -0.5f, 1.0f)));
  sun.extensions = R"({"KHR_lights_punctual": {"light": )" +
                   std::to_string(level.AddLight("directional", glm::vec3(1.0f), 4.0)) + "}}";
  level.AddNode(sun);
  level.SetSceneExtras(R"({"qs_ambient":0.2,"qs_fog":0})");
  ASSERT_TRUE(level.Write(dir / "level.glb"));
  qs::test::WriteText(dir / "steps.lua", std::string("local SHOT = 'shot.png'\n") + kSteps);

  qs::test::PlayerRunOptions options;
  options.args = {"--vulkan", "--size", "160", "90", "--aa", "off", "--camera", "0", "12", "0", "-90", "-89",
                  "--script", (dir / "steps.lua").string(), "--timeout", "240", (dir / "level.glb").string()};
  options.env["VK_ICD_FILENAMES"] = "/usr/lib/chromium/vk_swiftshader_icd.json";
  options.env["QS_VK_VALIDATION"] = "1";
  options.env["QS_RT_SHADER_CHECK"] = "1";
  options.env["QS_AUDIO_NULL"] = "1";
  options.unsetEnv = {"QS_LEAN", "QS_SINGLE_TARGET", "QS_MSAA", "QS_VK_LEGACY", "QS_SHADER_DIR"};
  options.timeLimitSeconds = 240;
  options.workingDir = dir.path();
  const qs::test::PlayerRun run = qs::test::RunPlayer(options);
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

  // the screenshot lands in the user folder
  const std::string saved = "info  Saved screenshot ";
  const size_t at = run.log.find(saved);
  ASSERT_NE(at, std::string::npos) << run.log;
  const std::string path = run.log.substr(at + saved.size(), run.log.find('\n', at) - at - saved.size());
  Picture shot;
  ASSERT_TRUE(qs::test::ReadPicture(path, shot)) << path;
  const float shadowed = Brightness(shot, Pixel(0.0f, 2.5f));
  const float lit = Brightness(shot, Pixel(3.5f, 2.5f));
  EXPECT_LE(shadowed, 0.75f * lit) << "shadowed " << shadowed << ", lit " << lit;
}

}  // namespace
}  // namespace qs::vk::test
