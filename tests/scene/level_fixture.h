// The level tests' fixture: a scene without OpenGL objects and with the player's import hooks, a
// temporary folder for level files, the level builder and a log capture for exact texts.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/EngineImportHooks.h"
#include "render/GlObjects.h"
#include "scene/Scene.h"
#include "support/LevelBuilder.h"
#include "support/LogCapture.h"
#include "support/PlayerRunner.h"

namespace qs::test {

class LevelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    glObjectsEnabled = false;
    scene.import_hooks = EngineImportHooks();  // the level import as the player wires it
  }

  // Writes the builder's level under the name and loads it as the level.
  bool LoadLevel(LevelBuilder& level, const std::string& name = "level.glb",
                 LevelFormat format = LevelFormat::Binary) {
    EXPECT_TRUE(level.Write(dir / name, format));
    return scene.Load((dir / name).string());
  }

  // The entities with exactly that name.
  std::vector<Entity> Named(const std::string& name) {
    std::vector<Entity> out;
    scene.registry.View<NameComponent>().Each([&](Entity e, NameComponent& n) {
      if (n.name == name) out.push_back(e);
    });
    return out;
  }

  // The one entity with that name; fails the test (and gives the null entity) otherwise.
  Entity One(const std::string& name) {
    const std::vector<Entity> found = Named(name);
    EXPECT_EQ(found.size(), 1u) << name;
    return found.size() == 1 ? found[0] : NullEntity;
  }

  template <typename T>
  T* Get(Entity e) {
    return scene.registry.TryGet<T>(e);
  }

  TempDir dir;
  Scene scene;
  LogCapture log;
};

}  // namespace qs::test
