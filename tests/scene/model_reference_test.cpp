// Model references: glTF files loaded under the entity of a `qs_model` node, their names, their
// network ids, the depth limit that ends reference chains, and files that don't load.
#include "net/NetComponents.h"
#include "scene/GameplayKeyImport.h"
#include "scene/GltfImporter.h"
#include "scene/level_fixture.h"

namespace qs::test {
namespace {

// Loads levels whose nodes name other glTF files and checks the entities that appear beneath them.
// Model files are written to dir first, then the level that refers to them is loaded; the last
// test instead calls ResolveModelReferences with a list of its own. The parent links read by
// ChildrenOf show where a model's roots ended up. Names matter here, because a model with a single
// root takes over the name of the reference, whose own entity is then called by that name plus
// ".model".
class ModelReferenceTest : public LevelTest {
 protected:
  // Finds direct children only, by going through every Parent in the registry, so an entity
  // without children gives an empty list.
  std::vector<Entity> ChildrenOf(Entity parent) {
    std::vector<Entity> out;
    scene.registry.View<Parent>().Each([&](Entity e, Parent& p) {
      if (p.parent == parent) out.push_back(e);
    });
    return out;
  }
  std::string NameOf(Entity e) { return Get<NameComponent>(e)->name; }
};

TEST_F(ModelReferenceTest, AModelWithOneRootTakesTheReferenceName) {
  LevelBuilder model;
  const int cube = model.AddMesh({CubePrimitive()});
  const int shade = model.AddNode({.name = "LampModel", .mesh = cube});
  // The id 42 is written on purpose: the import has to ignore it and still mark the entity as
  // replicated.
  model.AddNode({.name = "Bulb", .parent = shade, .extras = R"({"qs_replicate": true, "qs_net_id": 42})"});
  ASSERT_TRUE(model.Write(dir / "models" / "lamp.glb"));

  LevelBuilder level;
  level.AddNode({.name = "Lamp", .translation = {0, 3, 0}, .extras = R"({"qs_model": "models/lamp.glb"})"});
  ASSERT_TRUE(LoadLevel(level));

  const Entity holder = One("Lamp.model");
  const Entity root = One("Lamp");
  EXPECT_EQ(Get<Parent>(root)->parent, holder);
  EXPECT_TRUE(Named("LampModel").empty());
  const Entity bulb = One("Bulb");
  EXPECT_EQ(Get<Parent>(bulb)->parent, root);
  // Neither model node has a translation, so the 3 in y can only come from the reference in the
  // level.
  EXPECT_EQ(Get<WorldTransform>(bulb)->world[3], glm::vec4(0, 3, 0, 1)) << "placed under the reference";
  const Replicated* replicated = Get<Replicated>(bulb);
  ASSERT_NE(replicated, nullptr);
  EXPECT_EQ(replicated->net_id, 0u) << "ids written into a model would repeat in every copy";
  EXPECT_EQ(replicated->source, "Bulb");
}

// With two roots neither can stand for the reference, so the holder stays "Pair" without a suffix
// and the roots keep their own names.
TEST_F(ModelReferenceTest, AModelWithSeveralRootsKeepsItsNames) {
  LevelBuilder model;
  model.AddNode({.name = "Left", .extras = R"({"qs_replicate": true, "qs_net_id": 5})"});
  model.AddNode({.name = "Right"});
  ASSERT_TRUE(model.Write(dir / "pair.glb"));
  LevelBuilder level;
  level.AddNode({.name = "Pair", .extras = R"({"qs_model": "pair.glb"})"});
  ASSERT_TRUE(LoadLevel(level));
  const Entity holder = One("Pair");
  const std::vector<Entity> children = ChildrenOf(holder);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(Get<Parent>(One("Left"))->parent, holder);
  EXPECT_EQ(Get<Parent>(One("Right"))->parent, holder);
  // The id 5 from the model is dropped for roots as well.
  EXPECT_EQ(Get<Replicated>(One("Left"))->net_id, 0);
}

TEST_F(ModelReferenceTest, AMissingModelIsReportedAndTheLevelGoesOn) {
  LevelBuilder level;
  const int cube = level.AddMesh({CubePrimitive()});
  level.AddNode({.name = "Statue", .extras = R"({"qs_model": "gone.glb"})"});
  level.AddNode({.name = "Floor", .mesh = cube});
  // This file exists but can't be parsed, while gone.glb doesn't exist. Both end in the same
  // warning.
  WriteText(dir / "broken.glb", "glTF but not really");
  level.AddNode({.name = "Broken", .extras = R"({"qs_model": "broken.glb"})"});
  ASSERT_TRUE(LoadLevel(level));

  EXPECT_TRUE(log.Has("warn ", "Model " + (dir / "gone.glb").string() + " didn't load"));
  EXPECT_TRUE(log.Has("warn ", "Model " + (dir / "broken.glb").string() + " didn't load"));
  EXPECT_TRUE(ChildrenOf(One("Statue")).empty()) << "the reference entity stays, empty";
  EXPECT_NE(Get<MeshRenderer>(One("Floor")), nullptr);
  // The one mesh is the floor's; the failed models add none.
  EXPECT_TRUE(log.Contains("Loaded " + (dir / "level.glb").string() + ": 1 meshes"));
}

TEST_F(ModelReferenceTest, AModelThatReferencesItselfLoadsFourDeepAndStopsSilently) {
  LevelBuilder model;
  model.AddNode({.name = "Mirror", .extras = R"({"qs_model": "mirror.glb"})"});
  ASSERT_TRUE(model.Write(dir / "mirror.glb"));
  LevelBuilder level;
  level.AddNode({.name = "Hall", .extras = R"({"qs_model": "mirror.glb"})"});
  ASSERT_TRUE(LoadLevel(level));

  Entity at = One("Hall.model");
  int depth = 0;
  // Follows the chain down one child at a time until an entity has none. The assertion inside also
  // makes sure that no level of it was loaded twice.
  for (std::vector<Entity> children = ChildrenOf(at); !children.empty(); children = ChildrenOf(at)) {
    ASSERT_EQ(children.size(), 1u);
    at = children[0];
    ++depth;
  }
  // One child for "Hall" and three for "Mirror" make four; the mirror.glb named by the deepest
  // copy is no longer loaded.
  EXPECT_EQ(depth, 4) << "the level's reference and three nested ones";
  EXPECT_EQ(Named("Hall").size(), 1u) << "the first copy's root takes the reference's name";
  EXPECT_EQ(Named("Mirror").size(), 3u);
  EXPECT_FALSE(log.Contains("didn't load"));
  // Looks at every line, so a warning with any other wording fails too.
  for (const LogCapture::Line& line : log.Lines()) EXPECT_NE(line.level, "warn ") << line.text;
}

TEST_F(ModelReferenceTest, ReferencesWhoseEntityDiedAreSkippedWithoutAMessage) {
  LevelBuilder model;
  model.AddNode({.name = "Thing"});
  ASSERT_TRUE(model.Write(dir / "thing.glb"));
  const Entity alive = scene.CreateEntity("Alive");
  const Entity dead = scene.CreateEntity("Dead");
  // Destroyed before the references are resolved, so the two handles below are stale.
  scene.registry.Destroy(dead);
  // The second entry pairs the dead entity with a file that doesn't exist: even that must stay
  // silent. The live entry comes last, to show that skipped ones don't end the loop.
  ResolveModelReferences(scene, {ModelReference{dead, (dir / "thing.glb").string()},
                                 ModelReference{dead, (dir / "missing.glb").string()},
                                 ModelReference{alive, (dir / "thing.glb").string()}});
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(Named("Thing").size(), 0u);
  // The model's only root, "Thing", has taken the name of the reference, as in a level load.
  EXPECT_EQ(NameOf(ChildrenOf(One("Alive.model")).at(0)), "Alive");
}

}  // namespace
}  // namespace qs::test
