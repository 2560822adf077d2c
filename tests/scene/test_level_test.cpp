// The built-in test level as every system receives it: its entities and names, the boxes' bodies and
// sizes, materials, lights and the player start, and a rebuild that replaces the first build.
#include "scene/TestLevel.h"

#include "anim/AnimComponents.h"
#include "physics/PhysicsComponents.h"
#include "render/GlObjects.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "scene/Texture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>

#include <glm/geometric.hpp>

namespace qs {
namespace {

// Checks the built-in level by building it and reading the scene back. Each test gets a Scene of
// its own, and SetUp turns OpenGL objects off before the build, so no context is needed and the
// grid pixels can be read from Texture::pixels. Entities are looked up by name, then followed to
// their transform, mesh and material. The totals hang together: 23 standing boxes, 10 crates and 5
// balls make 38 bodies, and a sun, three lamps and a player start bring the scene to 43 entities.
class TestLevelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    glObjectsEnabled = false;
    BuildTestLevel(scene);
  }

  std::vector<Entity> Named(const std::string& name) {
    std::vector<Entity> out;
    scene.registry.View<NameComponent>().Each([&](Entity e, NameComponent& n) {
      if (n.name == name) out.push_back(e);
    });
    return out;
  }
  // The pointer from TryGet is dereferenced unchecked here and in the two helpers below, so the
  // entity must exist and carry the component. MeshOf and MaterialOf look at primitive 0 alone.
  const Transform& Placement(Entity e) { return *scene.registry.TryGet<Transform>(e); }
  const Mesh& MeshOf(Entity e) { return *scene.registry.TryGet<MeshRenderer>(e)->primitives.at(0).first; }
  const Material& MaterialOf(Entity e) { return *scene.registry.TryGet<MeshRenderer>(e)->primitives.at(0).second; }

  Scene scene;
};

// A name seen for the first time starts at 0 in the map before it is incremented, so names need no
// registration.
std::map<std::string, int> NameCounts(Scene& scene) {
  std::map<std::string, int> counts;
  scene.registry.View<NameComponent>().Each([&](Entity, NameComponent& n) { ++counts[n.name]; });
  return counts;
}

TEST_F(TestLevelTest, HasTheNamedEntitiesOfTheYard) {
  EXPECT_EQ(scene.name, "Built-in test level");
  const std::map<std::string, int> expected = {
      {"Floor", 1}, {"Wall_N", 1}, {"Wall_S", 1}, {"Wall_E", 1}, {"Wall_W", 1},  {"Stair", 10},
      {"Platform", 1}, {"Ramp", 1}, {"Pillar", 6}, {"Crate", 10}, {"Ball", 5},   {"Sun", 1},
      {"Lamp", 3},  {"PlayerStart", 1}};
  // Comparing whole maps catches an unexpected name as well as a missing one or a wrong count.
  EXPECT_EQ(NameCounts(scene), expected);
  // The names add up to 43 as well, so an entity without a name would show up here as a surplus.
  EXPECT_EQ(scene.registry.Alive(), 43u);
}

TEST_F(TestLevelTest, FindingACrateFindsTheTopOfTheStack) {
  const Entity top = scene.FindByName("Crate");
  ASSERT_NE(top, NullEntity);
  const glm::vec3 p = Placement(top).position;
  EXPECT_NEAR(p.x, 2.0f + 0.52f * 3, 1e-5f);
  EXPECT_NEAR(p.y, 3.5f, 1e-5f) << "row 3, made last";
  EXPECT_NEAR(p.z, -6.0f, 1e-6f);
  // Each row holds one crate fewer, centred over the gaps of the row below.
  std::map<float, int> rows;
  // Heights serve as float map keys, which needs exact values. Row centres such as 0.5 and 1.5
  // have exact binary forms, so crates of one row land on one key.
  for (Entity e : Named("Crate")) ++rows[Placement(e).position.y];
  EXPECT_EQ(rows, (std::map<float, int>{{0.5f, 4}, {1.5f, 3}, {2.5f, 2}, {3.5f, 1}}));
}

TEST_F(TestLevelTest, TheStairsClimbToThePlatformsTop) {
  float highest = -1.0f;
  for (Entity e : Named("Stair")) {
    // Adding the mesh bounds to the position gives the world height only for an upright box. A
    // rotated or scaled step would need its whole transform applied.
    highest = std::max(highest, Placement(e).position.y + MeshOf(e).bounds_max.y);
    EXPECT_NEAR(Placement(e).position.y + MeshOf(e).bounds_min.y, 0.0f, 1e-6f) << "every step stands on the floor";
  }
  const Entity platform = scene.FindByName("Platform");
  EXPECT_NEAR(highest, 2.0f, 1e-6f);
  EXPECT_NEAR(Placement(platform).position.y + MeshOf(platform).bounds_max.y, 2.0f, 1e-6f);
}

TEST_F(TestLevelTest, CratesAndBallsFallAndEverythingElseStands) {
  int dynamic = 0, fixed = 0;
  // Asking for all three components leaves out the sun, the lamps and the player start, which have
  // no body or mesh.
  scene.registry.View<PhysicsBody, NameComponent, MeshRenderer>().Each(
      [&](Entity e, PhysicsBody& body, NameComponent& name, MeshRenderer& renderer) {
        const Mesh& mesh = *renderer.primitives.at(0).first;
        const glm::vec3 size = mesh.bounds_max - mesh.bounds_min;
        EXPECT_EQ(body.body_id, -1) << name.name;
        EXPECT_TRUE(body.grabbable) << name.name;
        EXPECT_FLOAT_EQ(body.friction, 0.6f) << name.name;
        EXPECT_TRUE(renderer.cast_shadows && renderer.visible && renderer.lods.empty()) << name.name;
        // Balls leave the lambda early because the box rules further down don't fit them: their
        // mass is a flat 10 and their mesh has no fixed 24 vertices.
        if (name.name == "Ball") {
          ++dynamic;
          EXPECT_EQ(body.kind, 1u);
          EXPECT_EQ(body.shape, 3u) << "sphere";
          EXPECT_FLOAT_EQ(body.mass, 10.0f);
          EXPECT_FLOAT_EQ(body.restitution, 0.5f);
          EXPECT_NEAR(mesh.bounds_max.x, 0.4f, 1e-5f);
          return;
        }
        EXPECT_FLOAT_EQ(body.restitution, 0.1f) << name.name;
        // Mass is box volume times 50, so a crate of 50 has a volume of 1. The tolerance is a
        // thousandth of the mass, since a fixed one would be too strict for the big floor and
        // walls.
        EXPECT_NEAR(body.mass, size.x * size.y * size.z * 50.0f, 1e-3f * body.mass) << name.name;
        if (name.name == "Crate") {
          ++dynamic;
          EXPECT_EQ(body.kind, 1u);
          EXPECT_EQ(body.shape, 2u) << "box";
          EXPECT_FLOAT_EQ(body.mass, 50.0f);
        } else {
          ++fixed;
          EXPECT_EQ(body.kind, 0u) << name.name;
          EXPECT_EQ(body.shape, 0u) << name.name << ": static boxes collide as meshes";
        }
        // Four vertices for each of six faces: corners are not shared between faces.
        EXPECT_EQ(mesh.vertices.size(), 24u) << name.name;
      });
  EXPECT_EQ(dynamic, 15);
  EXPECT_EQ(fixed, 23);
}

TEST_F(TestLevelTest, GroundWallsAndAccentsAreGridsAndTheBallsPlainColours) {
  const Material& ground = MaterialOf(scene.FindByName("Floor"));
  const Material& wall = MaterialOf(scene.FindByName("Wall_N"));
  const Material& accent = MaterialOf(scene.FindByName("Ramp"));
  // Addresses are compared, not values, so an equal copy of the material would fail.
  EXPECT_EQ(&MaterialOf(scene.FindByName("Platform")), &wall) << "shared, not copied";
  EXPECT_EQ(&MaterialOf(scene.FindByName("Crate")), &accent);
  struct Grid {
    const Material* material;
    glm::vec3 color;
    float roughness;
  };
  for (const Grid& g : {Grid{&ground, {0.55f, 0.56f, 0.58f}, 0.85f}, Grid{&wall, {0.78f, 0.74f, 0.68f}, 0.8f},
                        Grid{&accent, {0.95f, 0.45f, 0.12f}, 0.45f}}) {
    EXPECT_EQ(g.material->base_color, glm::vec4(1.0f)) << "the colour comes from the grid";
    EXPECT_FLOAT_EQ(g.material->roughness, g.roughness);
    EXPECT_EQ(g.material->metallic, 0.0f);
    ASSERT_TRUE(g.material->base_color_texture);
    const Texture& t = *g.material->base_color_texture;
    ASSERT_EQ(t.width, 256);
    EXPECT_TRUE(t.srgb);
    // Pixel (10, 10) lies inside a grid cell, pixel (0, 0) on a line. Rows are 256 pixels of 4
    // bytes, so the offset is 2570 * 4 = 10280.
    const uint8_t* inside = &t.pixels[(10 * 256 + 10) * 4];
    const uint8_t* line = &t.pixels[0];
    for (int c = 0; c < 3; ++c) {
      // The cast truncates rather than rounds. For the ground's red, 0.55 * 255 = 140.25 gives
      // 140, and the line shade 0.55 * 140.25 = 77.1 gives 77.
      EXPECT_EQ(inside[c], static_cast<uint8_t>(g.color[c] * 255.0f)) << "the base is the colour";
      EXPECT_EQ(line[c], static_cast<uint8_t>(0.55f * g.color[c] * 255.0f)) << "lines are a darker shade";
    }
  }

  std::vector<Entity> balls = Named("Ball");
  // Sorting by x recovers the index each ball was made with, as x grows by 1.2 a ball from -2.0.
  // The checks below then don't depend on the registry's order.
  std::sort(balls.begin(), balls.end(), [&](Entity a, Entity b) {
    return Placement(a).position.x < Placement(b).position.x;
  });
  ASSERT_EQ(balls.size(), 5u);
  for (size_t i = 0; i < balls.size(); ++i) {
    const Material& m = MaterialOf(balls[i]);
    EXPECT_FALSE(m.base_color_texture);
    EXPECT_EQ(Placement(balls[i]).position, glm::vec3(1.2f * i - 2.0f, i + 3.0f, 4.0f));
    // Indices 0, 2 and 4 are blue, 1 and 3 metal.
    if (i % 2 == 0) {
      EXPECT_EQ(m.base_color, glm::vec4(0.15f, 0.35f, 0.85f, 1.0f)) << "blue";
      EXPECT_EQ(m.metallic, 0.0f);
    } else {
      EXPECT_EQ(m.base_color, glm::vec4(0.95f, 0.93f, 0.88f, 1.0f)) << "metal";
      EXPECT_EQ(m.metallic, 1.0f);
      EXPECT_FLOAT_EQ(m.roughness, 0.25f);
    }
  }
}

TEST_F(TestLevelTest, TheRampTiltsSixteenDegreesAboutX) {
  const glm::quat r = Placement(scene.FindByName("Ramp")).rotation;
  const glm::vec3 south = r * glm::vec3(0, 0, 1);
  // The rotated axis keeps length 1, so its y is the sine of the slope and asin gives the angle
  // back.
  EXPECT_NEAR(std::asin(south.y), glm::radians(16.0f), 1e-5f) << "rises towards the platform south of it";
  const Entity ramp = scene.FindByName("Ramp");
  // A point 3.7 along the ramp's local Z and 0.1 along its local Y. Rotated by 16 degrees it sits
  // 3.7 * sin 16 + 0.1 * cos 16, about 1.12, above the ramp's centre.
  const glm::vec3 upperEnd = Placement(ramp).position + r * glm::vec3(0, 0.1f, 3.7f);
  EXPECT_NEAR(upperEnd.y, 2.0f, 0.05f) << "its upper end meets the platform's top";
  EXPECT_NEAR(upperEnd.z, -16.0f, 0.3f) << "at the platform's north edge";
  // With y and z both 0 the rotation axis is X alone, so the ramp neither turns nor leans
  // sideways.
  EXPECT_EQ(r.y, 0.0f);
  EXPECT_EQ(r.z, 0.0f);
  EXPECT_EQ(Placement(scene.FindByName("Wall_N")).rotation, glm::quat(1, 0, 0, 0));
}

TEST_F(TestLevelTest, TheSunShinesAlongItsLocalZAndTheLampsAreColouredPoints) {
  const Entity sun = scene.FindByName("Sun");
  const Light& light = *scene.registry.TryGet<Light>(sun);
  EXPECT_EQ(light.kind, 0u);
  EXPECT_EQ(light.color, glm::vec3(1.0f, 0.95f, 0.88f));
  EXPECT_EQ(light.intensity, 4.0f);
  EXPECT_TRUE(light.cast_shadows);
  const glm::quat r = Placement(sun).rotation;
  const glm::vec3 d = glm::normalize(glm::vec3(0.45f, 0.8f, 0.35f));
  const glm::vec3 z = r * glm::vec3(0, 0, 1);
  // A direction fixes only local Z and leaves the spin around it free. Checking that X is level
  // pins that spin down.
  const glm::vec3 x = r * glm::vec3(1, 0, 0);
  EXPECT_NEAR(glm::dot(z, d), 1.0f, 1e-5f);
  EXPECT_NEAR(x.y, 0.0f, 1e-5f) << "local X stays level";
  EXPECT_NEAR(glm::length(r), 1.0f, 1e-5f);

  const glm::vec3 colors[3] = {{1.0f, 0.55f, 0.25f}, {0.3f, 0.6f, 1.0f}, {0.5f, 1.0f, 0.5f}};
  std::set<int> seen;
  for (Entity e : Named("Lamp")) {
    const Light& lamp = *scene.registry.TryGet<Light>(e);
    const glm::vec3 p = Placement(e).position;
    // Recovers the lamp's index from its z: -10, -2 and 6 give 0, 1 and 2. The index then selects
    // the expected colour, whatever order the view visits the lamps in.
    const int j = static_cast<int>(std::lround((p.z + 10.0f) / 8.0f));
    seen.insert(j);
    EXPECT_EQ(p, glm::vec3(14.0f, 1.5f, 8.0f * j - 10.0f));
    EXPECT_EQ(lamp.kind, 1u);
    EXPECT_EQ(lamp.color, colors[j]);
    EXPECT_EQ(lamp.intensity, 400.0f);
    EXPECT_EQ(lamp.range, 20.0f);
    EXPECT_EQ(lamp.outer_cone, 0.785f);
    EXPECT_TRUE(lamp.cast_shadows);
  }
  EXPECT_EQ(seen, (std::set<int>{0, 1, 2}));
}

TEST_F(TestLevelTest, ThePlayerStartsInTheYard) {
  const Entity start = scene.FindByName("PlayerStart");
  ASSERT_NE(start, NullEntity);
  EXPECT_TRUE(scene.registry.TryGet<PlayerStart>(start));
  EXPECT_EQ(Placement(start).position, glm::vec3(0, 0, 10));
  int starts = 0;
  scene.registry.View<PlayerStart>().Each([&](Entity, PlayerStart&) { ++starts; });
  EXPECT_EQ(starts, 1);
}

TEST_F(TestLevelTest, BuildingAgainReplacesTheFirstBuild) {
  scene.name = "Something else";
  scene.CreateEntity("Leftover");
  // Taken after the leftover is added, so the snapshot holds it and erasing that one name gives
  // what a clean rebuild must leave.
  const auto before = NameCounts(scene);
  BuildTestLevel(scene);
  auto expected = before;
  expected.erase("Leftover");
  EXPECT_EQ(NameCounts(scene), expected);
  EXPECT_EQ(scene.registry.Alive(), 43u);
  EXPECT_EQ(scene.name, "Built-in test level");
  int bodies = 0;
  scene.registry.View<PhysicsBody>().Each([&](Entity, PhysicsBody&) { ++bodies; });
  EXPECT_EQ(bodies, 38);
}

}  // namespace
}  // namespace qs
