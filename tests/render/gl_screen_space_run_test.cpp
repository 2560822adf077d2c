// Runs of the player drawing with OpenGL under the driver's debug output: a mirror showing a red
// box beside it only while reflections are on, and showing balls in clusters as whole as plain
// ones; a polished metal floor reflecting the box above it through the screen-space reflections
// without shimmer; the statistics of TAA upscaling, the reflections and the shading rates this
// driver lacks; ambient occlusion on an open floor seen at a slant; the detail TAA upscaling gains.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/PictureScenes.h"
#include "support/Png.h"
#include "support/ScreenshotRun.h"
#include "support/ScriptLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>

namespace qs {
namespace {

namespace fs = std::filesystem;

bool Has(const test::PlayerRun& run, const std::string& text) { return run.log.find(text) != std::string::npos; }

// A sun, a red glowing box and the level's own piece; the camera looks from eye (Blender axes).
void WriteLevel(const fs::path& path, bool mirror, const std::string& camera) {
  test::LevelBuilder level;
  const int red = level.AddMaterial(
      {.name = "Glow", .base_color = {0.9f, 0.05f, 0.05f, 1.0f}, .metallic = 0.0f, .roughness = 0.8f, .emissive = {1, 0, 0}});
  const int redBox = level.AddMesh({test::CubePrimitive(0.5f, red)});
  if (mirror) {
    const int glass = level.AddMaterial({.name = "Glass", .metallic = 1.0f, .roughness = 0.02f});
    const int quad = level.AddMesh({test::QuadPrimitive(2.0f, glass)});
    // 10 m ahead, turned to face the camera; the box stands 2 m to the right, 5 m ahead
    level.AddNode({.name = "Mirror",
                   .mesh = quad,
                   .translation = {0, 1.5f, -10},
                   .rotation = glm::angleAxis(glm::radians(90.0f), glm::vec3(1, 0, 0)),
                   .extras = R"({"qs_mirror": true})"});
    level.AddNode({.name = "Box", .mesh = redBox, .translation = {2, 1.5f, -5}});
  } else {
    const int metal = level.AddMaterial({.name = "Metal", .base_color = {0.9f, 0.9f, 0.9f, 1.0f}, .metallic = 1.0f, .roughness = 0.04f});
    const int floor = level.AddMesh({test::CubePrimitive(0.5f, metal)});
    level.AddNode({.name = "Floor", .mesh = floor, .translation = {0, -0.1f, 0}, .scale = {20, 0.2f, 20}});
    level.AddNode({.name = "Box", .mesh = redBox, .translation = {0, 1.0f, 0}});
  }
  const int sun = level.AddLight("directional", glm::vec3(1.0f), 3.0);
  level.AddNode({.name = "Sun",
                 .translation = {0, 10, 0},
                 .rotation = glm::angleAxis(glm::radians(-60.0f), glm::vec3(1, 0.3f, 0)),
                 .extensions = R"({"KHR_lights_punctual": {"light": )" + std::to_string(sun) + "}}"});
  level.SetSceneExtras("{" + camera + "}");
  ASSERT_TRUE(level.Write(path));
}

// Screenshots of frames 40 and 41 and the statistics of frame 41.
const char* kScript = R"lua(
local frame = 0
function on_update()
  frame = frame + 1
  if frame == 40 then screenshot('a.png') end
  if frame == 41 then screenshot('b.png') end
  if frame < 43 then return end
  local s = render_stats()
  print(string.format('stats %d %d %s %s %s %s %s', s.render_width, s.render_height, s.upscaler,
                      tostring(s.gpu['TAA'] ~= nil), tostring(s.gpu['reflections'] ~= nil), tostring(s.vrs),
                      tostring(s.vrs_supported)))
end
)lua";

struct ScreenRun {
  test::PlayerRun player;
  test::Picture a, b;
  std::string stats;
};

ScreenRun RunLevel(const test::TempDir& dir, const fs::path& level, const std::string& graphics) {
  const fs::path user = dir / ("user-" + level.stem().string() + "-" + std::to_string(graphics.size()));
  // a run with a script keeps its files in the test title's folder
  test::WriteText(user / "Emberwell Tests" / "settings.json", R"({"graphics": {"shadows": false, )" + graphics + "}}");
  test::WriteText(dir / "run.lua", kScript);
  test::PlayerRunOptions options;
  // --screenshot draws without the overlays; the script's own shots are the ones looked at
  options.args = {"--opengl", "--size", "320", "240", "--script", (dir / "run.lua").string(), "--frames", "43",
                  "--screenshot", (dir / "last.png").string(), level.string()};
  options.env = {{"QS_GL_DEBUG", "1"}, {"QS_AUDIO_NULL", "1"}, {"QS_LEAN", "0"}};
  options.userDir = user;
  options.workingDir = dir.path();
  options.timeLimitSeconds = 600;
  ScreenRun run;
  run.player = test::RunPlayer(options);
  EXPECT_EQ(run.player.exitCode, 0) << run.player.standardError;
  EXPECT_FALSE(Has(run.player, "OpenGL error")) << run.player.log;
  for (const std::string& line : test::PrintedLines(run.player.log))
    if (line.rfind("stats ", 0) == 0) run.stats = line.substr(6);
  // the screenshots land in the user folder the log names
  std::vector<std::string> saved;
  std::istringstream log(run.player.log);
  for (std::string line; std::getline(log, line);) {
    const size_t at = line.find("info  Saved screenshot ");
    if (at != std::string::npos) saved.push_back(line.substr(at + 23));
  }
  saved.erase(std::remove_if(saved.begin(), saved.end(), [](const std::string& p) { return p.find("last.png") != std::string::npos; }), saved.end());
  EXPECT_EQ(saved.size(), 2u) << run.player.log;
  if (saved.size() >= 2) {
    EXPECT_TRUE(test::ReadPicture(saved[0], run.a)) << saved[0];
    EXPECT_TRUE(test::ReadPicture(saved[1], run.b)) << saved[1];
  }
  return run;
}

bool Red(const std::array<int, 3>& c) { return c[0] > c[1] + 50 && c[0] > c[2] + 50; }

TEST(GlScreenSpaceRun, TheMirrorShowsTheBoxBesideItOnlyWithReflectionsOn) {
  test::DisplayHold hold;
  test::TempDir dir;
  WriteLevel(dir / "mirror.glb", true, R"("qs_camera_position": [0, 0, 1.5], "qs_camera_target": [0, 10, 1.5])");
  const ScreenRun on = RunLevel(dir, dir / "mirror.glb", R"("ssr": true, "aa": "taa")");
  const ScreenRun off = RunLevel(dir, dir / "mirror.glb", R"("ssr": false, "aa": "taa")");
  ASSERT_EQ(on.a.width, 320);
  ASSERT_EQ(off.a.width, 320);
  const std::array<int, 3> reflected = on.a.At(183, 120), plain = off.a.At(183, 120);
  EXPECT_TRUE(Red(reflected)) << reflected[0] << " " << reflected[1] << " " << reflected[2];
  EXPECT_FALSE(Red(plain)) << "the sky in the mirror " << plain[0] << " " << plain[1] << " " << plain[2];
  EXPECT_GT(plain[2], plain[0]) << "a blue sky";
}

TEST(GlScreenSpaceRun, APolishedFloorReflectsTheBoxAboveItWithoutShimmer) {
  test::DisplayHold hold;
  test::TempDir dir;
  WriteLevel(dir / "floor.glb", false, R"("qs_camera_position": [0, -6, 2], "qs_camera_target": [0, 0, 0.3])");
  const ScreenRun on = RunLevel(dir, dir / "floor.glb", R"("ssr": true, "aa": "taa", "render_scale": 0.5, "vrs": true)");
  const ScreenRun off = RunLevel(dir, dir / "floor.glb", R"("ssr": false, "aa": "taa")");
  ASSERT_EQ(on.a.width, 320);
  ASSERT_EQ(off.a.width, 320);
  const glm::ivec2 below{160, 150};
  const std::array<int, 3> reflected = on.a.At(below.x, below.y), sky = off.a.At(below.x, below.y);
  EXPECT_TRUE(Red(reflected)) << reflected[0] << " " << reflected[1] << " " << reflected[2];
  EXPECT_FALSE(Red(sky)) << sky[0] << " " << sky[1] << " " << sky[2];
  double change = 0.0;
  for (int y = below.y - 10; y <= below.y + 10; ++y)
    for (int x = below.x - 10; x <= below.x + 10; ++x)
      for (int ch = 0; ch < 3; ++ch) change += std::abs(on.a.At(x, y)[ch] - on.b.At(x, y)[ch]);
  EXPECT_LT(change / (21.0 * 21.0 * 3.0), 4.0) << "frames 40 and 41 differ by little";
  EXPECT_EQ(on.stats, "160 120 taa true true false false") << on.player.log;
  EXPECT_EQ(off.stats, "320 240 taa true false false false") << off.player.log;
}

// A mirror ahead with a green ball before it and a big blue one beside the camera, which only the
// mirror shows; a red wall behind the camera; every ball in clusters.
void WriteMirrorBallsLevel(const fs::path& path) {
  test::LevelBuilder level;
  auto matte = [&](glm::vec4 colour) { return level.AddMaterial({.base_color = colour, .metallic = 0.0f, .roughness = 0.7f}); };
  const int glass = level.AddMaterial({.name = "Glass", .metallic = 1.0f, .roughness = 0.02f});
  level.AddNode({.name = "Mirror",
                 .mesh = level.AddMesh({test::QuadPrimitive(1.5f, glass)}),
                 .translation = {0, 1.5f, -4},
                 .rotation = glm::angleAxis(glm::radians(90.0f), glm::vec3(1, 0, 0)),
                 .extras = R"({"qs_mirror": true})"});
  const char* clustered = R"({"qs_virtual": true})";
  level.AddNode({.name = "InView",
                 .mesh = level.AddMesh({test::SpherePrimitive(96, 48, matte({0.2f, 0.8f, 0.2f, 1}))}),
                 .translation = {0.6f, 1.2f, -2.5f},
                 .scale = glm::vec3(0.35f),
                 .extras = clustered});
  level.AddNode({.name = "Beside",
                 .mesh = level.AddMesh({test::SpherePrimitive(96, 48, matte({0.2f, 0.4f, 0.9f, 1}))}),
                 .translation = {-1.6f, 1.5f, 1.6f},
                 .scale = glm::vec3(1.5f),
                 .extras = clustered});
  level.AddNode({.name = "Wall",
                 .mesh = level.AddMesh({test::CubePrimitive(0.5f, matte({0.9f, 0.1f, 0.1f, 1}))}),
                 .translation = {0, 2, 4},
                 .scale = {12, 6, 0.5f}});
  level.AddNode({.name = "Floor", .mesh = level.AddMesh({test::QuadPrimitive(10.0f, matte({0.5f, 0.5f, 0.5f, 1}))})});
  const int sun = level.AddLight("directional", glm::vec3(1.0f), 3.0);
  level.AddNode({.name = "Sun",
                 .rotation = glm::quat(glm::vec3(-0.9f, 0.4f, 0.0f)),
                 .extensions = R"({"KHR_lights_punctual": {"light": )" + std::to_string(sun) + "}}"});
  level.SetSceneExtras(R"({"qs_fog": 0})");
  ASSERT_TRUE(level.Write(path));
}

TEST(GlScreenSpaceRun, TheMirrorShowsClusteredBallsWholeAsThePlainOnesAndTheOneOnlyItSees) {
  test::DisplayHold hold;
  test::TempDir dir;
  WriteMirrorBallsLevel(dir / "balls.glb");
  test::ScreenshotOptions o;
  o.frames = 12;
  o.camera = {0, 1.5f, 0, -90, 0};
  o.graphics = R"({"ssr": true, "render_scale": 1})";
  const test::Picture clustered = test::TakeScreenshot(dir, "clustered", dir / "balls.glb", o).picture;
  o.script = "graphics{virtual_geometry = false}\n";
  const test::Picture plain = test::TakeScreenshot(dir, "plain", dir / "balls.glb", o).picture;
  auto blue = [](const std::array<int, 3>& c) { return c[2] > c[0] + 40 && c[2] > c[1] + 20; };
  const glm::ivec2 reflected{130, 118};  // the ball beside the camera, in the mirror
  EXPECT_TRUE(blue(plain.At(reflected.x, reflected.y)));
  EXPECT_TRUE(blue(clustered.At(reflected.x, reflected.y))) << "the ball only the mirror sees";
  const test::Region mirror{96, 68, 224, 184};
  for (double difference : test::MeanDifferences(clustered, plain, mirror))
    EXPECT_LT(difference, 3.0) << "the mirror with clusters and without";
}

TEST(GlScreenSpaceRun, AmbientOcclusionLeavesAnOpenFloorWithoutBandsAndStillDarkensTheFootOfABox) {
  test::DisplayHold hold;
  test::TempDir dir;
  for (float scale : {1.0f, 0.85f}) {  // each renderer banded at one of these
    SCOPED_TRACE("render scale " + std::to_string(scale));
    test::ExpectOcclusionWithoutBands(test::ShootOpenFloor(dir, {}, scale));
  }
}

TEST(GlScreenSpaceRun, TaaAtHalfScaleGathersNativeDetailThatABilinearStretchLoses) {
  test::DisplayHold hold;
  for (const char* lean : {"0", "1"})
    for (const test::FloorView& view : test::kNoiseFloorViews) {
      SCOPED_TRACE(std::string("QS_LEAN=") + lean + ", " + view.name);
      test::TempDir dir;
      test::ScreenshotOptions o;
      o.env["QS_LEAN"] = lean;
      test::ExpectNativeDetail(test::ShootNoiseFloor(dir, o, view));
    }
}

}  // namespace
}  // namespace qs
