// A level file as the player starts it: prepared, imported, then the physics and the navigation
// built from it and half a second of fixed steps run, where a level's numbers meet Bullet and
// Recast.
#include <optional>

#include "FuzzTarget.h"
#include "app/EngineImportHooks.h"
#include "nav/Navigation.h"
#include "physics/PhysicsWorld.h"
#include "render/GlObjects.h"
#include "scene/PreparedGltf.h"
#include "scene/Scene.h"

namespace qs::fuzz {

void StartLevel() { glObjectsEnabled = false; }

void RunLevel(std::span<const uint8_t> bytes) {
  const bool binary = bytes.size() >= 4 && bytes[0] == 'g' && bytes[1] == 'l' && bytes[2] == 'T' && bytes[3] == 'F';
  const std::string path = WriteInput(binary ? "level.glb" : "level.gltf", bytes).string();
  const std::shared_ptr<PreparedGltf> prepared = PrepareGltf(path);
  if (!prepared) return;
  Scene scene;
  scene.import_hooks = EngineImportHooks();
  if (!scene.Load(*prepared)) return;
  // One world and one navigation for the process, built anew for each level as the player does:
  // making a Bullet world costs more than most levels.
  static PhysicsWorld& physics = *new PhysicsWorld;
  static Navigation& navigation = *new Navigation;
  physics.Build(scene);
  navigation.Build(scene, std::nullopt, {});
  PhysicsWorld::CharacterInput input;
  for (int frame = 0; frame < 30; ++frame) {
    physics.Step(1.0f / 60.0f, scene, input);
    navigation.Update(scene, &physics, 1.0f / 60.0f);
  }
}

}  // namespace qs::fuzz
