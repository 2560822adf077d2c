// Character IK on a crowd of builder humanoids standing on a mesh floor, feet and look-at on.
// BM_CharacterIkNear runs 50 humanoids within range of the camera; BM_CharacterIkNearAndFar runs
// the same 50 plus 50 more beyond 60 m, which the pass must skip before any work: the ratio of the
// two is the cost of the far half (it should stay under 1.02). BM_CharacterIkFarHalf runs the far
// 50 alone, their cost without the noise of the near half. BM_CharacterIkFarHalfRatio times both
// scenes back to back in every iteration, so machine load hits both alike, and reports the ratio.
// The time per character is the near benchmark's time over 50.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "anim/CharacterIK.h"
#include "physics/PhysicsWorld.h"
#include "render/GlObjects.h"
#include "scene/Scene.h"
#include "support/Humanoid.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

namespace {

constexpr int kNear = 50;
const glm::vec3 kCamera(0.0f, 1.6f, 0.0f);

struct Crowd {
  qs::Scene scene;
  qs::PhysicsWorld physics;
};

std::unique_ptr<Crowd> MakeCrowd(int far) {
  auto crowd = std::make_unique<Crowd>();
  qs::glObjectsEnabled = false;
  qs::test::TempDir dir;
  qs::test::LevelBuilder level;
  const int floor = level.AddMesh({qs::test::QuadPrimitive(200.0f)});
  level.AddNode({.name = "Floor", .mesh = floor});
  for (int h = 0; h < kNear + far; ++h) {
    const bool isFar = h >= kNear;
    const int k = isFar ? h - kNear : h;
    const glm::vec3 at = isFar ? glm::vec3(100.0f + float(k % 10) * 2.0f, 0.0f, float(k / 10) * 2.0f - 5.0f)
                               : glm::vec3(float(k % 10) * 2.0f - 9.0f, 0.0f, -3.0f - float(k / 10) * 2.0f);
    qs::test::AddHumanoid(level, {.name = "Crowd" + std::to_string(h), .position = at});
  }
  level.SetSceneExtras(R"({"qs_autoplay": false})");
  level.Write(dir / "crowd.glb");
  crowd->scene.Load((dir / "crowd.glb").string());
  crowd->scene.UpdateWorldTransforms();
  crowd->physics.Build(crowd->scene);
  for (int h = 0; h < kNear + far; ++h) {
    const qs::Entity e = crowd->scene.FindByName("Crowd" + std::to_string(h));
    qs::CharacterIK& ik = crowd->scene.registry.Emplace<qs::CharacterIK>(e);
    ik.feet_enabled = true;
    ik.feet_current_weight = 1.0f;
    ik.look_target.enabled = true;
    ik.look_target.current_weight = 1.0f;
    ik.look_target.target_point = kCamera;
  }
  return crowd;
}

void RunIk(benchmark::State& state, Crowd& crowd) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(qs::UpdateCharacterIK(crowd.scene, &crowd.physics, kCamera, 1.0f / 60.0f, 60.0f));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kNear);  // characters solved
}

void BM_CharacterIkNear(benchmark::State& state) {
  static std::unique_ptr<Crowd> crowd = MakeCrowd(0);
  RunIk(state, *crowd);
}

void BM_CharacterIkNearAndFar(benchmark::State& state) {
  static std::unique_ptr<Crowd> crowd = MakeCrowd(kNear);
  RunIk(state, *crowd);
}

// The scene of BM_CharacterIkNearAndFar with IK taken off the near half.
void BM_CharacterIkFarHalf(benchmark::State& state) {
  static std::unique_ptr<Crowd> crowd = [] {
    std::unique_ptr<Crowd> made = MakeCrowd(kNear);
    for (int h = 0; h < kNear; ++h)
      made->scene.registry.Remove<qs::CharacterIK>(made->scene.FindByName("Crowd" + std::to_string(h)));
    return made;
  }();
  RunIk(state, *crowd);
}

void BM_CharacterIkFarHalfRatio(benchmark::State& state) {
  static std::unique_ptr<Crowd> nearOnly = MakeCrowd(0);
  static std::unique_ptr<Crowd> both = MakeCrowd(kNear);
  using Clock = std::chrono::steady_clock;
  double nearSeconds = 0.0, bothSeconds = 0.0;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    benchmark::DoNotOptimize(qs::UpdateCharacterIK(nearOnly->scene, &nearOnly->physics, kCamera, 1.0f / 60.0f, 60.0f));
    const Clock::time_point t1 = Clock::now();
    benchmark::DoNotOptimize(qs::UpdateCharacterIK(both->scene, &both->physics, kCamera, 1.0f / 60.0f, 60.0f));
    const Clock::time_point t2 = Clock::now();
    nearSeconds += std::chrono::duration<double>(t1 - t0).count();
    bothSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["near_and_far_over_near"] = nearSeconds > 0.0 ? bothSeconds / nearSeconds : 0.0;
  state.counters["us_per_character"] = 1e6 * nearSeconds / double(state.iterations()) / kNear;
}

}  // namespace

BENCHMARK(BM_CharacterIkNear)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CharacterIkNearAndFar)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CharacterIkFarHalf)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CharacterIkFarHalfRatio)->Unit(benchmark::kMicrosecond);
