// The environment functions: every setter key into the level's world settings with the wind and
// ocean angle conversions and the grading strip from the level's folder, and the queries, which
// answer neutrally where their service is missing.
#include "script_system_fixture.h"

#include "render/RendererCore.h"
#include "scene/Ocean.h"

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;

// Gives the scripts a renderer and its settings, and leaves the other services to the tests. A
// test that needs the ocean adds it to the context itself.
class ScriptEnvironmentTest : public ScriptSystemTest {
 protected:
  // The body runs after all members are built, so the addresses stored here belong to a finished
  // renderer even though it is declared last.
  ScriptEnvironmentTest() {
    context.graphics = &renderer.Settings();
    context.renderer = &renderer;
  }
  // Runs one text with an empty log and fails the test if a script error was logged, so setters
  // that are given wrong types must not raise. The world settings carry over between calls; tests
  // count on that to see whether a value was changed or left alone.
  Lines Run(const std::string& text) {
    context.script_files.clear();
    log.Clear();
    AddFile("t.lua", text);
    scripts.Start(context);
    EXPECT_TRUE(Errors().empty());
    return Printed();
  }
  // Returns a reference, so a test can also set a starting value through it.
  WorldSettings& W() { return scene.settings; }
  Renderer renderer;
};

TEST_F(ScriptEnvironmentTest, SettersWriteTheWorldSettingsInTheEngineFrame) {
  Run("set_sky{physical = true, air = 2, dust = 3, ozone = 4, altitude = 5, strength = 6, sun = vec3(0, 0, 2)}\n"
      "set_clouds{mode = 'volumetric', cover = 0.7, altitude = 900, thickness = 300, density = 2, scale = 3,\n"
      "  shadows = 0.1, detail = 0.2, wind = vec3(1, 2, 9)}\n"
      "set_wind{strength = 3, direction = 90}\n"
      "set_fog{density = 0.02, volumetric = true, height = 4, falloff = 5, anisotropy = 0.1, lamps = 2, distance = 50}\n"
      "set_exposure{auto = true, exposure = 2, bias = -1, range = 3}\n"
      "set_dof{enabled = true, focus = 12, fstop = 1.4}\n"
      "set_grading{saturation = 0.5, contrast = 1.2, temperature = 5000, tint = 0.1, vignette = 0, tonemap = 'standard'}\n");
  EXPECT_TRUE(W().sky_physical);
  EXPECT_EQ(W().sky_air, 2.0f);
  EXPECT_EQ(W().sky_dust, 3.0f);
  EXPECT_EQ(W().sky_ozone, 4.0f);
  EXPECT_EQ(W().sky_altitude, 5.0f);
  EXPECT_EQ(W().sky_strength, 6.0f);
  EXPECT_EQ(W().sun_direction, glm::vec3(0, 2, 0)) << "script up is engine up, and it stays unnormalised";
  EXPECT_EQ(W().cloud_mode, 1);
  EXPECT_EQ(W().cloud_cover, 0.7f);
  EXPECT_EQ(W().cloud_altitude, 900.0f);
  EXPECT_EQ(W().cloud_thickness, 300.0f);
  EXPECT_EQ(W().cloud_density, 2.0f);
  EXPECT_EQ(W().cloud_scale, 3.0f);
  EXPECT_EQ(W().cloud_shadows, 0.1f);
  EXPECT_EQ(W().cloud_detail, 0.2f);
  // The two parts are the engine's x and z. Script (1, 2, 9) loses its height of 9, and its y of 2
  // becomes -2 along z.
  EXPECT_EQ(W().cloud_wind, glm::vec2(1, -2));
  EXPECT_EQ(W().wind_strength, 3.0f);
  // The angle is kept as a direction, (cos 90, -sin 90) = (0, -1), with engine z in the second
  // part. The tolerance is there because the cosine of 90 degrees is not exactly 0 in floats.
  EXPECT_NEAR(W().wind_direction.x, 0.0f, 1e-6f);
  EXPECT_NEAR(W().wind_direction.y, -1.0f, 1e-6f) << "90 degrees blows toward script +Y, engine -Z";
  EXPECT_EQ(W().fog, 0.02f);
  EXPECT_TRUE(W().fog_volumetric);
  EXPECT_EQ(W().fog_height, 4.0f);
  EXPECT_EQ(W().fog_falloff, 5.0f);
  EXPECT_EQ(W().fog_anisotropy, 0.1f);
  EXPECT_EQ(W().fog_lamps, 2.0f);
  EXPECT_EQ(W().fog_distance, 50.0f);
  EXPECT_TRUE(W().auto_exposure);
  EXPECT_EQ(W().exposure, 2.0f);
  EXPECT_EQ(W().exposure_bias, -1.0f);
  EXPECT_EQ(W().exposure_range, 3.0f);
  EXPECT_TRUE(W().dof);
  EXPECT_EQ(W().focus_distance, 12.0f);
  EXPECT_EQ(W().fstop, 1.4f);
  EXPECT_EQ(W().saturation, 0.5f);
  EXPECT_EQ(W().contrast, 1.2f);
  EXPECT_EQ(W().temperature, 5000.0f);
  EXPECT_EQ(W().tint, 0.1f);
  EXPECT_EQ(W().vignette, 0.0f);
  EXPECT_FALSE(W().filmic_tonemap);
}

TEST_F(ScriptEnvironmentTest, OceanCloudModeGradingAndWrongTypes) {
  // An untouched copy to compare with, so that the checks for unchanged values do not depend on
  // what the defaults are.
  const WorldSettings defaults;
  Run("set_ocean{}");
  EXPECT_TRUE(W().ocean) << "an empty table turns the ocean on";
  EXPECT_EQ(W().ocean_level, defaults.ocean_level);
  Run("set_ocean{on = 'yes', level = 2, wind = 9, direction = 90, waves = 0.5, choppy = 2, foam = 0.3, color = vec3(0.1, 0.2, 0.3)}");
  EXPECT_TRUE(W().ocean) << "a non-boolean on counts as missing, which turns it on";
  EXPECT_EQ(W().ocean_level, 2.0f);
  EXPECT_EQ(W().ocean_wind, 9.0f);
  // The ocean keeps an angle in radians where the wind keeps a vector. Script +Y is engine -Z, so
  // the sign flips and 90 degrees becomes minus half of pi.
  EXPECT_NEAR(W().ocean_direction, -1.5707963f, 1e-6f);
  EXPECT_EQ(W().ocean_waves, 0.5f);
  EXPECT_EQ(W().ocean_choppiness, 2.0f);
  EXPECT_EQ(W().ocean_foam, 0.3f);
  EXPECT_EQ(W().ocean_color, glm::vec3(0.1f, 0.2f, 0.3f)) << "a colour is not turned into the engine frame";
  Run("set_ocean{on = false}");
  EXPECT_FALSE(W().ocean);

  // Names are matched with their case, and an unknown one switches the clouds off. Layer runs
  // right after volumetric, so its 0 has to be written and can't be left over from the step
  // before.
  const struct {
    const char* mode;
    int expected;
  } modes[] = {{"layer", 2}, {"volumetric", 1}, {"Layer", 0}, {"none", 0}};
  for (const auto& m : modes) {
    Run(std::string("set_clouds{mode = '") + m.mode + "'}");
    EXPECT_EQ(W().cloud_mode, m.expected) << m.mode;
  }
  // The loop left the mode at 0, the value an unknown name would give. Starting from 2 makes it
  // visible if a mode that isn't text were treated as such a name.
  W().cloud_mode = 2;
  Run("set_clouds{mode = 2, cover = 'x', wind = {1, 2, 3}}");
  EXPECT_EQ(W().cloud_mode, 2) << "values of the wrong type change nothing";
  EXPECT_EQ(W().cloud_cover, defaults.cloud_cover);

  // A relative strip path is joined to the level's folder, while one that is already absolute is
  // stored as it stands.
  scene.level_folder = "/levels/island";
  Run("set_grading{lut = 'luts/warm.png', tonemap = 'reinhard'}");
  EXPECT_EQ(W().grade_lut, "/levels/island/luts/warm.png");
  EXPECT_TRUE(W().filmic_tonemap);
  Run("set_grading{lut = '/levels/island/cold.png'}");
  EXPECT_EQ(W().grade_lut, "/levels/island/cold.png");
  Run("set_grading{lut = ''}");
  EXPECT_EQ(W().grade_lut, "");

  // The pcall catches the error inside the script, so the fixture's own check for errors still
  // passes. The error text comes later in the line, so only the start is compared.
  Run("print(pcall(set_fog, 5), pcall(set_sky))");
  EXPECT_EQ(Printed().size(), 1u);
  EXPECT_EQ(Printed()[0].rfind("false", 0), 0u) << "a missing or non-table argument raises";
}

TEST_F(ScriptEnvironmentTest, QueriesAnswerNeutrallyWithoutTheirServices) {
  // Clouds are switched on and the sun is put straight up, so the neutral answers below can't be
  // explained by a clear sky or a sun below the horizon.
  W().cloud_mode = 2;
  renderer.Stats().sun_direction[1] = 1.0f;
  const Lines printed = Run(
      "local n = water_normal(vec3(0, 0, 0))\n"
      "print(cloud_cover(vec3(0, 0, 0)), cloud_shadow(vec3(1, 2, 3)), water_height(vec3(0, 0, 0)), n.x, n.y, n.z)\n"
      "print(light_probe(vec3(0, 0, 1)), light_probe(vec3(0, 0, 1), vec3(0, 0, 1)), player_swimming())\n"
      "local s = sky_light() print(s.x, s.y, s.z)\n"
      "print(pcall(cloud_cover), pcall(light_probe, 1))\n");
  ASSERT_EQ(printed.size(), 4u);
  // Neutral is not zero throughout: the cloud shadow is 1.0, the water height is nil because there
  // is no surface, and the normal points up in the script frame.
  EXPECT_EQ(printed[0], "0.0  1.0  nil  0.0  0.0  1.0");
  EXPECT_EQ(printed[1], "nil  nil  false");
  EXPECT_EQ(printed[2], "0.0  0.0  0.0");
  EXPECT_EQ(printed[3].rfind("false", 0), 0u);
}

TEST_F(ScriptEnvironmentTest, WaterQueriesReadTheOceanAtTheEnginePoint) {
  Ocean ocean;
  context.ocean = &ocean;
  W().ocean = true;
  W().ocean_level = 1.5f;
  // The ocean takes over the settings and the time in Update, so this has to come before the
  // script asks for heights.
  ocean.Update(W(), 2.0);
  const Lines printed = Run(
      "local n = water_normal(vec3(3, 4, 9)) print(water_height(vec3(3, 4, 9)), n.x, n.y, n.z)\n");
  ASSERT_EQ(printed.size(), 1u);
  // The numbers are parsed back from the printed line so they can be compared with a tolerance. If
  // the height were nil, the extraction would fail and the assertion would stop the test there.
  std::istringstream words(printed[0]);
  double height = 0, x = 0, y = 0, z = 0;
  ASSERT_TRUE(words >> height >> x >> y >> z) << printed[0];
  EXPECT_NEAR(height, ocean.HeightAt(3.0f, -4.0f), 1e-5) << "script (x, y) is engine (x, -z)";
  EXPECT_GT(std::abs(height - 1.5), 1e-4) << "the waves move the surface off the level";
  const glm::vec3 n = ocean.NormalAt(3.0f, -4.0f);
  EXPECT_NEAR(x, n.x, 1e-5);
  // The normal makes the trip back from the engine: script y is minus engine z, and script z is
  // engine y.
  EXPECT_NEAR(y, -n.z, 1e-5);
  EXPECT_NEAR(z, n.y, 1e-5);

  W().ocean = false;
  // Switching the setting off reaches the ocean only with this update. The service is still there,
  // but the answers are then the same as without it.
  ocean.Update(W(), 3.0);
  EXPECT_EQ(Run("local n = water_normal(vec3(3, 4, 9)) print(water_height(vec3(3, 4, 9)), n.z)"),
            (Lines{"nil  1.0"}));
}

TEST_F(ScriptEnvironmentTest, SkyLightAsksTheRenderersSkyLightStraightUpByDefault) {
  std::vector<glm::vec3> asked;
  renderer.Internals().m_vulkan.sky_irradiance = [&asked](const glm::vec3& direction) {
    asked.push_back(direction);
    return glm::vec3(0.25f, 0.5f, direction.x);
  };
  const Lines printed = Run("local s = sky_light() print(s.x, s.y, s.z) s = sky_light(vec3(2, 0, 0)) print(s.z)");
  EXPECT_EQ(printed, (Lines{"0.25  0.5  0.0", "1.0"}));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], glm::vec3(0, 1, 0)) << "script up is engine +Y";
  EXPECT_EQ(asked[1], glm::vec3(1, 0, 0)) << "the sky is asked in the normalised direction";
}

}  // namespace
}  // namespace qs::test
