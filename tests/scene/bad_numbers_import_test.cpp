// Numbers in a level file that a float can't hold or the engine can't use: a key that is not
// finite takes its default, a lamp that is not finite is left out and a too bright one held to
// what the colour targets carry, a transform that can't be split keeps its position, a body's mass
// is held to a range the solver handles; each with its warning.
#include <cmath>

#include "nav/NavComponents.h"
#include "physics/PhysicsComponents.h"
#include "scene/LampLimits.h"
#include "scene/Transform.h"
#include "scene/WorldSettings.h"
#include "scene/level_fixture.h"

#include <tiny_gltf.h>

namespace qs::test {
namespace {

using BadNumbersImport = LevelTest;

// The tests here build a small level in memory with out-of-range numbers, load it through the
// fixture, then check the imported components together with the log lines. Sound neighbours such
// as Fine, Plain and Crate sit in the same levels, so a fix-up that spills over to good values
// shows too. This first test separates two outcomes for lamps: a number that is not finite leaves
// the node without a Light, while a finite one outside the range keeps its Light with the
// intensity moved to the nearer end.
TEST_F(BadNumbersImport, LampsThatAreNotFiniteAreLeftOutAndBrightOnesHeld) {
  LevelBuilder level;
  struct Lamp {
    const char* name;
    glm::vec3 color;
    double intensity;
  };
  // 1e39 is past the largest float, about 3.4e38, while 1e12 fits one and is merely too bright.
  // BadColour starts with a good colour, since a glm::vec3 can't carry the bad one.
  const Lamp lamps[] = {{"Infinite", {1, 1, 1}, 1e39},   {"Blinding", {1, 0.5f, 0.5f}, 1e12},
                        {"Negative", {1, 1, 1}, -500.0}, {"BadColour", {1, 1, 1}, 10.0},
                        {"Fine", {1, 1, 1}, 300.0}};
  for (const Lamp& lamp : lamps) {
    const int light = level.AddLight("point", lamp.color, lamp.intensity, 10.0);
    level.AddNode({.name = lamp.name,
                   .extensions = R"({"KHR_lights_punctual": {"light": )" + std::to_string(light) + "}}"});
  }
  // BadColour is the fourth lamp added, so its light has index 3; reordering the table means
  // changing this index. The model stores doubles, which do hold 1e39.
  level.Model().lights[3].color = {1e39, 1.0, 1.0};  // more than a float holds
  // The panel's light comes from its extras and not from the light extension, and a bad key there
  // takes its default instead of costing the node its Light.
  level.AddNode({.name = "Panel", .extras = R"({"qs_area_power": 1e39, "qs_area_color": [1, 1e39, 1]})"});
  ASSERT_TRUE(LoadLevel(level));

  EXPECT_EQ(Get<Light>(One("Infinite")), nullptr);
  EXPECT_EQ(Get<Light>(One("BadColour")), nullptr);
  EXPECT_TRUE(log.Has("warn ", "Level: lamp 'Infinite' has a colour, intensity or range that is not a finite number; "
                               "it is left out"));
  EXPECT_TRUE(log.Contains("Level: lamp 'BadColour' has a colour"));
  const Light& blinding = *Get<Light>(One("Blinding"));
  EXPECT_FLOAT_EQ(blinding.intensity, kMaxLampRadiance * 4.0f * 3.14159265f)
      << "its record's red reaches a half's most";
  EXPECT_TRUE(log.Contains("Level: lamp 'Blinding' intensity 1e+12 is outside 0 to "));
  // A negative intensity is finite, so the lamp stays and is held to the lower end, 0.
  EXPECT_EQ(Get<Light>(One("Negative"))->intensity, 0.0f);
  EXPECT_TRUE(log.Contains("Level: lamp 'Negative' intensity -500 is outside 0 to "));
  EXPECT_EQ(Get<Light>(One("Fine"))->intensity, 300.0f);
  const Light& panel = *Get<Light>(One("Panel"));
  EXPECT_EQ(panel.intensity, 10.0f) << "the key's default";
  EXPECT_EQ(panel.color, glm::vec3(1.0f)) << "a vector with an infinite element takes its default whole";
  EXPECT_EQ(log.Count("Level: key qs_area_power of 'Panel' holds a number that is not finite; using its default"), 1);
  EXPECT_EQ(log.Count("Level: key qs_area_color of 'Panel' holds a number that is not finite; using its default"), 1);
}

// Covers a transform with no usable scale, one that is too far away, and small but sound scales
// that must not be taken for broken ones.
TEST_F(BadNumbersImport, ATransformThatCantBeSplitKeepsItsPositionWithScaleOne) {
  LevelBuilder level;
  const int cube = level.AddMesh({CubePrimitive()});
  // A zero scale on x makes the matrix's determinant 0, so no rotation can be recovered from it.
  level.AddNode({.name = "Flat", .mesh = cube, .translation = {2, 3, 4}, .scale = {0, 1, 1},
                 .extras = R"({"qs_body": "dynamic"})"});
  level.AddNode({.name = "Far", .mesh = cube, .translation = {1e30f, 0, 0}, .scale = {1e30f, 1e30f, 1e30f}});
  level.AddNode({.name = "Plain", .mesh = cube, .translation = {1, 0, 0}, .scale = {2, 2, 2}});
  level.AddNode({.name = "Millimetres", .mesh = cube, .scale = {0.001f, 0.001f, 0.001f}});
  const int quantized = level.AddNode({.name = "Quantized", .mesh = cube});
  // The matrix is column-major: y goes to +z and z to -y, a quarter turn about x with scale 1/8000
  // and position (4, 5, 6). Its determinant is only about 2e-12, so a test against a fixed small
  // threshold would wrongly reject it.
  level.Model().nodes[static_cast<size_t>(quantized)].matrix = {1.0 / 8000, 0, 0, 0, 0, 0, 1.0 / 8000, 0,
                                                                0, -1.0 / 8000, 0, 0, 4, 5, 6, 1};
  ASSERT_TRUE(LoadLevel(level));
  EXPECT_EQ(Get<Transform>(One("Millimetres"))->scale, glm::vec3(0.001f));
  const Transform& q = *Get<Transform>(One("Quantized"));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(q.scale[i], 1.0f / 8000.0f, 1e-9f) << "a quantized mesh keeps its scale";
  EXPECT_EQ(q.position, glm::vec3(4, 5, 6));
  // A quarter turn has sin(45°) = sqrt(0.5) as its x part; the absolute value accepts q and -q,
  // which are the same rotation.
  EXPECT_NEAR(std::abs(q.rotation.x), std::sqrt(0.5f), 1e-5f) << "turned a quarter about x";
  EXPECT_FALSE(log.Contains("node 'Millimetres'"));
  EXPECT_FALSE(log.Contains("node 'Quantized'"));
  const Transform& flat = *Get<Transform>(One("Flat"));
  EXPECT_EQ(flat.position, glm::vec3(2, 3, 4));
  EXPECT_EQ(flat.scale, glm::vec3(1.0f));
  EXPECT_TRUE(log.Has("warn ", "Level: node 'Flat' has a transform that can't be split into position, rotation and "
                               "scale; it keeps its position with scale 1"));
  EXPECT_TRUE(Named("Far").empty()) << "1e30 m away is beyond the world's reach";
  EXPECT_TRUE(log.Has("warn ", "Level: node 'Far' lies beyond the world's reach of 1e+06 m; it is left out with its "
                               "children"));
  EXPECT_EQ(Get<Transform>(One("Plain"))->scale, glm::vec3(2.0f));
  EXPECT_FALSE(log.Contains("node 'Plain'"));
}

// Out of range and not finite part ways here as well: 1e30 fits a float and is held to 1e6, while
// 1e39 doesn't and gives the default mass of 1.
TEST_F(BadNumbersImport, ADynamicBodysMassIsHeldBetweenAMilligramAndAThousandTonnes) {
  LevelBuilder level;
  const int cube = level.AddMesh({CubePrimitive()});
  const struct {
    const char* name;
    const char* extras;
    float mass;
  } bodies[] = {{"Heavy", R"({"qs_body": "dynamic", "qs_mass": 1e30})", 1e6f},
                {"Weightless", R"({"qs_body": "dynamic", "qs_mass": 0})", 1e-6f},
                {"Infinite", R"({"qs_body": "dynamic", "qs_mass": 1e39})", 1.0f},
                {"Crate", R"({"qs_body": "dynamic", "qs_mass": 25})", 25.0f},
                {"Wall", R"({"qs_body": "static", "qs_mass": 0})", 0.0f}};
  for (const auto& b : bodies) level.AddNode({.name = b.name, .mesh = cube, .extras = b.extras});
  ASSERT_TRUE(LoadLevel(level));
  for (const auto& b : bodies) EXPECT_FLOAT_EQ(Get<PhysicsBody>(One(b.name))->mass, b.mass) << b.name;
  EXPECT_TRUE(log.Has("warn ", "Level: key qs_mass of 'Heavy' is 1e+30, outside 1e-06 to 1e+06; using 1e+06"));
  EXPECT_TRUE(log.Has("warn ", "Level: key qs_mass of 'Weightless' is 0, outside 1e-06 to 1e+06; using 1e-06"));
  EXPECT_TRUE(log.Has("warn ", "Level: key qs_mass of 'Infinite' holds a number that is not finite; using its default"));
  // Wall has the same zero mass as Weightless, yet keeps it without a warning because its body is
  // static.
  EXPECT_FALSE(log.Contains("'Wall'")) << "a static body's mass is never used";
}

// Checks both signs of infinity, and that the warning is counted by node and key: A and B share a
// key but get a line each.
TEST_F(BadNumbersImport, SceneKeysThatAreNotFiniteTakeTheirDefaultsOncePerLoad) {
  LevelBuilder level;
  level.AddNode({.name = "A", .extras = R"({"qs_ai_agent": true, "qs_ai_speed": 1e39})"});
  level.AddNode({.name = "B", .extras = R"({"qs_ai_agent": true, "qs_ai_speed": -1e39})"});
  // The finite exposure between two bad keys must still be read, and the one bad element of the
  // zenith colour discards the whole vector.
  level.SetSceneExtras(R"({"qs_fog": 1e39, "qs_exposure": 2, "qs_sky_zenith": [0.1, 1e39, 0.3]})");
  ASSERT_TRUE(LoadLevel(level));
  // Compared with a fresh WorldSettings, so the test follows the defaults when they change.
  EXPECT_EQ(scene.settings.fog, WorldSettings().fog);
  EXPECT_EQ(scene.settings.exposure, 2.0f);
  EXPECT_EQ(scene.settings.sky_zenith, WorldSettings().sky_zenith);
  EXPECT_EQ(Get<NavAgent>(One("B"))->max_speed, 3.0f);
  for (const char* node : {"A", "B"})
    EXPECT_EQ(log.Count(std::string("Level: key qs_ai_speed of '") + node +
                        "' holds a number that is not finite; using its default"),
              1)
        << "once per node, key and load";
  // The log is not cleared between the loads, so one warning from each adds up to 2.
  ASSERT_TRUE(LoadLevel(level, "again.glb"));
  EXPECT_EQ(log.Count("Level: key qs_fog of 'Scene' holds a number that is not finite; using its default"), 2)
      << "a new load warns again";
}

}  // namespace
}  // namespace qs::test
