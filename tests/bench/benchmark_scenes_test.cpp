// The benchmark's procedural scenes: their exact contents, the building functions' rules and the
// seeded generators that make every run build the same scene.
#include "bench/BenchmarkScenes.h"

#include "anim/AnimComponents.h"
#include "nav/NavComponents.h"
#include "physics/PhysicsComponents.h"
#include "render/GlObjects.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "render/RenderComponents.h"
#include "scene/Scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace qs {
namespace {

// Every test gets its own fixture object and so starts with an empty scene. A test calls a
// builder, finds the entities by name with Named, and reads position, mesh and material through
// the helpers.
class BenchScene : public ::testing::Test {
 protected:
  BenchScene() { glObjectsEnabled = false; }  // meshes without an OpenGL context

  // The entities of that name in the order they were made.
  std::vector<Entity> Named(const std::string& name) {
    std::vector<Entity> found;
    scene.registry.View<NameComponent>().Each([&](Entity e, NameComponent& n) {
      if (n.name == name) found.push_back(e);
    });
    // Index order is creation order as long as no entity was destroyed and its index used again.
    // Tests that pick by position, such as crates[100] or every fourth of the unique meshes,
    // depend on this sort.
    std::sort(found.begin(), found.end(), [](Entity a, Entity b) { return EntityIndex(a) < EntityIndex(b); });
    return found;
  }
  glm::vec3 Position(Entity e) { return scene.registry.Get<Transform>(e).position; }
  // Reads the first primitive, so the entity must have a MeshRenderer with at least one.
  // MaterialOf has the same precondition.
  const Mesh& MeshOf(Entity e) { return *scene.registry.Get<MeshRenderer>(e).primitives[0].first; }
  const Material& MaterialOf(Entity e) { return *scene.registry.Get<MeshRenderer>(e).primitives[0].second; }
  // The lowest point of the entity's mesh in the world (meshes here are only turned about Y).
  float Bottom(Entity e) { return Position(e).y + MeshOf(e).bounds_min.y; }

  Scene scene;
};

// Hue goes once round the wheel from 0 to 1: a third is green and a half is cyan. The weakest
// channel is 0.2 rather than 0, so even the pure hues keep some of each colour.
TEST(HueColor, GivesTheSixColourWheelPointsWithNoChannelBelowAFifth) {
  struct Case {
    float hue;
    glm::vec3 colour;
  } cases[] = {
      {0.0f, {1.0f, 0.2f, 0.2f}},
      {1.0f / 3.0f, {0.2f, 1.0f, 0.2f}},
      {0.5f, {0.2f, 1.0f, 1.0f}},
      {1.0f, {1.0f, 0.2f, 0.2f}},  // the wheel wraps round
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hue);
    const glm::vec3 got = bench::HueColor(c.hue);
    EXPECT_NEAR(got.r, c.colour.r, 1e-5f);
    EXPECT_NEAR(got.g, c.colour.g, 1e-5f);
    EXPECT_NEAR(got.b, c.colour.b, 1e-5f);
  }
}

TEST_F(BenchScene, BoxesWeighFourHundredKilogramsACubicMetreAndOnlyDynamicOnesAreBoxShapes) {
  const auto material = bench::MakeMaterial({1, 1, 1}, 0, 0.5f);
  // The size is given as half extents: 0.35 makes a cube 0.7 m wide with 0.343 cubic metres, and
  // 0.343 * 400 = 137.2 kg. The last argument is the body kind, 1 for dynamic and 0 for static.
  const Entity crate = bench::AddBox(scene, "Crate", {0, 1, 0}, glm::vec3(0.35f), material, 1);
  // 0.1 m a side is 0.001 cubic metres, or 0.4 kg, which is raised to the minimum.
  const Entity tiny = bench::AddBox(scene, "Tiny", {0, 1, 0}, glm::vec3(0.05f), material, 1);
  const Entity wall = bench::AddBox(scene, "Wall", {0, 1, 0}, {12, 2, 0.5f}, material, 0);
  const PhysicsBody& crateBody = scene.registry.Get<PhysicsBody>(crate);
  EXPECT_NEAR(crateBody.mass, 137.2f, 1e-3f);
  EXPECT_EQ(crateBody.shape, 2u) << "a dynamic body is a box";
  EXPECT_FLOAT_EQ(scene.registry.Get<PhysicsBody>(tiny).mass, 1.0f) << "at least 1 kg";
  EXPECT_EQ(scene.registry.Get<PhysicsBody>(wall).shape, 0u) << "a static body keeps its triangles";
  EXPECT_FLOAT_EQ(scene.registry.Get<PhysicsBody>(wall).friction, PhysicsBody{}.friction);
  EXPECT_NEAR(MeshOf(crate).bounds_max.x, 0.35f, 1e-5f) << "its own box mesh of the half extents";
  const MeshRenderer& renderer = scene.registry.Get<MeshRenderer>(crate);
  EXPECT_TRUE(renderer.cast_shadows && renderer.visible);
  EXPECT_TRUE(renderer.lods.empty());
}

TEST_F(BenchScene, TheSunShinesAlongItsDirectionAndTheFloorTopIsAtZero) {
  const glm::vec3 direction = glm::normalize(glm::vec3(-0.4f, -0.8f, -0.3f));
  // The vector is about 0.94 long, so this also shows that the caller needn't normalize it.
  Light& sun = bench::AddSun(scene, {-0.4f, -0.8f, -0.3f}, 4.0f);
  EXPECT_EQ(sun.kind, 0u);
  EXPECT_TRUE(sun.cast_shadows);
  // The sun shines along its own -Z axis, so turning that axis by its rotation gives the direction
  // of the light. A dot product of 1 means that two unit vectors point the same way.
  const glm::vec3 shining = scene.registry.Get<Transform>(Named("Sun")[0]).rotation * glm::vec3(0, 0, -1);
  EXPECT_NEAR(glm::dot(shining, direction), 1.0f, 1e-5f);
  const Entity floor = bench::AddFloor(scene, 40, bench::MakeMaterial({1, 1, 1}, 0, 0.9f));
  // The top face lies at 0, not the entity's origin. The checks that Bottom is 0 mean resting on
  // the floor because of this.
  EXPECT_NEAR(Position(floor).y + MeshOf(floor).bounds_max.y, 0.0f, 1e-6f);
  EXPECT_NEAR(MeshOf(floor).bounds_max.x, 40.0f, 1e-4f);
}

TEST_F(BenchScene, InstancingHasTwentyThousandBoxesOnOneMeshIn140FullRowsAndOneOf120) {
  bench::BuildInstancing(scene);
  const std::vector<Entity> boxes = Named("Box");
  ASSERT_EQ(boxes.size(), 20000u);
  std::map<int, int> rows;
  std::set<const Mesh*> meshes;
  std::set<const Material*> materials;
  for (Entity e : boxes) {
    // Rows are 1.2 apart and the first is at z = -71 * 1.2 = -85.2, so this gives 0 to 140.
    // Rounding absorbs float error; a plain cast would cut 2.9999 down to 2 and count the box in
    // the wrong row.
    ++rows[static_cast<int>(std::lround(Position(e).z / 1.2f)) + 71];
    meshes.insert(&MeshOf(e));
    materials.insert(&MaterialOf(e));
    const float lift = Position(e).y;
    EXPECT_TRUE(std::fabs(lift - 0.4f) < 1e-5f || std::fabs(lift - 1.2f) < 1e-5f || std::fabs(lift - 2.0f) < 1e-5f);
  }
  ASSERT_EQ(rows.size(), 141u);
  // 140 * 142 = 19,880, and the 120 of the last row make 20,000.
  for (int r = 0; r < 140; ++r) EXPECT_EQ(rows[r], 142) << "row " << r;
  EXPECT_EQ(rows[140], 120);
  // The sets hold addresses, so this counts mesh and material objects and not equal contents: all
  // boxes share one mesh, in eight materials.
  EXPECT_EQ(meshes.size(), 1u);
  EXPECT_EQ(materials.size(), 8u);
  EXPECT_FALSE(scene.registry.AllOf<PhysicsBody>(boxes[0]));
  EXPECT_FLOAT_EQ(scene.settings.fog, 0.006f);
  EXPECT_EQ(Named("PlayerStart").size(), 1u);
}

TEST_F(BenchScene, DrawCallsGiveEveryEntityItsOwnMeshWithEveryFourthASphereOnTheFloor) {
  bench::BuildDrawCalls(scene);
  const std::vector<Entity> unique = Named("Unique");
  ASSERT_EQ(unique.size(), 3000u);
  std::set<const Mesh*> meshes;
  for (size_t j = 0; j < unique.size(); ++j) {
    const Mesh& mesh = MeshOf(unique[j]);
    meshes.insert(&mesh);
    const bool sphere = mesh.vertices.size() != 24;  // a box has 24 vertices
    // The spheres are 0, 4, 8 and so on, which makes 750 of the 3,000.
    EXPECT_EQ(sphere, j % 4 == 0) << j;
    EXPECT_NEAR(Bottom(unique[j]), 0.0f, 2e-3f) << "resting on the floor: " << j;
  }
  // As many addresses as entities means that no two share a mesh, so there is nothing to draw as
  // instances.
  EXPECT_EQ(meshes.size(), 3000u);
}

TEST_F(BenchScene, LightsHaveAThousandUnshadowedLightsEightShadowedLampsAndNoSun) {
  bench::BuildLights(scene);
  // The cast_shadows flag puts each light into plain or shadowed, a sun included, so the two
  // totals together cover every light in the scene.
  int plain = 0, shadowed = 0, suns = 0;
  scene.registry.View<Light>().Each([&](Light& light) {
    if (light.kind == 0) ++suns;
    (light.cast_shadows ? shadowed : plain)++;
  });
  EXPECT_EQ(plain, 1000);
  EXPECT_EQ(shadowed, 8);
  EXPECT_EQ(suns, 0);
  // Eight lamps with shadows and eight shadowed lights in all mean that no light other than the
  // lamps casts them.
  for (Entity lamp : Named("Lamp")) EXPECT_TRUE(scene.registry.Get<Light>(lamp).cast_shadows);
  EXPECT_EQ(Named("Lamp").size(), 8u);
  EXPECT_EQ(Named("Pillar").size(), 400u);
  EXPECT_FLOAT_EQ(scene.settings.ambient, 0.05f);
}

TEST_F(BenchScene, PhysicsHasTwoThousandDynamicCratesInAFourWalledPit) {
  bench::BuildPhysics(scene);
  const std::vector<Entity> crates = Named("Crate");
  ASSERT_EQ(crates.size(), 2000u);
  for (Entity e : crates) {
    const PhysicsBody& body = scene.registry.Get<PhysicsBody>(e);
    EXPECT_EQ(body.kind, 1u);
    EXPECT_NEAR(body.mass, 137.2f, 1e-3f);
  }
  // There are 20 layers of 100 crates. Index 1999 is in layer 19, at 19 * 0.85 + 3 = 19.15. Index
  // 100 opens layer 1: without the shift it would be at -4.5 * 0.9 = -4.05, and 0.3 moves it to
  // -3.75.
  EXPECT_NEAR(Position(crates[0]).y, 3.0f, 1e-6f);
  EXPECT_NEAR(Position(crates[1999]).y, 19 * 0.85f + 3.0f, 1e-4f);
  EXPECT_NEAR(Position(crates[100]).x, -4.5f * 0.9f + 0.3f, 1e-5f) << "odd layers are shifted";
  EXPECT_EQ(Named("Wall").size(), 4u);
  for (Entity wall : Named("Wall")) EXPECT_EQ(scene.registry.Get<PhysicsBody>(wall).kind, 0u);
}

TEST_F(BenchScene, TheAiMazeIsTheSameOnEveryBuildWithThreeHundredAgents) {
  bench::BuildAi(scene);
  // Built right after the first in the same process, so a generator that carried its state over
  // would place things elsewhere. The positions are compared exactly, with no tolerance.
  Scene again;
  bench::BuildAi(again);
  std::vector<glm::vec3> first, second;
  scene.registry.View<Transform>().Each([&](Transform& t) { first.push_back(t.position); });
  again.registry.View<Transform>().Each([&](Transform& t) { second.push_back(t.position); });
  EXPECT_EQ(first, second);
  EXPECT_EQ(Named("Wall").size(), 90u);
  const std::vector<Entity> agents = Named("Agent");
  ASSERT_EQ(agents.size(), 300u);
  for (Entity e : agents) {
    const NavAgent& agent = scene.registry.Get<NavAgent>(e);
    EXPECT_FLOAT_EQ(agent.radius, 0.35f);
    // Speeds run from 2.5 up to, but not including, 4.0.
    EXPECT_GE(agent.max_speed, 2.5f);
    EXPECT_LT(agent.max_speed, 4.0f);
    EXPECT_EQ(agent.crowd_index, -1);
    EXPECT_FALSE(agent.has_target);
    EXPECT_FALSE(scene.registry.AllOf<PhysicsBody>(e));
  }
}

TEST_F(BenchScene, ParticlesHaveThirtyEmittersOnACircleHalfOfThemAdditive) {
  bench::BuildParticles(scene);
  int additive = 0, count = 0;
  scene.registry.View<ParticleEmitter, Transform>().Each([&](ParticleEmitter& e, Transform& t) {
    ++count;
    additive += e.additive ? 1 : 0;
    // Height is left out, so the radius of 14 is measured on the ground plane.
    EXPECT_NEAR(glm::length(glm::vec2(t.position.x, t.position.z)), 14.0f, 1e-4f);
    EXPECT_FLOAT_EQ(e.rate, 2000.0f);
    // At 2,000 a second an emitter needs two seconds to fill this cap, so particles that live for
    // a shorter time stay below it.
    EXPECT_EQ(e.maximum, 4000);
    EXPECT_FLOAT_EQ(e.end_color.a, 0.0f);
    EXPECT_FLOAT_EQ(e.brightness, e.additive ? 2.0f : 1.0f);
  });
  EXPECT_EQ(count, 30);
  EXPECT_EQ(additive, 15);
}

TEST_F(BenchScene, TheGiHallRoofLeavesExactlyThreeSlits) {
  bench::BuildGiHall(scene);
  std::vector<std::pair<float, float>> pieces;
  for (Entity roof : Named("Roof")) {
    // For a box centred on its origin, the centre height less half the thickness is the underside,
    // so the hall is 9 high inside.
    EXPECT_NEAR(Position(roof).y - MeshOf(roof).bounds_max.y, 9.0f, 1e-4f);
    pieces.push_back({Position(roof).z + MeshOf(roof).bounds_min.z, Position(roof).z + MeshOf(roof).bounds_max.z});
  }
  // Sorted by where they begin along z, so neighbours in the list are neighbours in the roof and
  // the space between piece i and piece i + 1 is a slit.
  std::sort(pieces.begin(), pieces.end());
  ASSERT_EQ(pieces.size(), 4u);
  // The start and end of each slit along z, 1.2 wide and 6 apart. With the outer edges at -12 and
  // 12 checked below, the four pieces leave no other opening along z.
  const float slits[3][2] = {{-7.0f, -5.8f}, {-1.0f, 0.2f}, {5.0f, 6.2f}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(pieces[i].second, slits[i][0], 1e-4f);
    EXPECT_NEAR(pieces[i + 1].first, slits[i][1], 1e-4f);
  }
  EXPECT_NEAR(pieces.front().first, -12.0f, 1e-4f);
  EXPECT_NEAR(pieces.back().second, 12.0f, 1e-4f);
  EXPECT_EQ(Named("Sphere").size(), 12u);
  EXPECT_EQ(Named("Box").size(), 12u);
  EXPECT_EQ(Named("Pillar").size(), 8u);
  for (Entity e : Named("Sphere")) EXPECT_NEAR(Bottom(e), 0.0f, 1e-4f);
  // This is 1.5 degrees in radians: 1.5 * pi / 180 = 0.0261799.
  EXPECT_NEAR(scene.registry.Get<Light>(Named("Sun")[0]).sun_angle, 0.0261799f, 1e-7f);
  EXPECT_GT(MaterialOf(Named("Glow")[0]).emissive.r, 1.0f);
}

TEST_F(BenchScene, TheShadowFieldHasThreeHundredOfEachKindAllOnTheFloor) {
  bench::BuildShadowField(scene);
  for (const char* name : {"Pillar", "Sphere", "Trunk", "Crown"}) EXPECT_EQ(Named(name).size(), 300u) << name;
  // Crowns are counted above but have no floor check.
  for (const char* name : {"Pillar", "Sphere", "Trunk"})
    for (Entity e : Named(name)) EXPECT_NEAR(Bottom(e), 0.0f, 1e-4f) << name;
  // 3 degrees in radians, twice the angle of the GI hall's sun.
  EXPECT_NEAR(scene.registry.Get<Light>(Named("Sun")[0]).sun_angle, 0.0523599f, 1e-7f);
}

TEST_F(BenchScene, TheReflectionHallPlacesColumnsStripsAndAlternatingSpheres) {
  bench::BuildReflectionHall(scene);
  // Multisets, because two columns share each z and a plain set would keep one of them. count
  // compares floats exactly, which works here because b * 6 - 27 and b * 6 - 24 are whole numbers
  // that a float holds without rounding.
  std::multiset<float> columns, strips;
  for (Entity e : Named("Column")) columns.insert(Position(e).z);
  for (Entity e : Named("Strip")) strips.insert(Position(e).z);
  for (int b = 0; b < 10; ++b) {
    EXPECT_EQ(columns.count(b * 6.0f - 27.0f), 2u);
    EXPECT_EQ(strips.count(b * 6.0f - 24.0f), 2u);
  }
  const std::vector<Entity> spheres = Named("Sphere");
  ASSERT_EQ(spheres.size(), 14u);
  // Sphere 0 is at x = -1.6, z = -26 and is metal; sphere 1 is at x = 1.6, z = -22 and is not.
  // Sides change every sphere and metal comes every third, so both sides get metal ones: 0, 6 and
  // 12 on one, 3 and 9 on the other.
  for (size_t d = 0; d < spheres.size(); ++d) {
    EXPECT_FLOAT_EQ(Position(spheres[d]).z, d * 4.0f - 26.0f);
    EXPECT_FLOAT_EQ(Position(spheres[d]).x, d % 2 ? 1.6f : -1.6f);
    EXPECT_EQ(MaterialOf(spheres[d]).metallic == 1.0f, d % 3 == 0) << d;
    EXPECT_NEAR(Bottom(spheres[d]), 0.0f, 1e-4f);
  }
  EXPECT_GT(MaterialOf(Named("Strip")[0]).emissive.r, 0.0f);
}

}  // namespace
}  // namespace qs
