// Levels whose geometry lies past the world's reach: meshes 1e13 m apart, a triangle with corners
// at +-1e13, a vertex at 1e38 under a body, a node scaled 1e30. Each far node is left out with a
// warning that names it, the near ones load, the physics world builds without touching Bullet's
// tree with a box a float can't hold, and a crate beside them falls and lands frame by frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "physics_fixture.h"
#include "render/RenderComponents.h"
#include "support/LevelBuilder.h"
#include "support/LogCapture.h"

namespace qs {
namespace {

struct FarCase {
  const char* name;
  const char* warning;                              // the line naming the far node
  void (*add)(test::LevelBuilder& level, int cube);  // adds the far node(s)
};

test::PrimitiveSpec Triangle(glm::vec3 a, glm::vec3 b, glm::vec3 c) {
  test::PrimitiveSpec p;
  p.positions = {a, b, c};
  p.normals = {{0, 1, 0}, {0, 1, 0}, {0, 1, 0}};
  p.indices = {0, 1, 2};
  return p;
}

const FarCase kFarCases[] = {
    {"MeshesFarApart", "Level: node 'Far' lies beyond the world's reach of 1e+06 m; it is left out with its children",
     [](test::LevelBuilder& level, int cube) {
       level.AddNode({.name = "Far", .mesh = cube, .translation = {1e13f, 1e13f, 1e13f},
                      .extras = R"({"qs_body": "static"})"});
       level.AddNode({.name = "FarChild", .mesh = cube, .parent = 3, .translation = {-1e13f, -1e13f, -1e13f}});
     }},
    {"HugeTriangle", "Level: node 'Far' has a mesh reaching beyond the world's reach of 1e+06 m; its mesh is left out",
     [](test::LevelBuilder& level, int) {
       const int wide = level.AddMesh({Triangle({-1e13f, 0, -1e13f}, {1e13f, 0, -1e13f}, {0, 1e13f, 1e13f})});
       level.AddNode({.name = "Far", .mesh = wide, .extras = R"({"qs_body": "static"})"});
     }},
    {"VertexAt1e38", "Level: node 'Far' has a mesh reaching beyond the world's reach of 1e+06 m; its mesh is left out",
     [](test::LevelBuilder& level, int) {
       const int spike = level.AddMesh({Triangle({0, 0, 0}, {1, 0, 0}, {0, 1e38f, 0})});
       level.AddNode({.name = "Far", .mesh = spike, .translation = {3, 1, 0},
                      .extras = R"({"qs_body": "dynamic", "qs_shape": "convex"})"});
     }},
    {"ScaledTo1e30", "Level: node 'Far' has a mesh reaching beyond the world's reach of 1e+06 m; its mesh is left out",
     [](test::LevelBuilder& level, int cube) {
       level.AddNode({.name = "Far", .mesh = cube, .scale = {1e30f, 1e30f, 1e30f}, .extras = R"({"qs_body": "static"})"});
     }},
};

class LevelReach : public ::testing::TestWithParam<FarCase> {};

TEST_P(LevelReach, FarNodesAreLeftOutAndTheNearWorldPlays) {
  const FarCase& c = GetParam();
  test::LogCapture log;
  test::TempDir dir;
  test::LevelBuilder level;
  const int cube = level.AddMesh({test::CubePrimitive()});
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.5f, 0}, .scale = {20, 1, 20},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  level.AddNode({.name = "Crate", .mesh = cube, .translation = {0, 2, 0},
                 .extras = R"({"qs_body": "dynamic", "qs_shape": "box"})"});
  level.AddNode({.name = "Near", .mesh = cube, .translation = {5, 0.5f, 5}, .extras = R"({"qs_body": "static"})"});
  c.add(level, cube);
  ASSERT_TRUE(level.Write(dir.path() / "far.glb"));

  test::PhysicsLevel w;
  ASSERT_TRUE(w.scene.Load((dir.path() / "far.glb").string()));
  EXPECT_EQ(log.Count(c.warning), 1) << c.warning;
  for (const char* near : {"Floor", "Crate", "Near"}) {
    const Entity e = w.scene.FindByName(near);
    ASSERT_NE(e, NullEntity) << near;
    EXPECT_NE(w.scene.registry.TryGet<MeshRenderer>(e), nullptr) << near << " is drawn";
  }
  const Entity far = w.scene.FindByName("Far");
  if (far != NullEntity) {
    EXPECT_EQ(w.scene.registry.TryGet<MeshRenderer>(far), nullptr) << "the far mesh is not drawn";
    EXPECT_EQ(w.scene.registry.TryGet<PhysicsBody>(far), nullptr) << "nor made a body";
  }
  EXPECT_EQ(w.scene.FindByName("FarChild"), NullEntity) << "a far node's children go with it";

  w.world.Build(w.scene);
  const Entity crate = w.scene.FindByName("Crate");
  ASSERT_NE(w.Body(crate), nullptr);
  // Dropped from 2 m: it falls as a free body until it lands (0.55 s), then settles on the floor.
  float y = w.Position(crate).y;
  for (int frame = 1; frame <= 60; ++frame) {
    w.Frames(1);
    y = w.Position(crate).y;
    ASSERT_TRUE(std::isfinite(y)) << "frame " << frame;
    const float t = frame / 60.0f;
    if (t < 0.5f) EXPECT_NEAR(y, 2.0f - 0.5f * 9.81f * t * t, 0.05f) << "frame " << frame;
    EXPECT_GT(y, 0.4f) << "frame " << frame << ": never through the floor";
  }
  EXPECT_NEAR(y, 0.5f, 0.05f) << "it lands on the floor";
}

INSTANTIATE_TEST_SUITE_P(Far, LevelReach, ::testing::ValuesIn(kFarCases),
                         [](const ::testing::TestParamInfo<FarCase>& info) { return std::string(info.param.name); });

// The guard in front of Bullet itself, for bodies made while the level runs (spawned, scaled by a
// script): a box a float can't hold is left out with a warning, its neighbours are made.
TEST(BodyReach, ABodyBeyondTheReachIsLeftOutOfTheWorld) {
  test::LogCapture log;
  test::PhysicsLevel w;
  w.AddFloor();
  const Entity crate = w.AddCrate("Crate", {0, 2, 0});
  const Entity far = w.AddBox("Far", {0, 0, 0}, glm::vec3(1e13f));
  const Entity spike = w.Add("Spike", {2e6f, 0, 0}, BodyKind::Static, ColliderShape::Mesh, test::CubeGeometry(1.0f));
  w.world.Build(w.scene);
  EXPECT_EQ(w.Body(far), nullptr);
  EXPECT_EQ(w.Body(spike), nullptr);
  EXPECT_TRUE(log.Has("warn ", "Physics: the body of 'Far' reaches beyond the world's reach of 1e+06 m; it is left out"));
  EXPECT_TRUE(log.Has("warn ", "Physics: the body of 'Spike' reaches beyond the world's reach of 1e+06 m; it is left out"));
  ASSERT_NE(w.Body(crate), nullptr);
  w.Frames(60);
  EXPECT_NEAR(w.Position(crate).y, 0.5f, 0.05f);
}

}  // namespace
}  // namespace qs
