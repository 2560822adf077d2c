// Level numbers that are finite but beyond what the world carries: a particle burst or maximum
// larger than an emitter carries, a sea of 1e30 times its waves or wind, vertex normals that are
// not numbers.
// Each is held with one warning naming the node (or mesh) and what was wrong, and what the world
// then shows stays within sane bounds: the water's height, the normals' lengths.
#include <cmath>

#include "render/Mesh.h"
#include "render/RenderComponents.h"
#include "scene/Ocean.h"
#include "scene/WorldSettings.h"
#include "scene/level_fixture.h"

#include <tiny_gltf.h>

namespace qs::test {
namespace {

using LevelNumberRanges = LevelTest;

// An emitter keeps at most 100,000 alive, and starts no more at once than it keeps.
TEST_F(LevelNumberRanges, AnEmittersBurstAndMaximumAreHeldToWhatItCarries) {
  const struct {
    const char* name;
    const char* keys;
    // Values the loaded component must hold. The burst's upper limit is the maximum after that has
    // been held itself, but never under 1: 'Both' gets its maximum cut to 100000 and then its
    // burst to the same, while 'Below' turns -7 into a maximum of 0 and its burst of 3 into 1.
    int32_t burst, maximum;
    // Full texts of the expected warnings; an empty list means the numbers pass as written. 'Full'
    // sits exactly on 100000 for both, so the limits themselves are allowed.
    std::vector<const char*> warnings;
  } cases[] = {
      {"Flood", R"("qs_p_burst": 5000000, "qs_p_max": 2000)", 2000, 2000,
       {"Level: key qs_p_burst of 'Flood' is 5e+06, outside 0 to 2000; using 2000"}},
      {"Both", R"("qs_p_burst": 5000000, "qs_p_max": 5000000)", 100000, 100000,
       {"Level: key qs_p_max of 'Both' is 5e+06, outside 0 to 100000; using 100000",
        "Level: key qs_p_burst of 'Both' is 5e+06, outside 0 to 100000; using 100000"}},
      {"Billions", R"("qs_p_burst": 10, "qs_p_max": 2000000000)", 10, 100000,
       {"Level: key qs_p_max of 'Billions' is 2e+09, outside 0 to 100000; using 100000"}},
      {"Below", R"("qs_p_burst": 3, "qs_p_max": -7)", 1, 0,
       {"Level: key qs_p_max of 'Below' is -7, outside 0 to 100000; using 0",
        "Level: key qs_p_burst of 'Below' is 3, outside 0 to 1; using 1"}},
      {"Full", R"("qs_p_burst": 100000, "qs_p_max": 100000)", 100000, 100000, {}},
      {"Small", R"("qs_p_burst": 50, "qs_p_max": 2000)", 50, 2000, {}},
  };
  LevelBuilder level;
  // All the emitters share one level, so each warning has to name the right node to be told from
  // the others.
  for (const auto& c : cases)
    level.AddNode({.name = c.name, .extras = std::string(R"({"qs_particles": true, )") + c.keys + "}"});
  ASSERT_TRUE(LoadLevel(level));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParticleEmitter* e = Get<ParticleEmitter>(One(c.name));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->burst, c.burst);
    EXPECT_EQ(e->maximum, c.maximum);
    for (const char* warning : c.warnings) EXPECT_EQ(log.Count(warning), 1) << warning;
    // Counts the log lines that hold the name in single quotes. Together with the exact texts
    // above, this catches an extra or differently worded warning, and it demands silence for
    // 'Full' and 'Small'.
    int naming = 0;
    for (const LogCapture::Line& line : log.Lines())
      naming += line.text.find(std::string("'") + c.name + "'") != std::string::npos;
    EXPECT_EQ(naming, static_cast<int>(c.warnings.size())) << "no other warning names it";
  }
}

TEST_F(LevelNumberRanges, TheSeaIsHeldToWhatAWindMakes) {
  struct Case {
    const char* keys;
    // The number used is the nearer end of the range: a choppiness of -1e30 becomes 0, a level of
    // 3e38 becomes 1e+06.
    const char* warning;
  } cases[] = {
      {R"("qs_ocean_waves": 1e30)", "Level: key qs_ocean_waves of 'Scene' is 1e+30, outside 0 to 20; using 20"},
      {R"("qs_ocean_wind": 1e30)", "Level: key qs_ocean_wind of 'Scene' is 1e+30, outside 0 to 100; using 100"},
      {R"("qs_ocean_choppy": -1e30)", "Level: key qs_ocean_choppy of 'Scene' is -1e+30, outside 0 to 10; using 0"},
      {R"("qs_ocean_level": 3e38)", "Level: key qs_ocean_level of 'Scene' is 3e+38, outside -1e+06 to 1e+06; using 1e+06"},
  };
  for (const Case& c : cases) {
    log.Clear();
    LevelBuilder level;
    level.SetSceneExtras(std::string(R"({"qs_ocean": true, )") + c.keys + "}");
    ASSERT_TRUE(LoadLevel(level));
    EXPECT_EQ(log.Count(c.warning), 1) << c.keys;
    // The water is worked out straight from the loaded settings, so the heights below follow from
    // the held numbers and need no renderer.
    Ocean ocean;
    ocean.Update(scene.settings, 1.0);
    // The held sea's surface: finite and within 200 m of its level everywhere sampled.
    for (float x = -40.0f; x <= 40.0f; x += 7.0f) {
      // Taken relative to the sea's own level, so the case held at 1e+06 is judged by its waves
      // alone. The samples run from x -40 to 37 along the line where the second coordinate is half
      // of x.
      const float h = ocean.HeightAt(x, 0.5f * x) - ocean.level;
      ASSERT_TRUE(std::isfinite(h)) << c.keys;
      EXPECT_LT(std::abs(h), 200.0f) << c.keys << " at x " << x;
    }
  }
}

// The settings are filled in directly and no level is loaded, so the limits must also be kept by
// Ocean::Update and not just by the importer.
TEST(OceanRanges, AScriptsHugeSeaIsHeldToo) {
  WorldSettings s;
  s.ocean = true;
  s.ocean_waves = 1e30f;
  // Still a finite float, whose largest value is about 3.4e38; a check for infinity alone would
  // let it through.
  s.ocean_wind = 3e38f;
  s.ocean_level = -1e30f;
  Ocean ocean;
  ocean.Update(s, 1.0);
  EXPECT_EQ(ocean.waves, kMostOceanWaves);
  EXPECT_EQ(ocean.wind, kMostOceanWind);
  EXPECT_GE(ocean.level, -1e6f);
  const float h = ocean.HeightAt(3.0f, 4.0f) - ocean.level;
  EXPECT_TRUE(std::isfinite(h));
  EXPECT_LT(std::abs(h), 200.0f);
}

TEST_F(LevelNumberRanges, NormalsThatAreNotNumbersAreMadeFromTheTriangles) {
  LevelBuilder level;
  PrimitiveSpec quad = QuadPrimitive();
  const float nan = std::nanf("");
  ASSERT_GE(quad.normals.size(), 4u);
  // Two sorts of bad normal: one that is NaN throughout, and one with a single infinite component.
  // The other vertices keep their good ones.
  quad.normals[0] = {nan, nan, nan};
  quad.normals[1] = {INFINITY, 0, 0};
  const int mesh = level.AddMesh({quad});
  // The warning names the mesh, not the node, so the mesh needs a name of its own.
  level.Model().meshes[static_cast<size_t>(mesh)].name = "Board";
  level.AddNode({.name = "Board", .mesh = mesh});
  ASSERT_TRUE(LoadLevel(level));
  const MeshRenderer* drawn = Get<MeshRenderer>(One("Board"));
  ASSERT_NE(drawn, nullptr);
  ASSERT_EQ(drawn->primitives.size(), 1u);
  const Mesh& m = *drawn->primitives[0].first;
  const glm::vec3 kept = m.vertices[3].normal;
  for (const Vertex& v : m.vertices) {
    EXPECT_NEAR(glm::length(v.normal), 1.0f, 1e-5f);
    // The dot product of two unit vectors is 1 only when they point the same way, and a flipped
    // normal would give -1. The check compares the vertices with each other, not with a fixed
    // direction.
    EXPECT_NEAR(glm::dot(v.normal, kept), 1.0f, 1e-4f) << "a flat quad faces one way";
  }
  EXPECT_EQ(log.Count("Mesh 'Board': primitive 0 has normals that are not finite numbers; they are made from its "
                      "triangles"),
            1);
}

TEST_F(LevelNumberRanges, APositionThatIsNotANumberDropsItsPrimitive) {
  LevelBuilder level;
  PrimitiveSpec cube = CubePrimitive();
  // One bad coordinate in one vertex is enough to lose the whole primitive, though the level
  // itself still loads.
  cube.positions[5].y = std::nanf("");
  const int mesh = level.AddMesh({cube, CubePrimitive(0.25f)});
  level.Model().meshes[static_cast<size_t>(mesh)].name = "Holey";
  level.AddNode({.name = "Holey", .mesh = mesh});
  ASSERT_TRUE(LoadLevel(level));
  const MeshRenderer* drawn = Get<MeshRenderer>(One("Holey"));
  ASSERT_NE(drawn, nullptr);
  ASSERT_EQ(drawn->primitives.size(), 1u) << "the good primitive stays";
  // The survivor moves up to index 0, so its size tells which one it is: the second cube reaches
  // 0.25 on each axis.
  EXPECT_EQ(drawn->primitives[0].first->bounds_max, glm::vec3(0.25f));
  EXPECT_TRUE(log.Has("warn ", "Mesh 'Holey': primitive 0 dropped: its POSITION holds a number that is not finite"));
}

}  // namespace
}  // namespace qs::test
