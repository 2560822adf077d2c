// The decal functions of the script world: spawn_decal's options and defaults in the script frame,
// decal_pool's integer rule, decal_count and clear_decals over the scene's pool.
#include "script_system_fixture.h"

#include <glm/gtc/quaternion.hpp>

#include "render/Decals.h"
#include "render/GlObjects.h"
#include "render/Material.h"

#include <string>
#include <vector>

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;

// Runs short scripts against one scene and looks at the decals they leave, both through the
// script's printed lines and through the components of the pooled entities.
class ScriptDecalsTest : public ScriptSystemTest {
 protected:
  ScriptDecalsTest() { glObjectsEnabled = false; }  // the bullet hole keeps its pixels in memory
  // Starts scripting afresh with a single file and an empty log, so the returned lines belong to
  // this text alone. The scene is kept, so decals and the pool limit carry over from one call to
  // the next within a test.
  Lines Run(const std::string& text) {
    context.script_files.clear();
    log.Clear();
    AddFile("t.lua", text);
    scripts.Start(context);
    return Printed();
  }
  // New decals go to the back of the pool's queue. The pool must not be empty when this is called,
  // since back() on an empty deque is undefined.
  Entity Newest() { return GetDecalPool(scene).decals.back(); }
  glm::mat4 World(Entity e) { return scene.registry.Get<WorldTransform>(e).world; }
};

TEST_F(ScriptDecalsTest, AnEmptySpawnIsASmallBulletHoleAtTheOriginFacingUpWithARandomTurn) {
  EXPECT_EQ(Run("local d = spawn_decal{} print(d.name, decal_count())"), (Lines{"Decal  1"}));
  const Entity e = Newest();
  const glm::mat4 world = World(e);
  // The matrix columns hold half sizes, so 0.06 is half of a 0.12 default. Columns 0 and 2 are
  // compared by length because the random turn about the normal changes their directions, while
  // column 1 stays on the up axis.
  EXPECT_NEAR(glm::length(glm::vec3(world[0])), 0.06f, 1e-6f);
  EXPECT_NEAR(glm::length(glm::vec3(world[2])), 0.06f, 1e-6f);
  EXPECT_NEAR(world[1].y, 0.03f, 1e-6f) << "depth along the engine's up";
  EXPECT_EQ(glm::vec3(world[3]), glm::vec3(0.0f));
  const Decal& decal = scene.registry.Get<Decal>(e);
  EXPECT_EQ(decal.material, BulletHoleMaterial());
  EXPECT_EQ(decal.color, glm::vec4(1.0f));
  EXPECT_EQ(decal.lifetime, 0.0f);
  EXPECT_EQ(decal.fade, 1.0f);
  EXPECT_TRUE(decal.surface);

  // The turn is random in tenths of a degree: ten spawns don't all share one.
  Run("for i = 1, 10 do spawn_decal{} end");
  // Index 0 is the decal of the first script, so index 1 is the first of these ten and the other
  // nine are compared with it. One step of 0.1 degrees moves the end of a 0.06 axis by about
  // 0.0001, well over the 1e-6 tolerance, so only an equal turn counts as the same.
  int sameAsFirst = 0;
  const glm::vec3 firstU = glm::vec3(World(GetDecalPool(scene).decals[1])[0]);
  for (size_t i = 2; i < GetDecalPool(scene).decals.size(); ++i)
    sameAsFirst += glm::distance(glm::vec3(World(GetDecalPool(scene).decals[i])[0]), firstU) < 1e-6f;
  EXPECT_LT(sameAsFirst, 9);
}

TEST_F(ScriptDecalsTest, OptionsArriveInTheEngineFrame) {
  const Entity crate = scene.CreateEntity("Crate");
  Run(R"(spawn_decal{at = vec3(1, 2, 3), normal = vec3(0, -1, 0), size = 1, rotation = 90,
                     color = vec3(0.5, 0.25, 1), alpha = 0.5, lifetime = 4, fade = 2, surface = false,
                     on = find("Crate")})");
  const Entity e = Newest();
  const glm::mat4 world = World(e);
  EXPECT_NEAR(glm::distance(glm::vec3(world[3]), glm::vec3(1, 3, -2)), 0.0f, 1e-5f) << "script (x, y, z) is (x, z, -y)";
  // Script -Y is engine +Z: the box's depth axis, 0.25 (a size n gives depth n / 2, halved).
  EXPECT_NEAR(world[1].z, 0.25f, 1e-5f);
  EXPECT_NEAR(glm::length(glm::vec3(world[0])), 0.5f, 1e-5f);
  const Decal& decal = scene.registry.Get<Decal>(e);
  // The colour's three parts and the separate alpha end up in one vec4. Unlike the position and
  // the normal, the colour keeps its order and signs.
  EXPECT_EQ(decal.color, glm::vec4(0.5f, 0.25f, 1.0f, 0.5f));
  EXPECT_EQ(decal.lifetime, 4.0f);
  EXPECT_EQ(decal.fade, 2.0f);
  EXPECT_FALSE(decal.surface);
  EXPECT_EQ(scene.registry.Get<Parent>(e).parent, crate);

  // A vec3 size is width, height and depth in full, stored as halves: 0.3, 0.2, 0.1 become 0.15,
  // 0.1, 0.05. Depth lands in column 1 and height in column 2. The fixed rotation of 0 replaces
  // the random turn, which lets single components be checked instead of lengths.
  Run("spawn_decal{size = vec3(0.3, 0.2, 0.1), rotation = 0, on = 5}");
  const glm::mat4 box = World(Newest());
  EXPECT_NEAR(box[0].x, 0.15f, 1e-6f) << "width along x";
  EXPECT_NEAR(box[2].z, 0.1f, 1e-6f) << "height along the picture's v";
  EXPECT_NEAR(box[1].y, 0.05f, 1e-6f);
  EXPECT_FALSE(scene.registry.AllOf<Parent>(Newest())) << "an 'on' that is no entity is ignored";
}

TEST_F(ScriptDecalsTest, ThePoolLimitTakesIntegersOnly) {
  EXPECT_EQ(Run("print(decal_pool())"), Lines{"256"});
  // With a limit of 3, five spawns leave three decals. The limit and the decals both stay for the
  // next script.
  EXPECT_EQ(Run("print(decal_pool(3)) for i = 1, 5 do spawn_decal{} end print(decal_count())"), (Lines{"3", "3"}));
  // Lua evaluates the arguments from left to right. 5.0 is a float, so the limit stays 3; 0 is
  // raised to 1; the count then reads 1, which shows that a lower limit drops surplus decals at
  // once and not at the next spawn.
  EXPECT_EQ(Run("print(decal_pool(5.0), decal_pool(0), decal_count())"), (Lines{"3  1  1"}));
  EXPECT_EQ(Run("clear_decals() print(decal_count())"), Lines{"0"});
}

TEST_F(ScriptDecalsTest, PicturesComeFromTheLevelFolderAndShareOneMaterial) {
  // No picture can be loaded from this folder, yet each spawn still makes a decal with a material.
  // That lets the sharing be tested without image files: the same picture gives the same material,
  // and a decal with only a normal map gets another.
  scene.level_folder = "/nonexistent-level-folder";
  Run(R"(spawn_decal{image = "a.png"} spawn_decal{image = "a.png"} spawn_decal{normal_map = "n.png"})");
  const std::deque<Entity>& pooled = GetDecalPool(scene).decals;
  ASSERT_EQ(pooled.size(), 3u);
  const auto material = [&](size_t i) { return scene.registry.Get<Decal>(pooled[i]).material; };
  EXPECT_EQ(material(0), material(1));
  EXPECT_NE(material(0), material(2));
  EXPECT_EQ(material(0)->name, "a.png");
  EXPECT_TRUE(log.Has("warn ", "Decal image not found: /nonexistent-level-folder/a.png"));
  EXPECT_TRUE(log.Has("warn ", "Decal image not found: /nonexistent-level-folder/n.png"));
}

}  // namespace
}  // namespace qs::test
