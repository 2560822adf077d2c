// A replay file as the player plays it back: read and checked, then each recorded level started
// and its frames handed, time step and input, to the fixed-step world the way the frame does it.
// A world that stops stepping while the recording's time runs is a fault: the player would see
// everything freeze.
#include <algorithm>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzTarget.h"
#include "app/core/InputMap.h"
#include "app/core/OutsideJson.h"
#include "app/core/Window.h"
#include "bench/Replay.h"
#include "physics/PhysicsWorld.h"
#include "render/GlObjects.h"
#include "scene/Scene.h"
#include "physics/PhysicsComponents.h"
#include "render/Mesh.h"
#include "scene/SceneComponents.h"

namespace qs::fuzz {
namespace {

// Bounds one input's run; recordings may hold hours of frames.
constexpr int kMostFrames = 300;
// The most time one step call takes from a frame (PhysicsWorld::Step's clamp).
constexpr float kStepClamp = 0.4f;

// A floor and crates falling onto it: enough world for the steps to show, light enough to build
// for every input.
void CratesOnAFloor(Scene& scene) {
  const Entity floor = scene.CreateEntity("Floor", Transform{.position = {0.0f, -0.5f, 0.0f}});
  scene.registry.Emplace<MeshRenderer>(floor).primitives.push_back({MakeBoxMesh(glm::vec3(10.0f, 0.5f, 10.0f), 1.0f), nullptr});
  scene.registry.Emplace<PhysicsBody>(floor).shape = 2;
  for (int i = 0; i < 3; ++i) {
    const Entity crate = scene.CreateEntity("Crate", Transform{.position = {1.5f * i, 2.0f + i, 0.0f}});
    scene.registry.Emplace<MeshRenderer>(crate).primitives.push_back({MakeBoxMesh(glm::vec3(0.5f), 1.0f), nullptr});
    PhysicsBody& body = scene.registry.Emplace<PhysicsBody>(crate);
    body.kind = 1;
    body.shape = 2;
  }
  scene.UpdateWorldTransforms();
}

}  // namespace

void StartReplay() { glObjectsEnabled = false; }

void RunReplay(std::span<const uint8_t> bytes) {
  const std::string path = WriteInput("run.qsreplay", bytes).string();
  Replay replay;
  if (!replay.Play(path, -1)) return;
  struct Started {
    std::string path, game;
    size_t frames;
  };
  std::vector<Started> levels;
  for (const Replay::Level& level : replay.Levels()) levels.push_back({level.path, level.game_data, level.frames.size()});
  Window window;
  InputMap input;
  int framesLeft = kMostFrames;
  for (size_t l = 0; l < levels.size() && replay.Active() && framesLeft > 0; ++l) {
    (void)ParseOutsideJson(levels[l].game, "The carried game table");
    float clock = 0.0f;
    replay.LevelStarted(levels[l].path, levels[l].game, clock);
    Scene scene;
    CratesOnAFloor(scene);
    // One world for the process, built anew for each level as the player does: making a Bullet
    // world costs more than the playback.
    static PhysicsWorld& physics = *new PhysicsWorld;
    physics.Build(scene);
    const Entity player = scene.CreateEntity("Player", Transform{});
    physics.CreateCharacter(glm::vec3(0.0f, 2.0f, 0.0f), player);
    double played = 0.0;  // the fixed steps' due time
    for (size_t f = 0; f < levels[l].frames && replay.Active() && framesLeft > 0; ++f, --framesLeft) {
      float dt = 1.0f / 60.0f;
      replay.FrameInput(window, input, dt);
      if (!replay.Active()) break;
      input.Update(window);
      PhysicsWorld::CharacterInput intent;
      const glm::vec2 move = input.MoveVector();
      intent.desiredVelocity = glm::vec3(move.x, 0.0f, -move.y) * 4.0f;
      intent.jumpRequest = input.Pressed(InputMap::kJump);
      physics.Step(dt, scene, intent);
      clock += dt;
      if (std::isfinite(dt)) played += std::clamp(dt, 0.0f, kStepClamp);
      const float alpha = physics.InterpolationAlpha();
      if (!(alpha >= 0.0f && alpha <= 1.0f)) Fault("the world's interpolation is not a number: its poses are lost");
      if (static_cast<double>(physics.StepCount()) + 2.0 < played * 60.0)
        Fault("the world stopped stepping while the recording's time ran on");
    }
  }
  replay.Stop();
}

}  // namespace qs::fuzz
