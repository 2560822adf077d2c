// The animation graph update against a bare loop sampling the same clips at the same weights.
// 200 builder humanoids carry a graph whose "move" state blends walk and run by speed; every
// humanoid's speed is held at 3 m/s (walk 0.38, run 0.62) and every fourth one stays in a
// cross-fade from idle at blend 0.5. The bare loop samples each joint's channels of those clips
// and writes the normalised mix straight into the joint's Transform.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>

#include <glm/geometric.hpp>
#include <nlohmann/json.hpp>

#include "anim/AnimGraphDef.h"
#include "render/GlObjects.h"
#include "scene/Scene.h"
#include "support/Humanoid.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

namespace {

constexpr int kHumanoids = 200;
constexpr float kDt = 1.0f / 60.0f;

// The thresholds leave a gap, entering move above 0.5 and leaving it below 0.3, so the held speed
// of 3 keeps a humanoid in move. The positions 1.4 and 4.0 are repeated by hand in the bare loop's
// weight and must change together with it.
const char* kGraph = R"({
  "params": [{"name": "speed", "source": "speed"}],
  "layers": [{"name": "Base", "states": [
      {"name": "idle", "motion": {"clip": "idle"}},
      {"name": "move", "motion": {"type": "blend", "param": "speed",
                                  "points": [{"clip": "walk", "pos": 1.4}, {"clip": "run", "pos": 4.0}]}}],
    "transitions": [{"from": "idle", "to": "move", "conditions": [{"param": "speed", "op": ">", "value": 0.5}]},
                    {"from": "move", "to": "idle", "conditions": [{"param": "speed", "op": "<", "value": 0.3}]}]}]})";

// The index in roots is the humanoid's number, and both benchmarks rely on it: numbers divisible
// by 4 are the fading ones.
struct Crowd {
  qs::Scene scene;
  std::vector<qs::Entity> roots;
};

// Built on the first call and shared by both benchmarks, which call it before their timed loops so
// that loading is not measured.
Crowd& TheCrowd() {
  static Crowd* crowd = [] {
    auto* made = new Crowd;
    qs::glObjectsEnabled = false;
    qs::test::TempDir dir;
    qs::test::LevelBuilder level;
    for (int h = 0; h < kHumanoids; ++h) {
      // The durations 2.0, 1.0 and 0.7 s are written again as constants in the bare loop.
      qs::test::SwingClip idle{"idle", {}, {0, 1, 0}, 10.0f, 2.0f, 31};
      qs::test::SwingClip walk{"walk", {}, {1, 0, 0}, 30.0f, 1.0f, 31};
      qs::test::SwingClip run{"run", {}, {0, 0, 1}, 20.0f, 0.7f, 31};
      // Places the crowd on a grid 20 wide and 10 deep: number 45 stands at x 5, z 2.
      qs::test::AddHumanoid(level, {.name = "Crowd" + std::to_string(h),
                                    .position = {float(h % 20), 0, float(h / 20)},
                                    .extras = nlohmann::json{{"qs_anim_graph", nlohmann::json::parse(kGraph)}}.dump(),
                                    .clips = {idle, walk, run},
                                    .mesh = false});
    }
    level.SetSceneExtras(R"({"qs_autoplay": false})");
    level.Write(dir / "crowd.glb");
    made->scene.Load((dir / "crowd.glb").string());
    for (int h = 0; h < kHumanoids; ++h) made->roots.push_back(made->scene.FindByName("Crowd" + std::to_string(h)));
    qs::UpdateAnimGraphs(made->scene, kDt);  // binds every graph
    for (size_t h = 0; h < made->roots.size(); ++h) {
      qs::AnimGraph* graph = qs::FindAnimGraph(made->scene, made->roots[h]);
      graph->SetParam("speed", 3.0f);
      // The fade lasts two million seconds, so a benchmark run covers next to none of it and the
      // blend set below holds at 0.5. The others get a zero fade.
      graph->GoTo("move", h % 4 == 0 ? 2.0f * 1e6f : 0.0f, 0);
      if (h % 4 == 0) graph->layers[0].blend = 0.5f;
    }
    return made;
  }();
  return *crowd;
}

void BM_UpdateAnimGraphs(benchmark::State& state) {
  Crowd& crowd = TheCrowd();
  for (auto _ : state) {
    qs::UpdateAnimGraphs(crowd.scene, kDt);
    benchmark::ClobberMemory();
  }
}

// Blends linearly and renormalises. A quaternion and its negative are the same rotation, so b is
// flipped onto a's side first: without that, (0,0,0,1) and (0,0,0,-1) at t 0.5 would sum to zero
// and could not be normalised. The vectors hold x, y, z, w, while the glm::quat constructor takes
// w first.
glm::quat Mix(const glm::vec4& a, glm::vec4 b, float t) {
  if (glm::dot(a, b) < 0.0f) b = -b;
  const glm::vec4 q = glm::normalize(a * (1.0f - t) + b * t);
  return glm::quat(q.w, q.x, q.y, q.z);
}

// The same clips and weights per joint, each humanoid's channels in clip order.
void BM_BareSampleAndBlend(benchmark::State& state) {
  Crowd& crowd = TheCrowd();
  qs::Scene& scene = crowd.scene;
  struct Humanoid {
    const qs::AnimationClip* idle;
    const qs::AnimationClip* walk;
    const qs::AnimationClip* run;
    bool fading;
  };
  std::vector<Humanoid> crowdClips;
  for (size_t h = 0; h < crowd.roots.size(); ++h) {
    const qs::AnimGraph* graph = qs::FindAnimGraph(scene, crowd.roots[h]);
    // The fading test must match the one in TheCrowd, or the two benchmarks would do different
    // work.
    crowdClips.push_back({&scene.clips[size_t(graph->clip_index[0])], &scene.clips[size_t(graph->clip_index[1])],
                          &scene.clips[size_t(graph->clip_index[2])], h % 4 == 0});
  }
  // 1.6 / 2.6 gives run 0.615 and walk 0.385, so the blended cycle lasts 0.385 * 1.0 + 0.615 * 0.7
  // = 0.815 s.
  const float wRun = (3.0f - 1.4f) / (4.0f - 1.4f);
  const float length = (1.0f - wRun) * 1.0f + wRun * 0.7f;
  float time = 0.0f, idleTime = 0.0f;
  for (auto _ : state) {
    // Both times count cycles, not seconds. Walk and run share one phase: at f = 0.5 walk is
    // sampled at 0.5 s and run at 0.35 s.
    time += kDt / length;
    idleTime += kDt / 2.0f;
    const float f = time - std::floor(time), fi = idleTime - std::floor(idleTime);
    for (const Humanoid& h : crowdClips) {
      // One index serves all three clips, which holds only while they drive the same joints in the
      // same order.
      for (size_t c = 0; c < h.walk->channels.size(); ++c) {
        const qs::AnimationChannel& cw = h.walk->channels[c];
        glm::quat q = Mix(cw.Sample(f * h.walk->duration), h.run->channels[c].Sample(f * h.run->duration), wRun);
        if (h.fading) q = Mix(h.idle->channels[c].Sample(fi * h.idle->duration), glm::vec4(q.x, q.y, q.z, q.w), 0.5f);
        if (qs::Transform* t = scene.registry.TryGet<qs::Transform>(cw.target)) t->rotation = q;
      }
    }
    // Makes the compiler treat the written rotations as observed, so it cannot drop the stores.
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_UpdateAnimGraphs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSampleAndBlend)->Unit(benchmark::kMicrosecond);

}  // namespace
