// One small level drawn by both renderers at 160 x 90: a night with a faint moon whose lamp is turned
// up under auto exposure, a level probe grid, and two streamed cells with red and blue probe grids and lightmapped
// boxes. What scripts read of "the renderer" must be the renderer that draws: every statistic both
// renderers keep and every graphics getter agree between the two, each one's reported exposure is
// the one its picture uses, and the cells' baked light reaches both pictures alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include <glm/gtc/quaternion.hpp>

#include "render/probe_file.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/Png.h"
#include "support/ScriptLog.h"
#include "support/SwiftShader.h"

namespace qs::vk::test {
namespace {

using qs::test::LevelBuilder;
using qs::test::Picture;

constexpr float kCell = 16.0f;
constexpr int kShotFrame = 130;  // the turned-up lamp's exposure has settled long before

// The camera 20 m above the middle of the two cells, looking down: engine (x, z) lands at pixel
// (80 + (x - 16) k, 45 + (z + 8) k) of the 160 x 90 picture, k = 45 / (20 tan 35 degrees).
constexpr float kPixelsPerMetre = 45.0f / (20.0f * 0.70020754f);
glm::ivec2 Pixel(float x, float z) {
  return {int(std::lround(80.0f + (x - 16.0f) * kPixelsPerMetre)), int(std::lround(45.0f + (z + 8.0f) * kPixelsPerMetre))};
}

// Probes whose constant term is this colour: irradiance 0.282095 x colour everywhere in the grid.
void WriteProbes(const std::filesystem::path& path, glm::vec3 origin, float spacing, glm::vec3 colour) {
  qs::test::ProbeFile f;
  f.nx = f.ny = f.nz = 2;
  f.origin = origin;
  f.spacing = spacing;
  std::array<float, 27> sh{};
  sh[0] = colour.r, sh[1] = colour.g, sh[2] = colour.b;
  f.sh.assign(8, sh);
  f.Write(path);
}

// Cell (cx, 0): a white floor over the whole cell lit by its probes, and a white box lit by the
// cell's lightmap through its second UVs.
void WriteCell(const qs::test::TempDir& dir, int cx) {
  LevelBuilder cell;
  const int white = cell.AddMaterial({.base_color = {0.8f, 0.8f, 0.8f, 1.0f}, .metallic = 0.0f, .roughness = 1.0f});
  cell.AddNode({.name = "Floor " + std::to_string(cx),
                .mesh = cell.AddMesh({qs::test::QuadPrimitive(kCell / 2, white)}),
                .translation = {cx * kCell + kCell / 2, 0.0f, -kCell / 2}});
  qs::test::PrimitiveSpec box = qs::test::CubePrimitive(1.0f, white);
  box.uv1.assign(box.positions.size(), glm::vec2(0.5f, 0.5f));  // streaming moves them to the cell's place
  cell.AddNode({.name = "Box " + std::to_string(cx), .mesh = cell.AddMesh({box}),
                .translation = {cx * kCell + (cx == 0 ? 4.0f : 12.0f), 1.0f, -12.0f},
                .extras = R"({"qs_lightmap_uv": 1})"});
  ASSERT_TRUE(cell.Write(dir / "world.cells" / ("cell_" + std::to_string(cx) + "_0.glb")));
}

void WriteLevel(const qs::test::TempDir& dir) {
  std::filesystem::create_directories(dir / "world.cells");
  WriteCell(dir, 0);
  WriteCell(dir, 1);
  // a cell's grid starts at its corner (cx s, bottom, -(cy + 1) s)
  WriteProbes(dir / "red.qslp", {0.0f, 0.0f, -kCell}, kCell, {2.0f, 0.4f, 0.4f});
  WriteProbes(dir / "blue.qslp", {kCell, 0.0f, -kCell}, kCell, {0.4f, 0.4f, 2.0f});
  WriteProbes(dir / "level.qslp", {-20.0f, 0.0f, 4.0f}, 4.0f, {0.3f, 0.9f, 0.3f});
  qs::test::WriteBinary(dir / "green.png", qs::test::SolidPng(4, 4, 40, 220, 40));
  qs::test::WriteBinary(dir / "crimson.png", qs::test::SolidPng(4, 4, 230, 40, 60));

  LevelBuilder level;
  const int lamp = level.AddLight("point", glm::vec3(1.0f, 0.9f, 0.7f), 2.0);
  level.AddNode({.name = "Lamp", .translation = {16.0f, 6.0f, -8.0f},
                 .extensions = R"({"KHR_lights_punctual": {"light": )" + std::to_string(lamp) + "}}"});
  // a faint moon high in the south-west, so the sun direction the scripts read means something
  const int moon = level.AddLight("directional", glm::vec3(0.7f, 0.8f, 1.0f), 0.02);
  level.AddNode({.name = "Moon", .rotation = glm::quatLookAt(glm::normalize(glm::vec3(0.3f, -1.0f, 0.2f)), {0, 1, 0}),
                 .extensions = R"({"KHR_lights_punctual": {"light": )" + std::to_string(moon) + "}}"});
  level.SetSceneExtras(R"({"qs_player": false, "qs_fog": 0, "qs_ambient": 0,
    "qs_sky_zenith": [0, 0, 0], "qs_sky_horizon": [0.02, 0.02, 0.03], "qs_ground": [0, 0, 0],
    "qs_auto_exposure": true, "qs_light_probes": "level.qslp",
    "qs_stream": {"distance": 200, "cell": 16, "cells": [
      {"file": "world.cells/cell_0_0.glb", "min": [0, 0, 0], "max": [16, 16, 4], "lightmap": "green.png", "probes": "red.qslp"},
      {"file": "world.cells/cell_1_0.glb", "min": [16, 0, 0], "max": [32, 16, 4], "lightmap": "crimson.png", "probes": "blue.qslp"}]}})");
  ASSERT_TRUE(level.Write(dir / "world.glb"));
}

// The script: from frame 1 the high preset on both and the exposure as asked ("auto", or a fixed
// multiplier), the lamp turned up at frame 12 (or off from the start), the picture at the shot
// frame, and on the next frame what the scripts read of that frame: every render_stats value and
// the graphics getters, as "m" measures and "t" texts.
std::string Script(const std::string& label, const std::string& exposure, bool lampUp) {
  std::ostringstream s;
  s << "local frame = 0\n"
    << "local function point(name, v)\n"
    << "  if v then print(string.format('m %s %.5f %.5f %.5f', name, v.x, v.y, v.z)) else print('t ' .. name .. ' nil') end\n"
    << "end\n"
    << "function on_update()\n"
    << "  frame = frame + 1\n"
    << "  if frame == 1 then graphics{preset = 'high'} end\n"
    << "  if frame == 1 and " << (exposure == "auto" ? "false" : "true") << " then set_exposure{auto = false, exposure = "
    << (exposure == "auto" ? "1" : exposure) << "} end\n"
    << "  if frame == " << (lampUp ? 12 : 1) << " then find('Lamp').light_energy = " << (lampUp ? 20000 : 0) << " end\n"
    << "  if frame == " << kShotFrame << " then screenshot('" << label << ".png') end\n"
    << "  if frame == " << kShotFrame + 1 << " then\n"
    << "    local s = render_stats()\n"
    << "    for k, v in pairs(s) do\n"
    << "      if type(v) == 'number' then print(string.format('m stat.%s %.6g', k, v))\n"
    << "      elseif type(v) == 'boolean' then print('m stat.' .. k .. ' ' .. (v and 1 or 0))\n"
    << "      elseif type(v) == 'string' then print('t stat.' .. k .. ' ' .. v) end\n"
    << "    end\n"
    << "    point('probe.red_cell', light_probe(vec3(6, 6, 1)))\n"
    << "    point('probe.blue_cell_up', light_probe(vec3(26, 10, 1), vec3(0, 0, 1)))\n"
    << "    point('probe.level', light_probe(vec3(-17, -7, 2)))\n"
    << "    point('probe.level_side', light_probe(vec3(-17, -7, 2), vec3(1, 0, 0)))\n"
    << "    point('sky.up', sky_light())\n"
    << "    point('sky.side', sky_light(vec3(1, 0, 0)))\n"
    << "    set_clouds{mode = 'layer', cover = 0.9, density = 2}\n"
    << "    for i = 0, 3 do\n"
    << "      local p = vec3(i * 40, i * 25, 0)\n"
    << "      print(string.format('m getter.cloud_shadow_%d %.5f', i, cloud_shadow(p)))\n"
    << "      print(string.format('m getter.cloud_cover_%d %.5f', i, cloud_cover(p)))\n"
    << "    end\n"
    << "    print('t getter.quality ' .. graphics_quality())\n"
    << "    print('t getter.upscalers ' .. table.concat(graphics_upscalers(), ','))\n"
    << "    local w = world_streaming()\n"
    << "    print('m getter.cells_loaded ' .. w.loaded)\n"
    << "  end\n"
    << "  if frame == " << kShotFrame + 2 << " then quit() end\n"
    << "end\n";
  return s.str();
}

struct TwinRun {
  qs::test::PlayerRun run;
  std::map<std::string, double> measures;
  std::map<std::string, glm::vec3> points;
  std::map<std::string, std::string> texts;
  Picture picture;
};

TwinRun RunTwin(const qs::test::TempDir& dir, bool vulkan, const std::string& label, const std::string& exposure,
                bool lampUp = true) {
  const std::string script = label + ".lua";
  qs::test::WriteText(dir / script, Script(label, exposure, lampUp));
  qs::test::PlayerRunOptions options;
  // a screenshot run steps a fixed 1/60 s, so both renderers adapt alike frame by frame
  options.args = {vulkan ? "--vulkan" : "--opengl", "--size", "160", "90", "--aa", "off", "--camera", "16", "20", "-8",
                  "-90", "-89", "--frames", std::to_string(kShotFrame + 20), "--screenshot",
                  (dir / (label + "_end.png")).string(), "--script", (dir / script).string(), "--timeout", "600",
                  (dir / "world.glb").string()};
  options.env["QS_AUDIO_NULL"] = "1";
  options.env["QS_LEAN"] = "0";  // the full shading on both, whatever the device
  if (vulkan) {
    options.env["VK_ICD_FILENAMES"] = qs::test::kSwiftShaderIcd;
    options.env["QS_VK_VALIDATION"] = "1";
  }
  options.unsetEnv = {"QS_SINGLE_TARGET", "QS_MSAA", "QS_VK_LEGACY", "QS_SHADER_DIR"};
  options.timeLimitSeconds = 600;
  options.workingDir = dir.path();
  TwinRun twin;
  twin.run = qs::test::RunPlayer(options);
  twin.measures = qs::test::Measures(twin.run.log);
  twin.points = qs::test::MeasuredPoints(twin.run.log);
  for (const std::string& line : qs::test::PrintedLines(twin.run.log)) {
    if (line.rfind("t ", 0) != 0) continue;
    const size_t space = line.find(' ', 2);
    twin.texts[line.substr(2, space - 2)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  qs::test::ReadPicture(qs::test::SavedScreenshot(twin.run.log, label + ".png"), twin.picture);
  return twin;
}

void ExpectClean(const TwinRun& twin) {
  EXPECT_EQ(twin.run.exitCode, 0) << twin.run.standardError << twin.run.log;
  EXPECT_EQ(qs::test::Occurrences(twin.run.log, "Vulkan validation: "), 0) << twin.run.log;
  EXPECT_EQ(qs::test::Occurrences(twin.run.log, "drawing with OpenGL instead"), 0) << twin.run.log;
  EXPECT_EQ(qs::test::Occurrences(twin.run.log, "error Script"), 0) << twin.run.log;
  EXPECT_GT(twin.picture.width, 0) << "the shot frame was saved\n" << twin.run.log;
}

TEST(RendererTwins, BothRenderersReportWhatTheyDrawAndAgreeOnEverythingTheyShare) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  WriteLevel(dir);
  const TwinRun gl = RunTwin(dir, false, "gl_auto", "auto");
  const TwinRun vk = RunTwin(dir, true, "vk_auto", "auto");
  ExpectClean(gl);
  ExpectClean(vk);

  // Every count and flag both renderers keep agrees exactly; times differ by nature, and two keys are
  // one renderer's own: `draws` counts each one's own batching, `lamp_tiles` is Vulkan's clusters.
  int compared = 0;
  for (const auto& [key, value] : gl.measures) {
    if (key.rfind("stat.", 0) != 0 || key.ends_with("_ms") || key == "stat.exposure" || key == "stat.draws" ||
        key == "stat.lamp_tiles")
      continue;
    SCOPED_TRACE(key);
    ASSERT_TRUE(vk.measures.count(key)) << vk.run.log;
    EXPECT_EQ(value, vk.measures.at(key));
    ++compared;
  }
  EXPECT_GT(compared, 60) << "render_stats came back whole";
  EXPECT_EQ(vk.measures.at("stat.light_probes"), 8.0) << "the level's 2 x 2 x 2 grid, as Vulkan loaded it";
  EXPECT_EQ(vk.measures.at("stat.cell_lighting"), 2.0);
  EXPECT_EQ(vk.measures.at("stat.lights"), 2.0) << "the moon and the lamp";
  EXPECT_EQ(vk.measures.at("stat.shadow_faces"), 6.0) << "the lamp's six faces";
  EXPECT_EQ(vk.measures.at("stat.render_width"), 160.0);
  EXPECT_EQ(vk.measures.at("stat.render_height"), 90.0);
  EXPECT_EQ(gl.measures.at("getter.cells_loaded"), vk.measures.at("getter.cells_loaded"));
  // Texts exactly.
  for (const auto& [key, text] : gl.texts) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(vk.texts.count(key));
    EXPECT_EQ(text, vk.texts.at(key));
  }
  EXPECT_EQ(vk.texts.at("getter.quality"), "high");
  // The probe grids' answers within 0.01: the same files sampled the same way.
  for (const char* key : {"probe.red_cell", "probe.blue_cell_up", "probe.level", "probe.level_side"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(gl.points.count(key) && vk.points.count(key)) << gl.run.log << vk.run.log;
    const glm::vec3 a = gl.points.at(key), b = vk.points.at(key);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(a[c], b[c], 0.01f);
  }
  EXPECT_GT(vk.points.at("probe.red_cell").r, 2.0f * vk.points.at("probe.red_cell").b) << "the red cell's grid";
  EXPECT_GT(vk.points.at("probe.level").g, 2.0f * vk.points.at("probe.level").r) << "the level's own grid";
  // The night sky's faint light within 5 %: the same gradient's SH times the same sky intensity.
  for (const char* key : {"sky.up", "sky.side"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(gl.points.count(key) && vk.points.count(key));
    for (int c = 0; c < 3; ++c) {
      EXPECT_GT(gl.points.at(key)[c], 0.0f);
      EXPECT_NEAR(vk.points.at(key)[c], gl.points.at(key)[c], 0.05f * gl.points.at(key)[c]);
    }
  }
  // Under clouds the script adds: the cover is the level's own, the shadow follows the moon each
  // renderer recorded.
  double shade = 0.0;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const std::string n = std::to_string(i);
    EXPECT_NEAR(gl.measures.at("getter.cloud_cover_" + n), vk.measures.at("getter.cloud_cover_" + n), 1e-4);
    EXPECT_NEAR(gl.measures.at("getter.cloud_shadow_" + n), vk.measures.at("getter.cloud_shadow_" + n), 1e-3);
    shade += 1.0 - vk.measures.at("getter.cloud_shadow_" + n);
  }
  EXPECT_GT(shade, 0.05) << "the clouds shade the moonlight somewhere";

  // Each exposure is the one its picture uses: the same frame drawn with auto exposure off at the
  // reported exposure is the same picture within 3 levels. The turned-up lamp brought it well down.
  for (const TwinRun* twin : {&gl, &vk}) {
    const bool vulkan = twin == &vk;
    SCOPED_TRACE(vulkan ? "Vulkan" : "OpenGL");
    ASSERT_TRUE(twin->measures.count("stat.exposure"));
    const double exposure = twin->measures.at("stat.exposure");
    EXPECT_LT(exposure, 0.8) << "the brighter night adapted the exposure down";
    EXPECT_GT(exposure, 0.01);
    char fixed[32];
    std::snprintf(fixed, sizeof fixed, "%.6g", exposure);
    const TwinRun again = RunTwin(dir, vulkan, vulkan ? "vk_fixed" : "gl_fixed", fixed);
    ExpectClean(again);
    EXPECT_LE(qs::test::LargestDifference(twin->picture, again.picture), 3) << "exposure " << fixed;
  }
  std::printf("adapted exposure: OpenGL %.4f, Vulkan %.4f (Vulkan / OpenGL %.2f)\n", gl.measures.at("stat.exposure"),
              vk.measures.at("stat.exposure"), vk.measures.at("stat.exposure") / gl.measures.at("stat.exposure"));
}

TEST(RendererTwins, TheStreamedCellsBakedLightLightsBothPicturesAlike) {
  qs::test::DisplayHold hold;
  qs::test::TempDir dir;
  WriteLevel(dir);
  const TwinRun gl = RunTwin(dir, false, "gl_cells", "1", false);
  const TwinRun vk = RunTwin(dir, true, "vk_cells", "1", false);
  ExpectClean(gl);
  ExpectClean(vk);
  struct Spot {
    const char* what;
    glm::vec2 at;  // engine x, z
    int strongest;  // the channel the baked light makes the brightest
  } spots[] = {{"the red cell's floor", {6.0f, -4.0f}, 0},
               {"the blue cell's floor", {26.0f, -4.0f}, 2},
               {"the green-lightmapped box", {4.0f, -12.0f}, 1},
               {"the crimson-lightmapped box", {28.0f, -12.0f}, 0}};
  for (const Spot& spot : spots) {
    SCOPED_TRACE(spot.what);
    const glm::ivec2 pixel = Pixel(spot.at.x, spot.at.y);
    const std::array<float, 3> a = qs::test::MeanAround(gl.picture, pixel.x, pixel.y);
    const std::array<float, 3> b = qs::test::MeanAround(vk.picture, pixel.x, pixel.y);
    std::printf("%s: OpenGL (%.0f, %.0f, %.0f), Vulkan (%.0f, %.0f, %.0f)\n", spot.what, a[0], a[1], a[2], b[0], b[1],
                b[2]);
    for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(a[c], b[c], 8.0f) << "channel " << c;
    const size_t strongest = size_t(spot.strongest);
    for (size_t c = 0; c < 3; ++c)
      if (c != strongest) EXPECT_GT(b[strongest], b[c] + 40.0f) << "Vulkan shows the baked colour, channel " << c;
  }
}

}  // namespace
}  // namespace qs::vk::test
