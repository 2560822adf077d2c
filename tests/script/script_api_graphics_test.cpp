// The graphics functions: the `graphics` keys with their clamps and warnings, the preset queries,
// screenshots kept inside the user folder, reading a screen capture, the scene and SpaceWarp
// samplers, and the statistics tables.
#include "script_system_fixture.h"

#include "app/core/Files.h"
#include "render/CellLighting.h"
#include "render/QualityPreset.h"
#include "render/RendererCore.h"
#include "support/PlayerRunner.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;

// Most tests here pass Lua text to Run, which starts the script system on that one file, and then
// compare what it printed, what it warned about and what changed in a real Renderer or in the
// context. The constructor points the context at the renderer's own settings, so a value written
// by a script can be read back in C++. Those settings and the capture state outlive a Run, while
// the log and the file list do not, so a later Run in the same test starts from what the earlier
// ones set.
class ScriptGraphicsTest : public ScriptSystemTest {
 protected:
  ScriptGraphicsTest() {
    // The members are built before this body runs, so the temporary folder already exists; the
    // final 1 replaces a value the environment may hold.
    setenv("QS_USER_DIR", user.path().c_str(), 1);
    context.title = "Graphics Tests";
    context.graphics = &renderer.Settings();
    context.renderer = &renderer;
  }
  Lines Run(const std::string& text) {
    // Drops the chunk of the previous Run; left in the list, it would be started again before the
    // new text.
    context.script_files.clear();
    // Printed, Warnings and Errors then speak for this Run alone.
    log.Clear();
    AddFile("t.lua", text);
    scripts.Start(context);
    // An EXPECT, so a script error is reported and the caller still gets its lines.
    EXPECT_TRUE(Errors().empty());
    return Printed();
  }
  // The "warn " lines, in order.
  Lines Warnings() const {
    Lines lines;
    // The level text is padded with a space, so the comparison needs it too.
    for (const LogCapture::Line& line : log.Lines())
      if (line.level == "warn ") lines.push_back(line.text);
    return lines;
  }
  TempDir user;
  Renderer renderer;
};

TEST_F(ScriptGraphicsTest, GraphicsKeysApplyInOrderWithTheirClampsAndWarnings) {
  // A preset name may be in capitals. Changing a single key such as ssao afterwards makes the
  // quality read "custom", even though the preset in that call was refused.
  Run("graphics{preset = 'HIGH'} print(graphics_quality())\n"
      "graphics{preset = 'best', ssao = false} print(graphics_quality())\n");
  EXPECT_EQ(Printed(), (Lines{"high", "custom"}));
  EXPECT_EQ(Warnings(), Lines{"graphics{preset=...}: use \"low\", \"medium\", \"high\" or \"ultra\""});
  EXPECT_FALSE(renderer.Settings().ssao) << "the other keys of a call with a bad preset still apply";

  // Lua gives the keys of a table no fixed order, so warnings that come in a known order mean the
  // keys are looked up one after another. Unlike presets, these names must match in case: 'FSR' is
  // refused where 'fsr' is on the list.
  Run("graphics{upscaler = 'FSR', frame_generator = 'xess', low_latency = 'max', hdr = 'dolby',\n"
      "  upscaler_quality = 'best', aa = 'fxaa', render_scale = 5, shadow_distance = 0}");
  EXPECT_EQ(Warnings(), (Lines{"graphics{upscaler = \"FSR\"}: taa, fsr, xess or dlss",
                               "graphics{frame_generator = \"xess\"}: auto, fsr or dlss",
                               "graphics{low_latency = \"max\"}: off, on or boost",
                               "graphics{hdr = \"dolby\"}: off, hdr10 or scrgb",
                               "graphics{upscaler_quality = \"best\"}: native, quality, balanced, performance or "
                               "ultra_performance",
                               "graphics{aa=...}: use \"taa\", \"msaa\" or \"off\""}));
  EXPECT_EQ(renderer.Settings().upscaler, kUpscalerTaa);
  EXPECT_EQ(renderer.Settings().render_scale, 5.0f) << "stored as given";
  // 0 is raised to the lower limit of 1.
  EXPECT_EQ(renderer.Settings().shadow_distance, 1.0f);
  EXPECT_EQ(renderer.Settings().aa, kAaTaa);

  // This call starts from the settings left by the two above. 'fsr3' and 'sdr' are accepted
  // although the warnings do not list them.
  Run("graphics{upscaler = 'fsr3', frame_generator = 'dlss', low_latency = 'boost', hdr = 'sdr', aa = 'msaa',\n"
      "  upscaler_quality = 'balanced', debug_view = 'normals', cloth_lods = true, physics_lods = false,\n"
      "  texture_budget_mb = 512, path_bounces = 2.0, ssao = 1, bloom = false, lod_bias = 3}");
  EXPECT_TRUE(Warnings().empty());
  EXPECT_EQ(renderer.Settings().upscaler, kUpscalerFsr);
  EXPECT_EQ(renderer.Settings().frame_generator, kFrameGeneratorDlss);
  EXPECT_EQ(renderer.Settings().low_latency, kLowLatencyBoost);
  EXPECT_EQ(renderer.Settings().hdr, kHdrOff);
  EXPECT_EQ(renderer.Settings().aa, kAaMsaa);
  // The balanced quality sets the scale itself and replaces the 5.0 left by the previous Run.
  EXPECT_NEAR(renderer.Settings().render_scale, 0.5882f, 1e-4f);
  EXPECT_EQ(renderer.Settings().debug_view, 4);
  EXPECT_FALSE(renderer.Settings().physics_lods) << "given both names, physics_lods wins";
  EXPECT_EQ(renderer.Settings().texture_budget_mb, 512);
  EXPECT_EQ(renderer.Settings().path_bounces, 4) << "2.0 is not a whole number";
  // ssao is still false from the first Run. Lua itself counts 1 as true, so a plain truth test
  // would have switched it on.
  EXPECT_FALSE(renderer.Settings().ssao) << "a number is not a boolean";
  EXPECT_FALSE(renderer.Settings().bloom);
  EXPECT_EQ(renderer.Settings().lod_bias, 3.0f);
  // Given alone, cloth_lods sets the same physics_lods field, which the previous Run left false.
  Run("graphics{debug_view = 'depth', cloth_lods = true}");
  EXPECT_EQ(renderer.Settings().debug_view, 0);
  EXPECT_TRUE(renderer.Settings().physics_lods);
}

TEST_F(ScriptGraphicsTest, ListsAndFlagsForTheFrameLoop) {
  context.upscalers = {"taa", "fsr"};
  // The three samplers print four values: a call that is not last in an argument list gives one
  // value, while the last, spacewarp_sample, gives both of its own. The pcall passes 0.5 as the
  // eye, which must be an integer.
  const Lines printed = Run(
      "local h, u = graphics_hdr_modes(), graphics_upscalers() print(#h, h[1], #u, u[2])\n"
      "capture_screen() capture_scene() debug_navmesh(true)\n"
      "print(screen_color(0, 0), scene_sample(0.5, 0.5), spacewarp_sample(0, 0.5, 0.5))\n"
      "print(pcall(spacewarp_sample, 0.5, 0, 0))\n");
  ASSERT_EQ(printed.size(), 3u);
  EXPECT_EQ(printed[0], "1  off  2  fsr");
  EXPECT_EQ(printed[1], "nil  nil  nil  nil") << "nothing captured yet";
  EXPECT_NE(printed[2].find("not a numeric type that fits exactly an integer"), std::string::npos) << printed[2];
  // The script calls only raise these flags, which is why the samplers in the same chunk still
  // read nil.
  EXPECT_TRUE(context.capture.capture_screen_requested);
  EXPECT_TRUE(context.capture.capture_scene_requested);
  EXPECT_TRUE(context.hud.show_navmesh);
}

TEST_F(ScriptGraphicsTest, ScreenColorReadsTheBottomUpCaptureFromTheTopLeft) {
  // 4 x 2, rows bottom-up: the bottom row red ramps, the top row blue ramps.
  context.capture.screen_size[0] = 4;
  context.capture.screen_size[1] = 2;
  context.capture.screen_pixels.clear();
  for (int row = 0; row < 2; ++row)
    for (int x = 0; x < 4; ++x) {
      // Columns 0 to 3 get 50, 100, 150 and 200, so the brightness tells the column and the
      // channel tells the row.
      const uint8_t v = static_cast<uint8_t>(50 * (x + 1));
      context.capture.screen_pixels.insert(context.capture.screen_pixels.end(), {uint8_t(row == 0 ? v : 0), 0, uint8_t(row == 1 ? v : 0)});
    }
  // Positions are fractions of the screen from the top left. (0.25, 0.75) is column 0.25 * 4 = 1
  // and the lower row, hence red 100. 1 and values out of range land on the nearest edge pixel,
  // and NaN gives the left pixel of the bottom row.
  const struct {
    const char* at;
    const char* colour;
  } cases[] = {{"0, 0", "0 0 50"},      {"1, 1", "200 0 0"},   {"0.25, 0.75", "100 0 0"},
               {"0.99, 0.49", "0 0 200"}, {"-3, 7", "50 0 0"}, {"0/0, 0/0", "50 0 0"}};
  for (const auto& c : cases) {
    // The script gets channels from 0 to 1; times 255 and rounded, they are the stored bytes
    // again.
    const Lines printed = Run(std::string("local v = screen_color(") + c.at +
                              ") print(math.floor(v.x * 255 + 0.5) .. ' ' .. math.floor(v.y * 255 + 0.5) .. ' ' .."
                              " math.floor(v.z * 255 + 0.5))");
    EXPECT_EQ(printed, Lines{c.colour}) << c.at;
  }
}

TEST_F(ScriptGraphicsTest, ScreenshotsStayInsideTheUserFolder) {
  const std::string folder = UserFolder(context.title).string();
  Run("screenshot('shots/a.png')");
  EXPECT_EQ(context.capture.screenshot_path, folder + "/shots/a.png");
  // The third path enters one folder and climbs two, so it ends above the user folder. The
  // backslashes are escaped once for C++ and once for Lua, so the script sees C:\x.png.
  for (const char* path : {"/tmp/evil.png", "../up.png", "shots/../../up.png", "C:\\\\x.png", "a\\\\..\\\\..\\\\b.png"}) {
    // Run leaves the capture state alone, so the path accepted earlier has to be emptied before a
    // refusal can be seen.
    context.capture.screenshot_path.clear();
    Run(std::string("screenshot('") + path + "')");
    EXPECT_EQ(context.capture.screenshot_path, "") << path;
    ASSERT_EQ(Warnings().size(), 1u) << path;
    EXPECT_NE(Warnings()[0].find("is outside the user folder; not saved"), std::string::npos);
  }
}

TEST_F(ScriptGraphicsTest, SamplersAndStatisticsTables) {
  context.scene_sampler = [](glm::vec2 p, glm::vec4& out) {
    out = {p.x, p.y, 9.0f, 0.5f};
    return true;
  };
  // The output is filled for either eye, but only eye 1 returns true; eye 0 must read nil despite
  // the values written.
  context.spacewarp_sampler = [](int eye, glm::vec2, glm::vec4& out) {
    out = {1.0f, 2.0f, 3.0f, 0.25f};
    return eye == 1;
  };
  renderer.Stats().draws = 12;
  renderer.Stats().clouds = 2;
  const Lines printed = Run(
      "local m, d = scene_sample(0.25, 0.5) print(m.x, m.y, m.z, d)\n"
      "local w, e = spacewarp_sample(1, 0, 0) print(w.z, e, spacewarp_sample(0, 0, 0))\n"
      "local s = render_stats() print(s.draws, s.web, s.clouds, s.upscaler, s.low_latency, s.hdr, s.presents, s.foveation)\n"
      "print(type(s.gpu), s.light_probes, s.nav_obstacles, s.exposure, s.upscaler_quality, math.type(s.render_width))\n"
      "local w = world_streaming() print(w.cells, w.loaded, w.loading, w.far, w.cooked_textures)\n"
      "local p = physics_stats() print(p.step_ms, p.cloths, p.hair_frozen)\n");
  // The scene sampler's third value, 9.0, is not passed on: the script reads z as 0.0 and gets the
  // fourth value as its second result. The SpaceWarp sampler does keep its z of 3.0.
  EXPECT_EQ(printed, (Lines{"0.25  0.5  0.0  0.5", "3.0  0.25  nil  nil", "12  false  layer  off  off  off  0  off",
                            "table  0  0  1.0  native  integer", "0  0  0  0  0", "0.0  0  0"}));
}

// "light_probes" counts the level grid the renderer loaded, "cell_lighting" the slots holding a cell.
TEST_F(ScriptGraphicsTest, RenderStatsCountTheLoadedProbesAndLitCells) {
  CellLighting cells;
  cells.slots.resize(4);
  cells.slots[0].cell = 7;
  // Cell 0 is a real cell, so this slot counts as in use, while slots 1 and 3 keep their default
  // and do not.
  cells.slots[2].cell = 0;
  // 4 * 2 * 3 = 24 probes, the size given to the sh array below.
  renderer.Internals().m_probeGrid.nx = 4, renderer.Internals().m_probeGrid.ny = 2, renderer.Internals().m_probeGrid.nz = 3;
  renderer.Internals().m_probeGrid.sh.resize(24);
  const struct {
    const char* name;
    bool grid, cells;
    Lines printed;
  } cases[] = {
      {"a grid and two of four slots in use", true, true, {"24  2"}},
      {"no grid, no cell lighting", false, false, {"0  0"}},
      {"counts left behind by an emptied grid", false, true, {"0  2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the array is emptied; the dimensions stay 4, 2 and 3, yet the count must be 0. Nothing
    // fills it again, so the case with a grid has to come first.
    if (!c.grid) renderer.Internals().m_probeGrid.sh.clear();
    context.cell_lighting = c.cells ? &cells : nullptr;
    EXPECT_EQ(Run("local s = render_stats() print(s.light_probes, s.cell_lighting)"), c.printed);
  }
}

}  // namespace
}  // namespace qs::test
