// One scripted run of the real player on the built-in test level per renderer: material copies,
// lamp clamps, graphics settings and their warning, the neutral environment queries, a spawned
// sprite sheet, and a screen capture read two frames later against the screenshot taken in the
// same frame (on Vulkan also the red crate in that picture and the kept scene depth under it).
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/Png.h"
#include "support/ScriptLog.h"
#include "support/SwiftShader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace qs {
namespace {
namespace fs = std::filesystem;

// One step per frame; a step returning false runs again next frame.
const char* kSteps = R"lua(
local function v(c) return string.format('%.4f %.4f %.4f', c.x, c.y, c.z) end
local crates = find_all('Crate')
local a, b = crates[1], crates[2]
local sun = find('Sun')
local t0
local steps = {
  function()
    a:set_material{color = vec3(1, 0, 0), roughness = 2}
    print('crate a', v(a:material().color), string.format('%.4f', a:material().roughness))
    print('crate b', v(b:material().color))
    a:reset_material()
    print('crate a reset', v(a:material().color))
    a:set_material{color = vec3(1, 0, 0)}
    sun.sun_angle = 90 sun.light_color = vec3(-1, 2, 0.5) sun.light_energy = -3
    print('sun', string.format('%.4f', sun.sun_angle), v(sun.light_color), sun.light_energy)
    sun.sun_angle = 0 sun.light_color = vec3(1, 0.95, 0.88) sun.light_energy = 4
    graphics{preset = 'HIGH'} print('quality', graphics_quality())
    graphics{upscaler = 'FSR', render_scale = 5}
    local u = graphics_upscalers() print('upscalers', #u, u[1])
    print('stats', tostring(render_stats().web), world_streaming().cells)
    set_clouds{mode = 'Layer'} print('clouds', tostring(cloud_cover(vec3(0, 0, 0)) == 0))
    print('probe', tostring(light_probe(vec3(0, 0, 1))))
    print('water', v(water_normal(vec3(0, 0, 0))))
    local sheet = spawn_model(SHEET):find_child('Sheet')
    sheet.sprite_frame = 100 print('sprite frame', sheet.sprite_frame)
    local ok, err = pcall(function() sheet.sprite_layer = 2.0 end) print('sprite layer', tostring(ok), err)
    local p = a.position camera.set(p + vec3(0, -4, 1), p)
    t0 = time.now
  end,
  function() if time.now - t0 < 1.5 then return false end graphics{render_scale = 1} screenshot(OUTSIDE) end,
  function() capture_screen() screenshot('shot.png')
    print('crate at', string.format('%.4f %.4f', camera.to_screen(a.position))) end,
  function() capture_scene() end,
  function() print('colour top left', v(screen_color(0, 0))) print('colour quarter', v(screen_color(0.25, 0.75)))
    local m, d = scene_sample(0.5, 0.5) print('scene', tostring(m ~= nil), d and string.format('%.4f', d) or 'nil')
    quit() end,
}
local at = 1
function on_update()
  if steps[at] and steps[at]() ~= false then at = at + 1 end
end
)lua";

// The text after a printed prefix; empty when no line starts with it.
std::string After(const std::vector<std::string>& lines, const std::string& prefix) {
  // Only a match at position 0 counts, and the first such line wins. Callers end the prefix with
  // the two spaces that follow a label, which keeps "crate a  " from matching "crate a reset  ".
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  return {};
}

// Three numbers of a printed colour, 0..255.
std::vector<double> Bytes(const std::string& text) {
  // A number that can't be read stays -1 and becomes -255, too far from any saved channel to pass
  // the comparison.
  double r = -1, g = -1, b = -1;
  std::sscanf(text.c_str(), "%lf %lf %lf", &r, &g, &b);
  return {r * 255.0, g * 255.0, b * 255.0};
}

// The tolerance of 2 in 255 leaves room for rounding on both sides; the four printed decimals
// alone account for less than 0.03.
void ExpectSamePixel(const std::string& printed, const test::Picture& picture, int x, int y) {
  const std::vector<double> read = Bytes(printed);
  const std::array<int, 3> saved = picture.At(x, y);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(read[i], saved[i], 2.0) << "channel " << i << " at " << x << ", " << y;
}

// picture keeps its default state when no screenshot was logged or read, so check its width before
// taking pixels from it.
struct ScriptedRun {
  test::PlayerRun player;
  std::vector<std::string> lines;
  test::Picture picture;
  fs::path outside;
};

ScriptedRun RunScripted(const std::vector<std::string>& renderer, const test::TempDir& dir) {
  test::LevelBuilder model;
  // A grid of 4 by 2 has 8 frames, which is why the script's request for frame 100 has to come
  // back as 8.
  model.AddNode({.name = "Sheet", .extras = R"({"qs_sprite": true, "qs_sprite_grid": [4, 2], "qs_sprite_image": "sheet.png"})"});
  EXPECT_TRUE(model.Write(dir / "sheet.glb"));
  test::WriteBinary(dir / "sheet.png", test::SolidPng(8, 4, 255, 255, 255));
  ScriptedRun run;
  run.outside = dir / "outside.png";
  // kSteps uses SHEET and OUTSIDE without declaring them, so both locals must stand ahead of it in
  // the same chunk. The paths go in unescaped and must hold no quote or backslash.
  const std::string script = "local SHEET = '" + (dir / "sheet.glb").string() + "'\nlocal OUTSIDE = '" +
                             run.outside.string() + "'\n" + kSteps;
  test::WriteText(dir / "steps.lua", script);
  test::PlayerRunOptions options;
  options.args = renderer;
  options.args.insert(options.args.end(), {"--script", (dir / "steps.lua").string(), "--timeout", "300"});
  options.env["QS_AUDIO_NULL"] = "1";
  // Points the Vulkan loader at SwiftShader, which renders on the CPU, so the Vulkan run does not
  // depend on the machine's graphics card.
  options.env["VK_ICD_FILENAMES"] = qs::test::kSwiftShaderIcd;
  options.env["QS_VK_VALIDATION"] = "1";
  options.timeLimitSeconds = 300;
  run.player = test::RunPlayer(options);
  run.lines = test::ScriptLines(run.player.log);
  // The path is whatever stands between this text and the end of the line. Should the log stop
  // without a newline, substr cuts the oversized length down to what is left.
  const std::string saved = "info  Saved screenshot ";
  const size_t at = run.player.log.find(saved);
  if (at != std::string::npos) {
    const std::string path = run.player.log.substr(at + saved.size(), run.player.log.find('\n', at) - at - saved.size());
    EXPECT_EQ(fs::path(path).filename(), "shot.png");
    EXPECT_EQ(path.rfind(run.player.userDir.string(), 0), 0u) << "the screenshot lands in the user folder: " << path;
    EXPECT_TRUE(test::ReadPicture(path, run.picture)) << path;
  }
  return run;
}

// Everything up to the picture uses EXPECT, so one run reports each wrong value. The ASSERT on the
// width ends only this function, and a caller that reads pixels afterwards needs its own.
void ExpectScriptedResults(const ScriptedRun& run) {
  EXPECT_EQ(run.player.exitCode, 0) << run.player.standardError;
  EXPECT_FALSE(run.player.timedOut);
  const std::vector<std::string>& l = run.lines;
  EXPECT_EQ(After(l, "crate a  "), "1.0000 0.0000 0.0000  1.0000");
  EXPECT_EQ(After(l, "crate b  "), "1.0000 1.0000 1.0000") << "the other crate keeps the shared material";
  EXPECT_EQ(After(l, "crate a reset  "), "1.0000 1.0000 1.0000");
  // Set to 90, (-1, 2, 0.5) and -3: the angle is held to 60, negative colour and energy rise to 0,
  // and a colour channel above 1 is kept.
  EXPECT_EQ(After(l, "sun  "), "60.0000  0.0000 2.0000 0.5000  0.0");
  EXPECT_EQ(After(l, "quality  "), "high");
  EXPECT_NE(run.player.log.find("warn  graphics{upscaler = \"FSR\"}: taa, fsr, xess or dlss"), std::string::npos);
  EXPECT_EQ(After(l, "upscalers  "), "1  taa");
  EXPECT_EQ(After(l, "stats  "), "false  0");
  EXPECT_EQ(After(l, "clouds  "), "true");
  EXPECT_EQ(After(l, "probe  "), "nil");
  EXPECT_EQ(After(l, "water  "), "0.0000 0.0000 1.0000");
  EXPECT_EQ(After(l, "sprite frame  "), "8");
  // The value 2.0 is whole but a Lua float, and the setter must refuse it with an error that pcall
  // catches.
  EXPECT_NE(After(l, "sprite layer  ").find("false  "), std::string::npos);
  EXPECT_NE(After(l, "sprite layer  ").find("not a numeric type that fits exactly an integer"), std::string::npos);
  EXPECT_FALSE(fs::exists(run.outside)) << "a script's screenshot outside the user folder writes nothing";
  EXPECT_NE(run.player.log.find("warn  screenshot: \"" + run.outside.string() + "\" is outside the user folder; not saved"),
            std::string::npos);

  ASSERT_GT(run.picture.width, 0) << run.player.log;
  // At 640 by 480 the quarter sample is column 160 and row 480 - 1 - 120 = 359. Taking 0.75 * 480
  // from the top would give 360, one row off.
  const int w = run.picture.width, h = run.picture.height;
  ExpectSamePixel(After(l, "colour top left  "), run.picture, 0, 0);
  // screen_color's row counts bottom-up: trunc((1 - 0.75) h) from the bottom.
  ExpectSamePixel(After(l, "colour quarter  "), run.picture, static_cast<int>(0.25 * w),
                  h - 1 - static_cast<int>(0.25 * h));
}

TEST(ScriptRenderingRun, OpenGlRunReadsBackWhatItSet) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::DisplayHold display;
  test::TempDir dir;
  const ScriptedRun run = RunScripted({"--opengl", "--size", "640", "480"}, dir);
  ExpectScriptedResults(run);
  EXPECT_EQ(run.picture.width, 640);
  EXPECT_EQ(run.picture.height, 480);
}

TEST(ScriptRenderingRun, VulkanCaptureMatchesItsScreenshotAndTheCrateIsRed) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::DisplayHold display;
  test::TempDir dir;
  const ScriptedRun run = RunScripted({"--vulkan", "--size", "320", "240"}, dir);
  ExpectScriptedResults(run);
  ASSERT_GT(run.picture.width, 0);
  // Starting at -1 makes a missing or unreadable line fail the range check below, before the
  // values are used to pick a pixel.
  double x = -1, y = -1;
  std::sscanf(After(run.lines, "crate at  ").c_str(), "%lf %lf", &x, &y);
  ASSERT_TRUE(x > 0.1 && x < 0.9 && y > 0.1 && y < 0.9) << x << " " << y;
  // to_screen gives fractions counted from the top left, so they scale straight to pixels: 0.5,
  // 0.5 is column 160, row 120 here.
  const std::array<int, 3> crate = run.picture.At(static_cast<int>(x * run.picture.width), static_cast<int>(y * run.picture.height));
  EXPECT_GT(crate[0], 60) << "the crate re-coloured by script shows red";
  // Lighting changes the exact shade, so red is judged by ratio: 90, 40, 40 passes, while 90, 50,
  // 40 fails because 90 is not above 100.
  EXPECT_GT(crate[0], 2 * crate[1]);
  EXPECT_GT(crate[0], 2 * crate[2]);
  double depth = -1;
  const std::string scene = After(run.lines, "scene  ");
  // This must hold before the number is read: it proves the six characters of "true  " that the
  // next call skips. A depth printed as nil leaves -1 and fails the lower bound.
  ASSERT_EQ(scene.rfind("true  ", 0), 0u) << "the scene capture of the frame before is kept: " << scene;
  std::sscanf(scene.c_str() + 6, "%lf", &depth);
  EXPECT_GT(depth, 0.0) << "the crate at the centre is nearer than the far plane";
  EXPECT_LT(depth, 1.0);
}

}  // namespace
}  // namespace qs
