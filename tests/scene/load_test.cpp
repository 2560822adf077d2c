// The ways into the importer: Load of a whole level, LoadGltf under an entity, and their failures.
#include <filesystem>

#include <glm/geometric.hpp>

#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/level_fixture.h"

namespace qs::test {
namespace {

using LoadTest = LevelTest;

TEST_F(LoadTest, LoadsACubeLevelInEveryFormatAndNamesTheScene) {
  for (const LevelFormat format : {LevelFormat::Binary, LevelFormat::Text, LevelFormat::TextWithBin}) {
    SCOPED_TRACE(static_cast<int>(format));
    LevelBuilder level;
    level.AddNode({.name = "Cube", .mesh = level.AddMesh({CubePrimitive()}), .translation = {1, 2, 3}});
    // Both text formats use the name cube.gltf, so the third round writes over the second one's
    // file.
    const std::string name = format == LevelFormat::Binary ? "cube.glb" : "cube.gltf";
    // The two text rounds log the same line, so without this the second one's message would
    // satisfy the check in the third.
    log.Clear();
    ASSERT_TRUE(LoadLevel(level, name, format));
    EXPECT_TRUE(log.Has("info ", "Loaded " + (dir / name).string() + ": 1 meshes, 0 lights, 0 animations, 0 scripts"));
    // The scene takes its name from the file, without folder or extension.
    EXPECT_EQ(scene.name, "cube");
    EXPECT_EQ(scene.level_folder, dir.path().string());
    const Entity cube = One("Cube");
    ASSERT_NE(Get<MeshRenderer>(cube), nullptr);
    const Mesh& mesh = *Get<MeshRenderer>(cube)->primitives.at(0).first;
    // Four vertices for each of six faces, since corners shared between faces would need more than
    // one normal. Two triangles a face make 6 * 2 * 3 = 36 indices.
    EXPECT_EQ(mesh.vertices.size(), 24u);
    EXPECT_EQ(mesh.indices.size(), 36u);
    EXPECT_EQ(Get<Transform>(cube)->position, glm::vec3(1, 2, 3));
    // Column 3 of the matrix holds the translation, with 1 as its last element.
    EXPECT_EQ(Get<WorldTransform>(cube)->world[3], glm::vec4(1, 2, 3, 1)) << "world transforms are updated";
  }
}

TEST_F(LoadTest, AFileThatIsNotGltfIsReportedAndLeavesTheSceneCleared) {
  LevelBuilder level;
  level.AddNode({.name = "Old", .mesh = level.AddMesh({CubePrimitive()})});
  // A good level goes in first, so the empty registry further down shows that the failed load
  // cleared it.
  ASSERT_TRUE(LoadLevel(level));
  WriteText(dir / "notes.gltf", "these are not the levels you are looking for");
  EXPECT_FALSE(scene.Load((dir / "notes.gltf").string()));
  EXPECT_TRUE(log.Has("error", "Could not parse " + (dir / "notes.gltf").string()));
  EXPECT_EQ(scene.registry.Alive(), 0u);
  EXPECT_EQ(scene.name, "Untitled");

  // A file that does not exist is reported in the same words as one that cannot be parsed.
  EXPECT_FALSE(scene.Load((dir / "absent.glb").string()));
  EXPECT_TRUE(log.Has("error", "Could not parse " + (dir / "absent.glb").string()));
}

TEST_F(LoadTest, AMissingOrShortBinFileIsABufferFailureInTheParsersWords) {
  LevelBuilder level;
  level.AddNode({.name = "Cube", .mesh = level.AddMesh({CubePrimitive()})});
  ASSERT_TRUE(level.Write(dir / "hall.gltf", LevelFormat::TextWithBin));
  // The .gltf itself still parses, so the load gets past the parsing step and fails at the
  // buffers.
  std::filesystem::remove(dir / "hall.bin");
  EXPECT_FALSE(scene.Load((dir / "hall.gltf").string()));
  EXPECT_TRUE(log.Has("error", "Could not load buffers for " + (dir / "hall.gltf").string() +
                                   ": File not found : hall.bin"))
      << "with the parser's own words";
  EXPECT_EQ(scene.registry.Alive(), 0u);
  std::string failure;
  // LoadGltf hands its reason back through the last argument. The null before it means the caller
  // does not want the extras.
  EXPECT_TRUE(scene.LoadGltf((dir / "hall.gltf").string(), NullEntity, nullptr, &failure).empty());
  // Worded to follow a name the caller supplies, so it leaves out the path that the log line has.
  EXPECT_EQ(failure, "its buffers didn't load (File not found : hall.bin)");

  // Cut short: the parser says how much it wanted and got.
  ASSERT_TRUE(level.Write(dir / "hall.gltf", LevelFormat::TextWithBin));
  // The file was removed above and has just been written again; its full size is the number of
  // bytes the parser asks for.
  const std::string bin = ReadText(dir / "hall.bin");
  WriteText(dir / "hall.bin", bin.substr(0, bin.size() / 2));
  log.Clear();
  EXPECT_FALSE(scene.Load((dir / "hall.gltf").string()));
  // A failed load logs one line and no more, so the clear above is needed to drop the earlier
  // failure's.
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].text, "Could not load buffers for " + (dir / "hall.gltf").string() +
                                     ": File size mismatch : " + (dir / "hall.bin").string() + ", requestedBytes " +
                                     std::to_string(bin.size()) + ", but got " + std::to_string(bin.size() / 2));
}

TEST_F(LoadTest, ABinFileIsOnlyLookedForBesideTheLevel) {
  // tinygltf would also try the working folder; a level's relative paths are the level's folder's.
  LevelBuilder level;
  level.AddNode({.name = "Cube", .mesh = level.AddMesh({CubePrimitive()})});
  ASSERT_TRUE(level.Write(dir / "sub" / "hall.gltf", LevelFormat::TextWithBin));
  // Moves the buffer one folder up, out of the level's own, and into what becomes the working
  // folder below.
  std::filesystem::rename(dir / "sub" / "hall.bin", dir / "hall.bin");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // An EXPECT and not an ASSERT: the working folder belongs to the whole process, and leaving the
  // test here would skip putting it back for the tests that follow.
  EXPECT_FALSE(scene.Load((dir / "sub" / "hall.gltf").string()));
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(log.Contains("Could not load buffers for"));
}

TEST_F(LoadTest, ADocumentWithoutAScene) {
  LevelBuilder level;
  level.AddNode({.name = "Lost", .mesh = level.AddMesh({CubePrimitive()})});
  level.RemoveScene();
  ASSERT_TRUE(level.Write(dir / "empty.glb"));
  // No scene is not an error. The node is in the file but no scene lists it, so no entity is made.
  ASSERT_TRUE(scene.Load((dir / "empty.glb").string()));
  EXPECT_EQ(scene.registry.Alive(), 0u);
  EXPECT_EQ(scene.name, "empty");
  // Starts with a text the importer would not write, so "null" below shows that the extras were
  // filled in even though no roots came back.
  std::string extras = "unset";
  EXPECT_TRUE(scene.LoadGltf((dir / "empty.glb").string(), NullEntity, &extras).empty());
  EXPECT_EQ(extras, "null");
}

TEST_F(LoadTest, LoadGltfAddsUnderAParentAndLeavesTheLevelAlone) {
  LevelBuilder levelFile;
  levelFile.AddNode({.name = "Floor", .mesh = levelFile.AddMesh({QuadPrimitive()})});
  // The raw string needs its own delimiter, because the script's closing bracket and quote, )",
  // would end a plain one.
  levelFile.SetSceneExtras(R"j({"qs_gravity": 3, "qs_scene_script": "print(1)"})j");
  ASSERT_TRUE(LoadLevel(levelFile, "castle.glb"));

  LevelBuilder model;
  const int cube = model.AddMesh({CubePrimitive()});
  const int lamp = model.AddNode({.name = "Lamp", .mesh = cube});
  model.AddNode({.name = "Shade", .mesh = cube, .parent = lamp});
  model.AddNode({.name = "Stand", .mesh = cube});
  // Carries a gravity of its own, which must come back in the extras but leave the scene's
  // settings alone.
  model.SetSceneExtras(R"({"qs_gravity": 20, "kind": "lamp", "é": "ü"})");
  ASSERT_TRUE(model.Write(dir / "models" / "lamp.glb"));

  const Entity holder = scene.CreateEntity("Holder");
  log.Clear();
  std::string extras;
  const std::vector<Entity> roots = scene.LoadGltf((dir / "models" / "lamp.glb").string(), holder, &extras);
  // Only nodes without a parent in the file are returned, in file order. Shade belongs to Lamp and
  // is reached through it.
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(scene.registry.Get<NameComponent>(roots[0]).name, "Lamp");
  EXPECT_EQ(scene.registry.Get<NameComponent>(roots[1]).name, "Stand");
  EXPECT_EQ(Get<Parent>(roots[0])->parent, holder);
  EXPECT_EQ(Get<Parent>(One("Shade"))->parent, roots[0]);
  // The extras come back as compact JSON with the keys sorted, so kind now precedes qs_gravity,
  // and letters beyond ASCII stay as they are.
  EXPECT_EQ(extras, R"({"kind":"lamp","qs_gravity":20,"é":"ü"})");
  // The level's 3 is stored as a downward pull, -3 on Y; the model's 20 would show here as -20.
  EXPECT_EQ(scene.settings.gravity.y, -3.0f) << "models live under the level's settings";
  EXPECT_EQ(scene.name, "castle");
  EXPECT_EQ(scene.scene_script, "print(1)");
  // Success is silent too, unlike Load, which logs a line of counts.
  EXPECT_TRUE(log.Lines().empty());

  EXPECT_TRUE(scene.LoadGltf((dir / "missing.glb").string(), holder).empty());
  EXPECT_TRUE(log.Lines().empty()) << "LoadGltf fails silently";
}

TEST_F(LoadTest, ResolvesRelativeAndAbsolutePathsAgainstTheLevelFolder) {
  LevelBuilder level;
  level.SetSceneExtras(R"({"qs_sky_texture": "sky/day.hdr", "qs_grade_lut": "/abs/lut.png", "qs_lightmap": ""})");
  ASSERT_TRUE(LoadLevel(level));
  // A relative path is joined to the folder of the level file, while the absolute one below is
  // kept as written.
  EXPECT_EQ(scene.settings.sky_texture, (dir.path() / "sky/day.hdr").string());
  EXPECT_EQ(scene.settings.grade_lut, "/abs/lut.png");
  EXPECT_EQ(scene.settings.lightmap, "");
}

}  // namespace
}  // namespace qs::test
