// Runs of the player drawing a level lit and shadowed with OpenGL under the driver's debug output:
// a floor, a red pillar and a blue box under a 45-degree sun seen from straight above, with full
// shading and with lean shading on the fall-back from Vulkan; the colour-grading strip, a bad one
// and one that inverts the picture; a script reading the frame's statistics and scene capture; and
// the built-in test level's sky over a lit floor.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/Png.h"
#include "support/ScriptLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <stb/stb_image_write.h>

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::Brightness;

// Draws small levels in separate player processes and judges them by chosen pixels, log lines and
// numbers a script prints. WriteShadowLevel builds a scene whose measurements are known, and Pixel
// turns its floor positions into picture positions, so the scene, the camera and the picture size
// have to change together. RunLevel starts the player, makes the checks common to its runs and
// hands back the log with the picture. The statistics test starts the player itself, because it
// needs a script and no picture.
bool Has(const test::PlayerRun& run, const std::string& text) { return run.log.find(text) != std::string::npos; }

// Metres are 20 pixels at 320 x 240 (an orthographic view 12 m high); the camera looks down on the
// origin with the level's -Z up the picture.
constexpr int kPixelsPerMetre = 20;
// The centre pixel is (160, 120), and z grows down the picture. Pixel(-2, 0) is (120, 120), and
// Pixel(0, -2.5) is (160, 70). Points stay in the picture for x from -8 up to 8 and z from -6 up
// to 6.
glm::ivec2 Pixel(float x, float z) {
  return {160 + static_cast<int>(x * kPixelsPerMetre), 120 + static_cast<int>(z * kPixelsPerMetre)};
}

// The keys are pasted in just before the closing brace of the scene's JSON, so they must be empty
// or start with a comma.
void WriteShadowLevel(const fs::path& path, const std::string& keys) {
  test::LevelBuilder level;
  const int cube = level.AddMesh({test::CubePrimitive()});
  const int grey = level.AddMaterial({.name = "Grey", .base_color = {0.6f, 0.6f, 0.6f, 1.0f}, .metallic = 0.0f});
  const int red = level.AddMaterial({.name = "Red", .base_color = {0.9f, 0.05f, 0.05f, 1.0f}, .metallic = 0.0f});
  const int blue = level.AddMaterial({.name = "Blue", .base_color = {0.05f, 0.1f, 0.9f, 1.0f}, .metallic = 0.0f});
  const int greyCube = level.AddMesh({test::CubePrimitive(0.5f, grey)});
  const int redCube = level.AddMesh({test::CubePrimitive(0.5f, red)});
  const int blueCube = level.AddMesh({test::CubePrimitive(0.5f, blue)});
  (void)cube;
  // The floor's top lies at y = 0: its centre is at -0.1 and half its thickness is 0.1. Shadow
  // lengths on it therefore equal the casters' heights.
  level.AddNode({.name = "Floor", .mesh = greyCube, .translation = {0, -0.1f, 0}, .scale = {20, 0.2f, 20}});
  // It stands from y = 0 to 4 and covers x -2.5 to -1.5 and z -0.5 to 0.5. Under the 45-degree
  // sun, the shadow of its top's far edge falls at z = -0.5 - 4 = -4.5.
  level.AddNode({.name = "Pillar", .mesh = redCube, .translation = {-2, 2, 0}, .scale = {1, 4, 1}});
  level.AddNode({.name = "Box", .mesh = blueCube, .translation = {3, 0.5f, 0}, .scale = {1.5f, 1, 1.5f}});
  const int sun = level.AddLight("directional", glm::vec3(1.0f), 5.0);
  // Its light travels down and towards -Z at 45 degrees: the pillar's shadow reaches 4 m up the picture.
  level.AddNode({.name = "Sun",
                 .translation = {0, 10, 0},
                 .rotation = glm::angleAxis(glm::radians(-45.0f), glm::vec3(1, 0, 0)),
                 .extensions = R"({"KHR_lights_punctual": {"light": )" + std::to_string(sun) + "}}"});
  // The camera vectors are Z-up. The target's 0.001 along Y keeps the view from being exactly
  // parallel to the up axis, which would leave the picture's upward direction undefined; it makes
  // the level's -Z point up. The orthographic height of 12 goes with 240 rows at 20 pixels a
  // metre.
  level.SetSceneExtras(R"({"qs_camera_position": [0, 0, 20], "qs_camera_target": [0, 0.001, 0], "qs_camera_ortho": 12)" + keys + "}");
  ASSERT_TRUE(level.Write(path));
}

struct LitRun {
  test::PlayerRun run;
  test::Picture shot;
};

LitRun RunLevel(const test::TempDir& dir, const std::string& level, const std::vector<std::string>& extra,
                const std::map<std::string, std::string>& env, const std::vector<std::string>& unset) {
  // These runs have no script, so the settings belong in the "Emberwell" folder; the scripted run
  // further down uses another one.
  test::WriteText(dir / "user" / "Emberwell" / "settings.json", R"({"graphics": {"shadows": true}})");
  test::PlayerRunOptions options;
  options.args = extra;
  const std::string png = (dir / "s.png").string();
  options.args.insert(options.args.end(), {"--size", "320", "240", "--frames", "6", "--screenshot", png});
  // With an empty name no level is passed, and the player shows its built-in one.
  if (!level.empty()) options.args.push_back((dir / level).string());
  options.env = env;
  // Set after the caller's map is copied, so these two values win over the caller's.
  options.env["QS_GL_DEBUG"] = "1";
  options.env["QS_AUDIO_NULL"] = "1";
  options.unsetEnv = unset;
  options.userDir = dir / "user";
  options.workingDir = dir.path();
  options.timeLimitSeconds = 120;
  LitRun out;
  // Runs that share a folder write the same s.png. Without the removal, a run that saved nothing
  // would be judged by the picture of the run before it.
  fs::remove(png);
  out.run = test::RunPlayer(options);
  // A function that returns a value can't use ASSERT macros, so failures here don't stop the test;
  // callers check the picture's width before they read pixels.
  EXPECT_EQ(out.run.exitCode, 0) << out.run.standardError;
  EXPECT_TRUE(Has(out.run, "info  OpenGL debug output on")) << out.run.log;
  EXPECT_FALSE(Has(out.run, "OpenGL error")) << out.run.log;
  EXPECT_TRUE(test::ReadPicture(png, out.shot)) << out.run.log;
  return out;
}

TEST(GlLitFrame, ALevelSeenFromAboveIsLitAndShadowedWithFullAndLeanShading) {
  test::DisplayHold hold;
  test::TempDir dir;
  WriteShadowLevel(dir / "shadow.glb", "");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    const char* linked;
    bool fallBack;
  };
  const std::vector<Case> cases = {
      {"full shading", {"--opengl"}, {{"QS_LEAN", "0"}}, {}, "(full shading)", false},
      // lavapipe is the loader's only driver here: Vulkan turns it down and OpenGL draws
      {"lean shading on the fall-back", {}, {{"QS_LEAN", "1"}}, {"VK_ICD_FILENAMES"}, "(lean shading)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LitRun lit = RunLevel(dir, "shadow.glb", c.args, c.env, c.unset);
    ASSERT_EQ(lit.shot.width, 320);
    EXPECT_TRUE(Has(lit.run, c.linked)) << lit.run.log;
    // Compared as equal, so the warning must appear on the fall-back and must be absent when
    // OpenGL was asked for.
    EXPECT_EQ(Has(lit.run, "warn  Vulkan didn't start on this PC; drawing with OpenGL instead"), c.fallBack) << lit.run.log;
    const glm::ivec2 pillarTop = Pixel(-2, 0), boxTop = Pixel(3, 0);
    const std::array<int, 3> red = lit.shot.At(pillarTop.x, pillarTop.y), blue = lit.shot.At(boxTop.x, boxTop.y);
    EXPECT_GT(red[0], red[1] + 60) << "the pillar's top is red";
    EXPECT_GT(red[0], red[2] + 60);
    EXPECT_GT(blue[2], blue[0] + 60) << "the box's top is blue";
    EXPECT_GT(blue[2], blue[1] + 40);
    // All three depths lie inside the shadow, which runs from the pillar's foot to z = -4.5. The
    // points at x = 0 lie between the pillar, which ends at -1.5, and the box, which starts at
    // 2.25.
    for (float z : {-1.5f, -2.5f, -3.5f}) {
      const glm::ivec2 inShadow = Pixel(-2, z), sunlit = Pixel(0, z);
      const float dark = Brightness(lit.shot.At(inShadow.x, inShadow.y));
      const float bright = Brightness(lit.shot.At(sunlit.x, sunlit.y));
      // The ratio and the difference are both needed: 10 against 13 meets the ratio though both
      // are nearly black, and 200 against 220 meets the difference though the shadow is faint.
      EXPECT_GE(bright, dark * 1.3f) << "the floor in the pillar's shadow at z " << z;
      EXPECT_GE(bright - dark, 20.0f) << z;
    }
    // At z = -5.5, pixel row 10, the floor is a metre beyond the shadow's end.
    const glm::ivec2 beyond = Pixel(-2, -5.5f), side = Pixel(0, -5.5f);
    EXPECT_NEAR(Brightness(lit.shot.At(beyond.x, beyond.y)), Brightness(lit.shot.At(side.x, side.y)), 8.0f)
        << "past the shadow's end the floor is sunlit again";
  }
}

// A 16-entry grading strip whose table gives 1 - colour, or a strip of the wrong shape.
void WriteStrip(const fs::path& path, int width, int height, bool invert) {
  // The flat 128 stays when invert is false; a strip of the wrong shape needs no meaningful table.
  std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3, 128);
  for (int y = 0; y < height && invert; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      // Red runs along x within a 16-pixel tile, green runs down the rows and blue goes up from
      // tile to tile. A step of 17 spreads 16 entries over 0 to 255. Pixel (35, 2) holds entry red
      // 3, green 2, blue 2, and gets 204, 221, 221. Beyond 256 x 16 the values would wrap round.
      p[0] = static_cast<unsigned char>(255 - (x % 16) * 17);
      p[1] = static_cast<unsigned char>(255 - y * 17);
      p[2] = static_cast<unsigned char>(255 - (x / 16) * 17);
    }
  }
  ASSERT_NE(stbi_write_png(path.string().c_str(), width, height, 3, rgb.data(), width * 3), 0);
}

TEST(GlLitFrame, AGradingStripRegradesThePictureAndAMisshapenOneIsRefused) {
  test::DisplayHold hold;
  test::TempDir dir;
  WriteStrip(dir / "invert.png", 256, 16, true);
  WriteStrip(dir / "wrong.png", 300, 20, false);
  WriteShadowLevel(dir / "plain.glb", "");
  WriteShadowLevel(dir / "inverted.glb", R"(, "qs_grade_lut": "invert.png")");
  WriteShadowLevel(dir / "wrong.glb", R"(, "qs_grade_lut": "wrong.png")");
  const std::map<std::string, std::string> env = {{"QS_LEAN", "0"}};
  const LitRun plain = RunLevel(dir, "plain.glb", {"--opengl"}, env, {});
  const LitRun inverted = RunLevel(dir, "inverted.glb", {"--opengl"}, env, {});
  const LitRun wrong = RunLevel(dir, "wrong.glb", {"--opengl"}, env, {});
  ASSERT_EQ(plain.shot.width, 320);
  ASSERT_EQ(inverted.shot.width, 320);
  ASSERT_EQ(wrong.shot.width, 320);
  // The width asked for is the height squared, 20 x 20 = 400.
  EXPECT_TRUE(Has(wrong.run, "warn  Colour grading LUT " + (dir / "wrong.png").string() + " must be a 400x20 strip"))
      << wrong.run.log;
  EXPECT_FALSE(Has(inverted.run, "must be a")) << inverted.run.log;
  // The points are the pillar's top, the box's top, shadowed floor, sunlit floor and a corner, so
  // that dark, bright and strongly coloured values are all graded.
  for (glm::ivec2 at : {Pixel(-2, 0), Pixel(3, 0), Pixel(-2, -2.5f), Pixel(0, -2.5f), glm::ivec2(5, 5)}) {
    SCOPED_TRACE(testing::Message() << at.x << ", " << at.y);
    const std::array<int, 3> p = plain.shot.At(at.x, at.y), i = inverted.shot.At(at.x, at.y), w = wrong.shot.At(at.x, at.y);
    for (int ch = 0; ch < 3; ++ch) {
      // An inverting table is linear in each channel, so linear interpolation between its entries
      // adds no error, and the 4 levels are room for rounding. A plain 200 must come out between
      // 51 and 59.
      EXPECT_NEAR(i[ch], 255 - p[ch], 4) << "channel " << ch << " inverted";
      // This is exact equality between two separate runs, so whatever varied from run to run at
      // these points would fail it too.
      EXPECT_EQ(w[ch], p[ch]) << "channel " << ch << " ungraded";
    }
  }
}

// After 25 frames the script reads the statistics and the scene capture kept two frames before.
const char* kStatsScript = R"lua(
local frame = 0
function on_update()
  frame = frame + 1
  if frame == 23 then capture_scene() end
  if frame < 25 then return end
  local s = render_stats()
  local g = s.gpu
  print(string.format('stats lights %d shadow_ms %.6f cpu %.6f', s.lights, s.shadow_ms, s.render_cpu_ms))
  print(string.format('gpu shadows %.6f opaque %.6f tonemap %.6f', g['shadows'] or -1, g['sky + opaque'] or -1,
                      g['tonemap'] or -1))
  local motion, depth = scene_sample(0.25, 0.5)
  print('scene', motion ~= nil and string.format('%.4f %.4f %.6f', motion.x, motion.y, depth) or 'nil')
  quit()
end
)lua";

TEST(GlLitFrame, AScriptReadsTheFramesTimingsLightsAndSceneCapture) {
  test::DisplayHold hold;
  test::TempDir dir;
  WriteShadowLevel(dir / "shadow.glb", "");
  // a run with a script keeps its files in the test title's folder
  test::WriteText(dir / "user" / "Emberwell Tests" / "settings.json", R"({"graphics": {"shadows": true}})");
  test::WriteText(dir / "stats.lua", kStatsScript);
  test::PlayerRunOptions options;
  // No --frames here: the script quits by itself on its 25th frame.
  options.args = {"--opengl", "--size", "320", "240", "--script", (dir / "stats.lua").string(), "--timeout", "300",
                  (dir / "shadow.glb").string()};
  options.env = {{"QS_GL_DEBUG", "1"}, {"QS_AUDIO_NULL", "1"}, {"QS_LEAN", "0"}};
  options.userDir = dir / "user";
  options.workingDir = dir.path();
  options.timeLimitSeconds = 300;
  const test::PlayerRun run = test::RunPlayer(options);
  ASSERT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_FALSE(Has(run, "OpenGL error")) << run.log;
  // Each starting value fails its check below, so a line that was never printed can't pass.
  int lights = -1;
  double shadowMs = -1, cpuMs = -1, shadowsGpu = -1, opaqueGpu = -1, tonemapGpu = -1;
  float mx = 1, my = 1, depth = -1;
  // Every line is tried against all three formats; one whose opening words differ leaves the
  // variables as they were. A blank in a format matches a tab as well as a space, so the separator
  // between print's arguments doesn't matter. "scene nil" fails at the first number and keeps the
  // failing defaults.
  for (const std::string& line : test::PrintedLines(run.log)) {
    std::sscanf(line.c_str(), "stats lights %d shadow_ms %lf cpu %lf", &lights, &shadowMs, &cpuMs);
    std::sscanf(line.c_str(), "gpu shadows %lf opaque %lf tonemap %lf", &shadowsGpu, &opaqueGpu, &tonemapGpu);
    std::sscanf(line.c_str(), "scene %f %f %f", &mx, &my, &depth);
  }
  EXPECT_EQ(lights, 1) << "the sun alone" << run.log;
  EXPECT_GT(shadowMs, 0.0) << "the shadow timer's query";
  EXPECT_GT(cpuMs, 0.0);
  // The script prints -1 for a section missing from the table, so these checks catch an absent
  // section as well as one timed at zero.
  EXPECT_GT(shadowsGpu, 0.0) << "the \"shadows\" section";
  EXPECT_GT(opaqueGpu, 0.0) << "the \"sky + opaque\" section";
  EXPECT_GT(tonemapGpu, 0.0) << "the \"tonemap\" section";
  // The still camera looks down on the floor: no motion, and a depth between the planes.
  EXPECT_NEAR(mx, 0.0f, 1e-4f);
  EXPECT_NEAR(my, 0.0f, 1e-4f);
  EXPECT_GT(depth, 0.0f);
  EXPECT_LT(depth, 1.0f);
}

TEST(GlLitFrame, TheBuiltInLevelShowsSkyOverALitFloor) {
  test::DisplayHold hold;
  test::TempDir dir;
  const LitRun lit = RunLevel(dir, "", {"--opengl"}, {{"QS_LEAN", "0"}}, {});
  ASSERT_EQ(lit.shot.width, 320);
  const std::array<int, 3> sky = lit.shot.At(160, 10), floor = lit.shot.At(20, 225);
  EXPECT_GT(sky[2], sky[0] + 30) << "blue sky above";
  EXPECT_GT(Brightness(floor), 90.0f) << "the floor is lit";
  EXPECT_LT(std::abs(floor[0] - floor[2]), 40) << "a grey floor";
  int shaded = 0;
  // Samples 80 points along row 155; a single one more than 25 darker than the floor's sample is
  // enough.
  for (int x = 0; x < 320; x += 4)
    if (Brightness(lit.shot.At(x, 155)) < Brightness(floor) - 25.0f) ++shaded;
  EXPECT_GT(shaded, 0) << "the blocks cast shadows onto the floor";
}

}  // namespace
}  // namespace qs
