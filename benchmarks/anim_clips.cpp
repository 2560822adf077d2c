// The clip update against a bare loop doing the same sampling and blending. 200 builder humanoids
// (33 joints each) play two 1 s clips of 31 keys on every joint, cross-fading at weights 0.6 and
// 0.4. UpdateClips advances, samples, sums per (node, path) in its hash table and writes each
// Transform once; the bare loop samples the two channels of each joint and writes the normalised
// blend straight into the joint's Transform.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <glm/geometric.hpp>

#include "anim/AnimationOptions.h"
#include "render/GlObjects.h"
#include "scene/Scene.h"
#include "support/Humanoid.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

namespace {

constexpr int kHumanoids = 200;

struct Crowd {
  qs::Scene scene;
  std::vector<qs::Entity> roots;
};

// Loads the crowd level once and starts both clips on every humanoid at fixed weights.
Crowd& TheCrowd() {
  static Crowd* crowd = [] {
    auto* made = new Crowd;
    qs::glObjectsEnabled = false;
    qs::test::TempDir dir;
    qs::test::LevelBuilder level;
    for (int h = 0; h < kHumanoids; ++h) {
      qs::test::SwingClip a{"swing_a", {}, {1, 0, 0}, 30.0f, 1.0f, 31};
      qs::test::SwingClip b{"swing_b", {}, {0, 0, 1}, 20.0f, 1.0f, 31};
      qs::test::AddHumanoid(level, {.name = "Crowd" + std::to_string(h),
                                    .position = {float(h % 20), 0, float(h / 20)},
                                    .clips = {a, b},
                                    .mesh = false});
    }
    level.SetSceneExtras(R"({"qs_autoplay": false})");
    level.Write(dir / "crowd.glb");
    made->scene.Load((dir / "crowd.glb").string());
    for (int h = 0; h < kHumanoids; ++h) made->roots.push_back(made->scene.FindByName("Crowd" + std::to_string(h)));
    qs::PlayOptions options;
    options.loop = true;
    options.fade = 1e6f;  // a cross-fade that stays where it is set for the whole run
    for (qs::Entity root : made->roots) {
      made->scene.PlayAnimation("swing_a", options, root);
      made->scene.PlayAnimation("swing_b", options, root);
    }
    for (qs::PlayingClip& p : made->scene.playing) {
      const bool isA = made->scene.clips[size_t(p.clip)].name == "swing_a";
      p.weight = isA ? 0.6f : 0.4f;
      p.target_weight = p.weight;
    }
    return made;
  }();
  return *crowd;
}

void BM_UpdateClips(benchmark::State& state) {
  Crowd& crowd = TheCrowd();
  for (auto _ : state) {
    crowd.scene.UpdateClips(1.0f / 60.0f);
    benchmark::ClobberMemory();
  }
  size_t channels = 0;
  for (const qs::PlayingClip& p : crowd.scene.playing) channels += crowd.scene.clips[size_t(p.clip)].channels.size();
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(channels));
  state.SetLabel(std::to_string(crowd.scene.playing.size()) + " clips");
}

// The same channels: the two clips of a humanoid drive the same joints in the same order.
void BM_BareSampleAndBlend(benchmark::State& state) {
  Crowd& crowd = TheCrowd();
  qs::Scene& scene = crowd.scene;
  struct Pair {
    const qs::AnimationClip* a;
    const qs::AnimationClip* b;
  };
  std::vector<Pair> pairs;
  for (size_t i = 0; i + 1 < scene.playing.size(); i += 2)
    pairs.push_back({&scene.clips[size_t(scene.playing[i].clip)], &scene.clips[size_t(scene.playing[i + 1].clip)]});
  float time = 0.0f;
  const float wa = 0.6f, wb = 0.4f;
  for (auto _ : state) {
    time = std::fmod(time + 1.0f / 60.0f, 1.0f);
    for (const Pair& pair : pairs) {
      for (size_t c = 0; c < pair.a->channels.size(); ++c) {
        const qs::AnimationChannel& ca = pair.a->channels[c];
        glm::vec4 qa = ca.Sample(time);
        glm::vec4 qb = pair.b->channels[c].Sample(time);
        if (glm::dot(qa, qb) < 0.0f) qb = -qb;
        const glm::vec4 q = glm::normalize(wa * qa + wb * qb);
        if (qs::Transform* t = scene.registry.TryGet<qs::Transform>(ca.target)) t->rotation = glm::quat(q.w, q.x, q.y, q.z);
      }
    }
    benchmark::ClobberMemory();
  }
  size_t channels = 0;
  for (const Pair& pair : pairs) channels += pair.a->channels.size() + pair.b->channels.size();
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(channels));
}

BENCHMARK(BM_UpdateClips)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSampleAndBlend)->Unit(benchmark::kMicrosecond);

}  // namespace
