// Runs of the player on OpenGL (llvmpipe) with the driver's debug output: near-black boxes at 4 m
// and 70 m seen through volumetric fog (and without fog), with the level's baked lightmap and probe
// file named; and a sunlit floor seen from above under the cloud layer's shadows (and without
// clouds), whose level names a lightmap that is missing.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/Png.h"
#include "render/probe_file.h"

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::Brightness;

bool Has(const test::PlayerRun& run, const std::string& text) { return run.log.find(text) != std::string::npos; }

// Counts frames and prints whether the GPU sections hold the fog pass once their times are in.
constexpr const char* kFogMark = R"lua(
local frames = 0
function on_update(dt)
  frames = frames + 1
  if frames == 5 then
    local s = render_stats()
    print('fog mark ' .. tostring(s.gpu['volumetric fog'] ~= nil) .. ' clouds ' .. s.clouds ..
          ' probes ' .. s.light_probes)
  end
end
)lua";

struct LevelRun {
  test::PlayerRun run;
  test::Picture shot;
};

// One run of a level in its own folder under dir (its user data in "<name> user").
LevelRun RunLevel(const test::TempDir& dir, const std::string& name, const std::string& lean, bool shadows) {
  const fs::path user = dir / (name + " user");
  test::WriteText(user / "Emberwell Tests" / "settings.json",
                  std::string(R"({"graphics": {"volumetrics": true, "aa": "off", "shadows": )") +
                      (shadows ? "true" : "false") + "}}");
  test::PlayerRunOptions options;
  const std::string png = (dir / (name + ".png")).string();
  options.args = {"--opengl", (dir / (name + ".glb")).string(), "--size", "320", "240", "--frames", "6",
                  "--screenshot", png, "--script", (dir / "mark.lua").string(), "--timeout", "300"};
  options.env["QS_GL_DEBUG"] = "1";
  options.env["QS_AUDIO_NULL"] = "1";
  options.env["QS_LEAN"] = lean;
  options.userDir = user;
  options.workingDir = dir.path();
  options.timeLimitSeconds = 300;
  LevelRun out;
  fs::remove(png);
  out.run = test::RunPlayer(options);
  EXPECT_EQ(out.run.exitCode, 0) << out.run.standardError;
  EXPECT_TRUE(Has(out.run, "info  OpenGL debug output on")) << out.run.log;
  EXPECT_FALSE(Has(out.run, "OpenGL error")) << out.run.log;
  EXPECT_FALSE(Has(out.run, "Linking ")) << out.run.log;
  EXPECT_TRUE(test::ReadPicture(png, out.shot)) << out.run.log;
  return out;
}

// Both levels at once: llvmpipe is slow, and each run keeps to one core's worth of work.
std::pair<LevelRun, LevelRun> RunBoth(const test::TempDir& dir, const std::string& a, const std::string& b,
                                      const std::string& lean, bool shadows) {
  test::WriteText(dir / "mark.lua", kFogMark);
  auto first = std::async(std::launch::async, [&] { return RunLevel(dir, a, lean, shadows); });
  LevelRun second = RunLevel(dir, b, lean, shadows);
  return {first.get(), std::move(second)};
}

// The camera 1.5 m up looks along -Z past a 1 m box 4 m away (left of the middle) at a 10 m box
// 70 m away (right of it), both nearly black, with the sky behind.
void WriteFogLevel(const fs::path& path, float fog) {
  test::LevelBuilder level;
  const int black = level.AddMaterial({.name = "Black", .base_color = {0.02f, 0.02f, 0.02f, 1.0f}, .metallic = 0.0f});
  const int cube = level.AddMesh({test::CubePrimitive(0.5f, black)});
  level.AddNode({.name = "Near", .mesh = cube, .translation = {-1, 1.5f, -4}});
  level.AddNode({.name = "Far", .mesh = cube, .translation = {10, 1.5f, -70}, .scale = {10, 10, 10}});
  level.SetSceneExtras(R"({"qs_camera_position": [0, 0, 1.5], "qs_camera_target": [0, 10, 1.5], "qs_player": false,)"
                       R"( "qs_fog": )" + std::to_string(fog) +
                       R"(, "qs_fog_volumetric": true, "qs_lightmap": "baked.hdr", "qs_light_probes": "probes.qslp"})");
  ASSERT_TRUE(level.Write(path));
}

TEST(FogCloudsRun, DistantBoxesFadeIntoVolumetricFogAndTheBakedFilesLoad) {
  test::DisplayHold hold;
  test::TempDir dir;
  const std::vector<float> lightmap(4 * 2 * 3, 0.5f);
  ASSERT_NE(stbi_write_hdr((dir / "baked.hdr").string().c_str(), 4, 2, 3, lightmap.data()), 0);
  test::ProbeFile probes;
  probes.nx = 4, probes.ny = 2, probes.nz = 3;
  probes.spacing = 0.5f;
  probes.origin = {200.0f, 200.0f, 200.0f};  // away from the view, so the sky lights the fog
  probes.Write(dir / "probes.qslp");
  WriteFogLevel(dir / "fog.glb", 0.03f);
  WriteFogLevel(dir / "clear.glb", 0.0f);
  const auto [fogged, clear] = RunBoth(dir, "fog", "clear", "0", false);
  for (const LevelRun* r : {&fogged, &clear}) {
    EXPECT_TRUE(Has(r->run, "info  Baked lighting: " + (dir / "baked.hdr").string() + " (4x2)")) << r->run.log;
    EXPECT_TRUE(Has(r->run, "info  Light probes: " + (dir / "probes.qslp").string() + " (4x2x3, 0.50 m)")) << r->run.log;
  }
  EXPECT_TRUE(Has(fogged.run, "info  lua: fog mark true clouds off probes 24")) << fogged.run.log;
  EXPECT_TRUE(Has(clear.run, "info  lua: fog mark false clouds off probes 24")) << clear.run.log;
  ASSERT_EQ(fogged.shot.width, 320);
  ASSERT_EQ(clear.shot.width, 320);

  const float nearClear = Brightness(clear.shot.At(117, 120)), farClear = Brightness(clear.shot.At(184, 120));
  const float nearFog = Brightness(fogged.shot.At(117, 120)), farFog = Brightness(fogged.shot.At(184, 120));
  SCOPED_TRACE(testing::Message() << "near " << nearClear << " -> " << nearFog << ", far " << farClear << " -> " << farFog);
  EXPECT_LT(nearClear, 30.0f) << "without fog both boxes are dark";
  EXPECT_LT(farClear, 30.0f);
  EXPECT_GE(farFog - farClear, 40.0f) << "the far box rises towards the fog's colour";
  EXPECT_GT(farFog - farClear, 1.5f * (nearFog - nearClear)) << "the far box is fogged more than the near one";
}

// A floor seen from straight above (60 m across) under a 45-degree sun.
void WriteCloudLevel(const fs::path& path, const std::string& clouds) {
  test::LevelBuilder level;
  const int grey = level.AddMaterial({.name = "Grey", .base_color = {0.6f, 0.6f, 0.6f, 1.0f}, .metallic = 0.0f});
  const int cube = level.AddMesh({test::CubePrimitive(0.5f, grey)});
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.1f, 0}, .scale = {200, 0.2f, 200}});
  const int sun = level.AddLight("directional", glm::vec3(1.0f), 5.0);
  level.AddNode({.name = "Sun",
                 .translation = {0, 10, 0},
                 .rotation = glm::angleAxis(glm::radians(-45.0f), glm::vec3(1, 0, 0)),
                 .extensions = R"({"KHR_lights_punctual": {"light": )" + std::to_string(sun) + "}}"});
  level.SetSceneExtras(R"({"qs_camera_position": [0, 0, 20], "qs_camera_target": [0, 0.001, 0], "qs_camera_ortho": 60,)"
                       R"( "qs_player": false, "qs_lightmap": "missing.hdr")" + clouds + "}");
  ASSERT_TRUE(level.Write(path));
}

TEST(FogCloudsRun, CloudShadowsDappleASunlitFloorWithLeanShading) {
  test::DisplayHold hold;
  test::TempDir dir;
  WriteCloudLevel(dir / "cloudy.glb",
                  R"(, "qs_clouds": "layer", "qs_cloud_cover": 0.55, "qs_cloud_scale": 0.01, "qs_cloud_shadows": 1)");
  WriteCloudLevel(dir / "open.glb", "");
  const auto [cloudy, open] = RunBoth(dir, "cloudy", "open", "1", true);
  for (const LevelRun* r : {&cloudy, &open}) {
    EXPECT_TRUE(Has(r->run, "(lean shading)")) << r->run.log;
    EXPECT_TRUE(Has(r->run, "warn  Could not load lightmap " + (dir / "missing.hdr").string())) << r->run.log;
  }
  EXPECT_TRUE(Has(cloudy.run, "clouds layer probes 0")) << cloudy.run.log;
  EXPECT_TRUE(Has(open.run, "clouds off probes 0")) << open.run.log;
  auto range = [](const test::Picture& shot) {
    float lo = 1e9f, hi = -1e9f;
    for (int y = 30; y <= 210; y += 10) {  // the middle of the picture, away from the view's edges
      for (int x = 40; x <= 280; x += 10) {
        const float b = Brightness(shot.At(x, y));
        lo = std::min(lo, b);
        hi = std::max(hi, b);
      }
    }
    return std::make_pair(lo, hi);
  };
  const auto [cloudyLo, cloudyHi] = range(cloudy.shot);
  const auto [openLo, openHi] = range(open.shot);
  SCOPED_TRACE(testing::Message() << "cloudy " << cloudyLo << ".." << cloudyHi << ", open " << openLo << ".." << openHi);
  EXPECT_GE(cloudyHi - cloudyLo, 40.0f) << "cloud shadows vary the floor's brightness";
  EXPECT_LE(openHi - openLo, 12.0f) << "without clouds the floor is even";
  EXPECT_GT(openLo, 60.0f) << "the floor is sunlit";
}

}  // namespace
}  // namespace qs
