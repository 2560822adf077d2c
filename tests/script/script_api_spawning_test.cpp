// Spawning for the network and streaming: paths from peers stay inside the game's folders, copies
// at a given place, removal of whole subtrees with their scripts, and nothing while stopped.
#include "script_system_fixture.h"

#include "script/ScriptSystemImpl.h"

#include <string>
#include <vector>

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;

// The rule holds behind the 'engine:' prefix as well: what follows it may not be absolute or climb
// out with '..'. A name that merely begins with two dots, as in 'a/..b/c.glb', is an ordinary
// folder.
TEST(ScriptNetworkPaths, OnlyPathsInsideTheGamesFoldersAreTaken) {
  const std::pair<const char*, bool> cases[] = {
      {"props/barrel.glb", true}, {"engine:models/crate.glb", true}, {"barrel.glb", true}, {"a/..b/c.glb", true},
      {"/etc/passwd", false},     {"../secret.glb", false},          {"props/../../x.glb", false},
      {"props/..", false},        {"engine:../x.glb", false},        {"engine:/abs.glb", false},
      {"C:\\x.glb", false},       {"\\\\share\\x.glb", false},       {"a\\..\\..\\x.glb", false},
      {"", false}};
  for (const auto& [path, safe] : cases) EXPECT_EQ(IsSafeNetworkModelPath(path), safe) << path;
}

TEST_F(ScriptSystemTest, NetworkModelsFromUnsafePathsSpawnNothing) {
  scripts.Start(context);
  const size_t before = scene.registry.Alive();
  // The first two paths break the path rule; the third obeys it but has no file. Both kinds of
  // failure must give NullEntity and leave the entity count as it was.
  for (const char* path : {"/tmp/x.glb", "../x.glb", "models/missing.glb"}) {
    EXPECT_EQ(scripts.SpawnModel(path, {0, 0, 0}, {1, 0, 0, 0}), NullEntity) << path;
  }
  EXPECT_EQ(scene.registry.Alive(), before) << "nothing is left behind, not even a root";
}

TEST_F(ScriptSystemTest, NetworkCopiesStandAtTheGivenPlaceWithTheirScriptsStarted) {
  AddScripted("barrel", "function on_start(self) print('barrel start') end");
  scripts.Start(context);
  const glm::quat turn = glm::angleAxis(1.0f, glm::vec3(0, 1, 0));
  const Entity copy = scripts.SpawnCopy("barrel", {4, 5, 6}, turn);
  ASSERT_NE(copy, NullEntity);
  const Transform& t = scene.registry.Get<Transform>(copy);
  EXPECT_NEAR(t.position.x, 4.0f, 1e-5f);
  EXPECT_NEAR(t.position.y, 5.0f, 1e-5f);
  EXPECT_NEAR(t.position.z, 6.0f, 1e-5f);
  EXPECT_EQ(t.rotation, turn);
  EXPECT_EQ(scripts.SpawnCopy("nobody", {0, 0, 0}, turn), NullEntity);
  // One line is from the original when the scripts started and one from the copy. No frame runs in
  // between, so SpawnCopy itself calls on_start; the failed copy of 'nobody' adds nothing.
  EXPECT_EQ(Printed(), (Lines{"barrel start", "barrel start"}));
}

TEST_F(ScriptSystemTest, DestroyingAParentTakesItsSubtreeAndSilencesTheirScripts) {
  const Entity cart = AddScripted("cart", "function on_update() print('cart') end");
  const Entity wheel = AddScripted("wheel", "function on_update() print('wheel') end");
  const Entity bolt = scene.CreateEntity("bolt");
  const Entity other = AddScripted("other", "function on_update() print('other') end");
  // Parent sits on the child and names the entity above it, giving the chain cart, wheel, bolt.
  // The bolt is two levels down and has no script, so removal has to follow the links and not the
  // list of scripts.
  scene.registry.Emplace<Parent>(wheel, Parent{cart});
  scene.registry.Emplace<Parent>(bolt, Parent{wheel});
  std::vector<Entity> destroyedOrder;
  // Listening for the loss of the name component records the order in which entities go. Each
  // appears once in the expected list, so the second DestroyEntity call removed nothing more.
  scene.registry.OnDestroy<NameComponent>().Connect([&](Registry&, Entity e) { destroyedOrder.push_back(e); });
  scripts.Start(context);
  scripts.DestroyEntity(cart);
  scripts.DestroyEntity(cart);  // twice is harmless
  // Runs on_update after the removal: a script still attached to cart or wheel would print here,
  // but only 'other' does.
  Frame();
  EXPECT_EQ(destroyedOrder, (std::vector<Entity>{bolt, wheel, cart})) << "children before their parent";
  EXPECT_TRUE(scene.registry.Valid(other));
  EXPECT_EQ(Printed(), Lines{"other"});
}

TEST_F(ScriptSystemTest, PublicSpawningDoesNothingWhileStopped) {
  // The entity exists, so the calls below do nothing because the scripts were never started, not
  // because the name is unknown. It also has to survive DestroyEntity, leaving one entity alive.
  const Entity barrel = scene.CreateEntity("barrel");
  EXPECT_EQ(scripts.SpawnCopy("barrel", {0, 0, 0}, {1, 0, 0, 0}), NullEntity);
  EXPECT_EQ(scripts.SpawnModel("barrel.glb", {0, 0, 0}, {1, 0, 0, 0}), NullEntity);
  EXPECT_EQ(scripts.InstantiateCell(nullptr, "cell", true), NullEntity);
  scripts.DestroyEntity(barrel);
  EXPECT_TRUE(scene.registry.Valid(barrel));
  EXPECT_EQ(scene.registry.Alive(), 1u);
}

}  // namespace
}  // namespace qs::test
