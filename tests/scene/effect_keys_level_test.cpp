// The effect key families inside a real level load: each family reaches its nodes through the
// node walk, and their failures leave the rest of the level loading.
#include "audio/AudioComponents.h"
#include "physics/PhysicsComponents.h"
#include "physics/SoftBodyComponents.h"
#include "render/RenderComponents.h"
#include "scene/effect_keys_fixture.h"

namespace qs::test {
namespace {

using EffectKeysLevelTest = EffectKeysTest;

// Loads whole levels built in memory and checks, by node name, which components each node ended up
// with and what was logged. The first test follows one missing image through repeated loads, the
// second gives the key families nodes of their own, some with values that must be refused or
// bounded. Image files have to be in the test's folder before the load, and the log has to be
// cleared before an import whose messages are counted.
TEST_F(EffectKeysLevelTest, AMissingSpriteImageIsReportedOnceAndTheLevelGoesOn) {
  // leaf.png is written and coin.png is not, so one level holds both a working and a missing
  // image.
  WriteBinary(dir / "leaf.png", SolidPng(8, 4, 40, 160, 40));
  LevelBuilder level;
  const int cube = level.AddMesh({CubePrimitive()});
  level.AddNode({.name = "Coin", .extras = R"({"qs_sprite": true, "qs_sprite_image": "coin.png"})"});
  level.AddNode({.name = "Leaf", .extras = R"({"qs_sprite": true, "qs_sprite_image": "leaf.png"})"});
  const int shelf = level.AddNode({.name = "Shelf", .mesh = cube});
  // Three nodes ask for coin.png, this one as a child of a mesh node, yet a single warning is
  // expected.
  level.AddNode({.name = "Coin2", .parent = shelf, .extras = R"({"qs_sprite": 1, "qs_sprite_image": "coin.png"})"});
  level.AddNode({.name = "Sign", .mesh = cube, .extras = R"({"qs_sprite": true, "qs_sprite_image": "coin.png"})"});
  level.AddNode({.name = "Lamp", .extras = R"({"qs_sound": "hum.wav", "door": 1})"});

  // The second round shows that the importer's memory of reported images ends with the import:
  // after the clear the warning must come again.
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    log.Clear();
    ASSERT_TRUE(LoadLevel(level));
    const std::string missing = "Sprite image missing or unreadable: " + (dir / "coin.png").string();
    EXPECT_EQ(log.Count(missing), 1) << "one warning per image and import, also when the level loads again";
    for (const char* name : {"Coin", "Coin2", "Sign"}) {
      const Sprite* sprite = Get<Sprite>(One(name));
      ASSERT_NE(sprite, nullptr) << name;
      EXPECT_EQ(sprite->texture, nullptr);
      // Without an image the size falls back to 1 by 1, while Leaf below gets the 8 by 4 of its
      // file.
      EXPECT_EQ(sprite->image_size, glm::ivec2(1, 1));
    }
    EXPECT_EQ(Get<MeshRenderer>(One("Sign")), nullptr) << "a sprite with a mesh doesn't draw the mesh";
    const Sprite& leaf = *Get<Sprite>(One("Leaf"));
    ASSERT_NE(leaf.texture, nullptr);
    EXPECT_EQ(leaf.image_size, glm::ivec2(8, 4));
    EXPECT_NE(Get<MeshRenderer>(One("Shelf")), nullptr);
    const Entity lamp = One("Lamp");
    ASSERT_NE(Get<SoundSource>(lamp), nullptr) << "nodes after the failure are imported";
    // hum.wav is not written by this test: the path is joined to the level's folder whether or not
    // the file exists.
    EXPECT_EQ(Get<SoundSource>(lamp)->file, (dir / "hum.wav").string());
    ASSERT_NE(Get<CustomProps>(lamp), nullptr);
  }

  // The log is cleared once for both calls, so their warnings add up to 2.
  log.Clear();
  level.Write(dir / "props.glb");
  scene.LoadGltf((dir / "props.glb").string());
  scene.LoadGltf((dir / "props.glb").string());
  EXPECT_EQ(log.Count("Sprite image missing or unreadable: " + (dir / "coin.png").string()), 2)
      << "each file added to the scene is an import of its own";
}

TEST_F(EffectKeysLevelTest, EveryFamilyReachesItsNodes) {
  LevelBuilder level;
  const int cube = level.AddMesh({CubePrimitive()});
  // The 80 iterations lie above the upper bound and are expected back as 50.
  level.AddNode({.name = "Flag", .mesh = cube, .extras = R"({"qs_cloth": true, "qs_cloth_iterations": 80})"});
  // In the raw string \n reaches the JSON parser as an escape, so the points' text holds a real
  // line break.
  level.AddNode({.name = "Wig", .mesh = cube, .extras = R"({"qs_hair": true, "qs_hair_points": "AAAA\nAAAA"})"});
  level.AddNode({.name = "Ghost", .extras = R"({"qs_cloth": true, "qs_hair": true})"});
  level.AddNode({.name = "Hinge", .extras = R"({"qs_joint": "hinge", "qs_joint_b": "Door"})"});
  level.AddNode({.name = "Bad", .extras = R"({"qs_joint": "Hinge"})"});
  level.AddNode({.name = "Bell", .translation = {0, 3, 0},
                 .extras = R"({"qs_rope": true, "qs_rope_style": "chain", "qs_rope_points": [0, 0, 0, 0, 0, -1]})"});
  level.AddNode({.name = "Hall", .mesh = cube, .extras = R"({"qs_reverb": {"preset": "hall"}})"});
  level.AddNode({.name = "Pool", .extras = R"({"qs_particles": true, "qs_p_fluid": true, "qs_p_rate": 0,
      "qs_p_box": [1, 2, 0.5], "qs_p_fluid_spacing": 0.25})"});
  ASSERT_TRUE(LoadLevel(level));

  EXPECT_EQ(Get<Cloth>(One("Flag"))->iterations, 50);
  EXPECT_TRUE(log.Has("warn ", "Wig: its hair's points can't be read"));
  EXPECT_EQ(Get<HairGroom>(One("Wig")), nullptr);
  EXPECT_NE(Get<MeshRenderer>(One("Wig")), nullptr) << "the node keeps its mesh";
  EXPECT_EQ(Get<Cloth>(One("Ghost")), nullptr) << "cloth and hair need a mesh";
  EXPECT_FALSE(log.Contains("Ghost:"));
  EXPECT_EQ(Get<Joint>(One("Hinge"))->body_a, "Door");
  EXPECT_TRUE(log.Has("warn ", "Bad: no joint type Hinge"));
  EXPECT_EQ(Get<Joint>(One("Bad")), nullptr);

  // No segment is given, so the default of 0.15 m applies: 1 / 0.15 is 6.7, rounded up to 7 links
  // of 0.143 m. A chain's message says "links" where a rope's says "pieces".
  EXPECT_TRUE(log.Has("info ", "Rope Bell: 7 links of 0.14 m (1.0 m), 14 joints"));
  const Rope* bell = Get<Rope>(One("Bell"));
  ASSERT_NE(bell, nullptr);
  ASSERT_EQ(bell->links.size(), 7u);
  // Bell stands at a height of 3. Were its translation added to the path, the links would lie
  // between 2 and 3 instead of between -1 and 0.
  for (Entity link : bell->links) {
    const float y = Get<Transform>(link)->position.y;
    EXPECT_TRUE(y < 0.0f && y > -1.0f) << "the path is in world space, down from the origin";
  }

  const Entity hall = One("Hall");
  ASSERT_NE(Get<ReverbZone>(hall), nullptr);
  EXPECT_EQ(Get<ReverbZone>(hall)->preset, "hall");
  // The mesh renderer stays on the node and is only switched off, for drawing and for shadows.
  EXPECT_FALSE(Get<MeshRenderer>(hall)->visible);
  EXPECT_FALSE(Get<MeshRenderer>(hall)->cast_shadows);
  EXPECT_EQ(Get<PhysicsBody>(hall), nullptr) << "a reverb volume doesn't collide";

  const ParticleEmitter& pool = *Get<ParticleEmitter>(One("Pool"));
  // The Blender box [1, 2, 0.5] becomes (1, 0.5, 2), and 8 * 4 * 16 gives the burst of 512 checked
  // next.
  EXPECT_EQ(FluidLattice(pool.box, pool.fluid_spacing), glm::ivec3(8, 4, 16));
  EXPECT_EQ(pool.burst, 512);
  EXPECT_EQ(pool.shape, 3);
}

}  // namespace
}  // namespace qs::test
