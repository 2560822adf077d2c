// Models and streaming cells spawned through the script host land in the scene with their entities.
#include "render/GlObjects.h"
#include "scene/PreparedGltf.h"
#include "script_system_fixture.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

namespace qs::test {
namespace {

// Writes a small model, a Barrel node with a Lid child, into a temporary folder and makes that the
// level folder, so scripts can name the file without a path. It is done in SetUp so that a failed
// write stops the test before its body runs.
class ScriptSpawnModelTest : public ScriptSystemTest {
 protected:
  void SetUp() override {
    glObjectsEnabled = false;  // no OpenGL context in these tests
    LevelBuilder model;
    const int cube = model.AddMesh({CubePrimitive()});
    const int body = model.AddNode({.name = "Barrel", .mesh = cube});
    model.AddNode({.name = "Lid", .mesh = cube, .parent = body, .translation = {0, 1, 0}});
    ASSERT_TRUE(model.Write(m_dir / "barrel.glb"));
    scene.level_folder = m_dir.path().string();
  }
  TempDir m_dir;
};

TEST_F(ScriptSpawnModelTest, SpawnModelLoadsTheFileUnderANewRoot) {
  AddFile("spawn.lua", R"(
    local e = spawn_model("barrel.glb", vec3(1, 2, 3))
    print(e ~= nil, e and e.name)
    local missing = spawn_model("nowhere.glb", vec3(0, 0, 0))
    print(missing)
  )");
  scripts.Start(context);
  ASSERT_EQ(Printed().size(), 2u) << (Errors().empty() ? "" : Errors()[0]);
  // The new root is named after the file, 'barrel', not after the model's own 'Barrel' node.
  // Finding the Lid below shows that child nodes came along too.
  EXPECT_EQ(Printed()[0], "true  barrel");
  EXPECT_EQ(Printed()[1], "nil") << "a model that doesn't load leaves nothing behind";
  EXPECT_NE(scene.FindByName("Lid"), NullEntity);
  EXPECT_EQ(scene.FindByName("nowhere"), NullEntity);
}

TEST_F(ScriptSpawnModelTest, InstantiateCellPlacesThePreparedFileUnderATaggedRoot) {
  // No script file is added; starting is still needed, because cells are placed only while a
  // script state runs.
  scripts.Start(context);
  std::shared_ptr<PreparedGltf> prepared = PrepareGltf((m_dir / "barrel.glb").string());
  ASSERT_TRUE(prepared);
  const Entity root = scripts.InstantiateCell(prepared, "cell_0_0", true);
  ASSERT_NE(root, NullEntity);
  EXPECT_TRUE(scene.registry.AllOf<StreamCellRoot>(root));
  const Entity lid = scene.FindByName("Lid");
  ASSERT_NE(lid, NullEntity);
  scripts.Stop();
  // The same prepared file worked a moment ago, so the null result comes from the stop alone.
  EXPECT_EQ(scripts.InstantiateCell(prepared, "cell_0_1", true), NullEntity) << "nothing while no state runs";
}

}  // namespace
}  // namespace qs::test
