// The world-transform update against a model of what it must do, over many updates of a forest
// that sometimes stands still (so the update reuses what it learnt of the scene's shape) and
// sometimes changes: locals moved, parent links rewritten in place, added and removed, entities
// destroyed and made.
#include "scene/Scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "app/JobPool.h"

namespace {

using qs::Entity;
using qs::Scene;

qs::JobPool& SerialPool() {
  static qs::JobPool pool(1, false);
  return pool;
}

qs::Transform Random(std::mt19937& random) {
  std::uniform_real_distribution<float> d(-2.0f, 2.0f);
  qs::Transform t;
  t.position = {d(random), d(random), d(random)};
  t.rotation = glm::normalize(glm::quat(1.0f, 0.2f * d(random), 0.2f * d(random), 0.2f * d(random)));
  t.scale = glm::vec3(1.0f + 0.05f * d(random));
  return t;
}

bool IsAncestor(const Scene& scene, Entity maybe, Entity of) {
  for (int links = 0; links < 200 && of != qs::NullEntity; ++links) {
    if (of == maybe) return true;
    const qs::Parent* p = scene.registry.TryGet<qs::Parent>(of);
    of = p ? p->parent : qs::NullEntity;
  }
  return false;
}

void CheckAgainstModel(qs::JobPool& pool, unsigned seed) {
  std::mt19937 random(seed);
  Scene scene;
  std::vector<Entity> live;
  for (int i = 0; i < 300; ++i) {
    const Entity e = scene.CreateEntity("E", Random(random));
    if (!live.empty() && i % 5 != 0) scene.registry.Emplace<qs::Parent>(e, live[random() % live.size()]);
    live.push_back(e);
  }
  scene.UpdateWorldTransforms(pool);

  for (int round = 0; round < 80; ++round) {
    std::set<Entity> touched;  // entities whose own local or parent link changed this round
    const int kind = round % 4 == 0 ? static_cast<int>(random() % 6) : -1;  // most rounds stand still or move only
    auto pick = [&] { return live[random() % live.size()]; };
    for (int k = 0; k < 3; ++k) {
      const Entity e = pick();
      scene.registry.Get<qs::Transform>(e) = Random(random);
      touched.insert(e);
    }
    if (kind == 0) {  // rewritten in place, never into a cycle
      const Entity e = pick(), to = pick();
      if (qs::Parent* p = scene.registry.TryGet<qs::Parent>(e); p && p->parent != to && !IsAncestor(scene, e, to)) {
        p->parent = to;
        touched.insert(e);
      }
    } else if (kind == 1) {
      const Entity e = pick(), to = pick();
      if (!scene.registry.AllOf<qs::Parent>(e) && !IsAncestor(scene, e, to)) {
        scene.registry.Emplace<qs::Parent>(e, to);
        touched.insert(e);
      }
    } else if (kind == 2) {
      const Entity e = pick();
      if (scene.registry.Remove<qs::Parent>(e)) touched.insert(e);
    } else if (kind == 3) {
      const size_t at = random() % live.size();
      const Entity gone = live[at];
      scene.registry.Destroy(gone);
      live.erase(live.begin() + static_cast<long>(at));
      for (Entity e : live)  // its children see a dead parent: treated as parentless, so they recompute
        if (const qs::Parent* p = scene.registry.TryGet<qs::Parent>(e); p && p->parent == gone) touched.insert(e);
    } else if (kind == 4) {
      const Entity e = scene.CreateEntity("New", Random(random));
      scene.registry.Emplace<qs::Parent>(e, pick());
      live.push_back(e);
      touched.insert(e);
    } else if (kind == 5) {  // the same value with -0 for +0 is no change
      const Entity e = pick();
      qs::Transform& t = scene.registry.Get<qs::Transform>(e);
      t.position.x = 0.0f;
      scene.UpdateWorldTransforms(pool);
      touched.clear();  // that update took this round's moves
      t.position.x = -0.0f;
    }

    std::vector<uint32_t> before(live.size());
    for (size_t i = 0; i < live.size(); ++i) before[i] = scene.registry.Get<qs::WorldTransform>(live[i]).changed_frame;
    scene.UpdateWorldTransforms(pool);
    const uint32_t frame = scene.transform_frame;

    for (size_t i = 0; i < live.size(); ++i) {
      const Entity e = live[i];
      bool moved = false;  // it or a live ancestor was touched
      for (Entity at = e; at != qs::NullEntity && scene.registry.Valid(at);) {
        if (touched.count(at)) moved = true;
        const qs::Parent* p = scene.registry.TryGet<qs::Parent>(at);
        at = p ? p->parent : qs::NullEntity;
      }
      const qs::WorldTransform& w = scene.registry.Get<qs::WorldTransform>(e);
      ASSERT_EQ(w.visited_frame, frame) << "round " << round;
      ASSERT_EQ(w.changed_frame == frame, moved || before[i] == 0) << "round " << round << " entity " << i;
      const glm::mat4 expected = scene.WorldMatrix(e);
      for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) ASSERT_NEAR(w.world[c][r], expected[c][r], 1e-3f) << "round " << round;
    }
  }
}

TEST(TransformUpdateModel, ManyUpdatesOfAChangingForestMatchTheModel) {
  for (unsigned seed : {1u, 2u, 3u}) CheckAgainstModel(SerialPool(), seed);
}

TEST(TransformUpdateModel, TheWorkerPoolGivesTheSameAsTheModel) { CheckAgainstModel(qs::JobPool::Instance(), 7u); }

// A cycle in the parent links keeps every update on the walk, whose depth limit ends it.
TEST(TransformUpdateModel, ACycleEndsAndEveryEntityIsVisited) {
  Scene scene;
  qs::Transform step;
  step.position = {1.0f, 0.0f, 0.0f};
  const Entity a = scene.CreateEntity("A", step);
  const Entity b = scene.CreateEntity("B", step);
  const Entity c = scene.CreateEntity("C", step);
  scene.registry.Emplace<qs::Parent>(a, b);
  scene.registry.Emplace<qs::Parent>(b, a);
  scene.registry.Emplace<qs::Parent>(c, a);
  for (int i = 0; i < 5; ++i) {
    scene.UpdateWorldTransforms(SerialPool());
    for (Entity e : {a, b, c}) ASSERT_EQ(scene.registry.Get<qs::WorldTransform>(e).visited_frame, scene.transform_frame);
    const qs::WorldTransform& wc = scene.registry.Get<qs::WorldTransform>(c);
    const qs::WorldTransform& wa = scene.registry.Get<qs::WorldTransform>(a);
    EXPECT_EQ(wc.cached_parent, a);
    EXPECT_NEAR(wc.world[3][0], wa.world[3][0] + 1.0f, 1e-3f) << "c stands one step past a";
  }
}

}  // namespace
