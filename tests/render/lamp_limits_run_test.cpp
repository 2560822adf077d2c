// Lamps with numbers a renderer can't carry, seen from straight above on both renderers, drawn and
// path traced: one of 1e39 (left out), one of -500 (no light), one of 1e12 (held to what the
// colour targets carry) and one a script sets to 1e30 (held the same way). The floor under the
// first two looks as it does with no lamp at all, under the others it is lit bright, never black,
// and the path tracer agrees with the rasteriser.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/Png.h"
#include "support/SwiftShader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace qs {
namespace {

// The camera 12 m above the origin looking down: engine (x, 0, z) lands at pixel
// (80 + x k, 60 + z k) of a 160 x 120 picture, k = 60 / (12 tan 35 degrees).
constexpr float kPixelsPerMetre = 60.0f / (12.0f * 0.70020754f);

struct LampSpot {
  const char* name;
  double intensity;
  float x, z;
};
constexpr LampSpot kLamps[] = {
    {"Infinite", 1e39, -4.0f, -3.5f}, {"Negative", -500.0, 4.0f, -3.5f}, {"Blinding", 1e12, -4.0f, 3.5f},
    {"Scripted", 100.0, 4.0f, 3.5f}};

// Mean luma of a 7 x 7 patch of the floor under engine (x, z).
double FloorAt(const test::Picture& p, float x, float z) {
  const int cx = int(std::lround(80.0f + x * kPixelsPerMetre)), cy = int(std::lround(60.0f + z * kPixelsPerMetre));
  return test::MeanLumaAround(p, cx, cy, 3);
}

void WriteLevel(const std::filesystem::path& path) {
  test::LevelBuilder level;
  test::MaterialSpec grey;
  grey.base_color = glm::vec4(0.5f, 0.5f, 0.5f, 1.0f);
  grey.metallic = 0.0f;
  grey.roughness = 1.0f;
  level.AddNode({.name = "Floor", .mesh = level.AddMesh({test::QuadPrimitive(12.0f, level.AddMaterial(grey))})});
  for (const LampSpot& lamp : kLamps) {
    const int light = level.AddLight("point", glm::vec3(1.0f), lamp.intensity, 2.5);
    level.AddNode({.name = lamp.name, .translation = {lamp.x, 1.0f, lamp.z},
                   .extensions = R"({"KHR_lights_punctual": {"light": )" + std::to_string(light) + "}}"});
  }
  level.SetSceneExtras(R"({"qs_ambient": 0.3, "qs_fog": 0})");
  ASSERT_TRUE(level.Write(path));
}

test::Picture Draw(const test::TempDir& dir, const std::string& renderer, bool pathTraced) {
  const std::string traced = pathTraced ? "graphics{path_tracing = true, path_bounces = 2}\n" : "";
  test::WriteText(dir / "lamps.lua", traced + "find('Scripted').light_energy = 1e30\n");
  test::PlayerRunOptions options;
  options.args = {renderer, "--size", "160", "120", "--aa", "off", "--camera", "0", "12", "0", "-90", "-89",
                  "--screenshot", (dir / "lamps.png").string(), "--frames", pathTraced ? "12" : "4", "--script",
                  (dir / "lamps.lua").string(), "--timeout", "200", (dir / "lamps.glb").string()};
  options.env["VK_ICD_FILENAMES"] = renderer == "--vulkan" ? test::kSwiftShaderIcd : "/nonexistent.json";
  options.env["QS_AUDIO_NULL"] = "1";
  options.env["QS_LEAN"] = "0";
  options.unsetEnv = {"QS_SINGLE_TARGET", "QS_MSAA", "QS_VK_LEGACY", "QS_SHADER_DIR"};
  options.timeLimitSeconds = 240;
  const test::PlayerRun run = test::RunPlayer(options);
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  test::Picture picture;
  EXPECT_TRUE(test::ReadPicture((dir / "lamps.png").string(), picture)) << run.log;
  return picture;
}

TEST(LampLimits, LampsThatCantBeCarriedLookTheSameOnEveryRendererAndThePathTracer) {
  test::DisplayHold hold;
  test::TempDir dir;
  WriteLevel(dir / "lamps.glb");
  struct Look {
    double unlit, infinite, negative, blinding, scripted;
  };
  std::vector<std::pair<std::string, Look>> looks;
  for (const char* renderer : {"--opengl", "--vulkan"}) {
    for (bool pathTraced : {false, true}) {
      const std::string name = std::string(renderer) + (pathTraced ? " path traced" : " drawn");
      SCOPED_TRACE(name);
      const test::Picture p = Draw(dir, renderer, pathTraced);
      if (p.width == 0) continue;
      const Look look{FloorAt(p, 0.0f, -3.5f), FloorAt(p, -4.0f, -3.5f), FloorAt(p, 4.0f, -3.5f),
                      FloorAt(p, -4.0f, 3.5f), FloorAt(p, 4.0f, 3.5f)};
      EXPECT_GT(look.unlit, 10.0) << "the sky lights the floor";
      EXPECT_NEAR(look.infinite, look.unlit, 0.15 * look.unlit + 3.0) << "a lamp of 1e39 is no lamp";
      EXPECT_NEAR(look.negative, look.unlit, 0.15 * look.unlit + 3.0) << "a lamp of -500 gives no light";
      EXPECT_GT(look.blinding, look.unlit + 60.0) << "a lamp of 1e12 lights its floor, it doesn't black it out";
      EXPECT_GT(look.scripted, look.unlit + 60.0) << "and so does one a script set to 1e30";
      looks.push_back({name, look});
    }
  }
  ASSERT_EQ(looks.size(), 4u);
  // The path tracer agrees with the rasteriser of its renderer under the bright lamps.
  for (size_t i = 0; i < looks.size(); i += 2)
    EXPECT_NEAR(looks[i + 1].second.blinding, looks[i].second.blinding, 40.0) << looks[i].first;
}

}  // namespace
}  // namespace qs
