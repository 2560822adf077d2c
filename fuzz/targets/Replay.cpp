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
#include "scene/TestLevel.h"

namespace qs::fuzz {
namespace {

// Bounds one input's run; recordings may hold hours of frames.
constexpr int kMostFrames = 900;
// The most time one step call takes from a frame (PhysicsWorld::Step's clamp).
constexpr float kStepClamp = 0.4f;

}  // namespace

void StartReplay() { glObjectsEnabled = false; }

void RunReplay(std::span<const uint8_t> bytes) {
  const std::string path = WriteInput("run.qsreplay", bytes).string();
  Replay replay;
  if (!replay.Play(path, -1)) return;
  const std::vector<Replay::Level> levels = replay.Levels();
  Window window;
  InputMap input;
  int framesLeft = kMostFrames;
  for (size_t l = 0; l < levels.size() && replay.Active() && framesLeft > 0; ++l) {
    (void)ParseOutsideJson(levels[l].game_data, "The carried game table");
    float clock = 0.0f;
    replay.LevelStarted(levels[l].path, levels[l].game_data, clock);
    Scene scene;
    BuildTestLevel(scene);
    PhysicsWorld physics;
    physics.Build(scene);
    const Entity player = scene.CreateEntity("Player", Transform{});
    physics.CreateCharacter(glm::vec3(0.0f, 2.0f, 0.0f), player);
    double played = 0.0;  // the fixed steps' due time
    for (size_t f = 0; f < levels[l].frames.size() && replay.Active() && framesLeft > 0; ++f, --framesLeft) {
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
