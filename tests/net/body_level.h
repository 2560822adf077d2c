// A level folder with a physics world and the network's private state attached to it, for the
// tests of remote players' bodies: humanoid models written into the folder on demand.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "net/NetworkImpl.h"
#include "physics/PhysicsWorld.h"
#include "render/GlObjects.h"
#include "scene/Scene.h"
#include "support/Humanoid.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

namespace qs::test {

// A level folder "game/levels" with a physics world, and the private state attached to it.
struct BodyLevel {
  BodyLevel() {
    glObjectsEnabled = false;
    std::filesystem::create_directories(dir / "game/levels");
    scene.level_folder = (dir / "game/levels").string();
    physics.Build(scene);
    impl.scene = &scene;
    impl.physics = &physics;
  }
  // A humanoid with the given clips and scene extras, written into the level folder.
  void WriteModel(const std::string& file, std::vector<std::string> clips, const std::string& extras) {
    LevelBuilder model;
    HumanoidSpec spec;
    spec.name = "Bot";
    for (const std::string& clip : clips) spec.clips.push_back({.name = clip, .bones = {"Hips"}});
    AddHumanoid(model, spec);
    if (!extras.empty()) model.SetSceneExtras(extras);
    ASSERT_TRUE(model.Write(dir / "game/levels" / file));
  }
  std::vector<std::string> ClipNames() const {
    std::vector<std::string> names;
    for (const AnimationClip& clip : scene.clips) names.push_back(clip.name);
    return names;
  }
  TempDir dir;
  Scene scene;
  PhysicsWorld physics;
  Network::Impl impl;
};

}  // namespace qs::test
