// The world-transform update against a model of what it must do, over many updates of a forest
// that sometimes stands still (so the update reuses what it learnt of the scene's shape) and
// sometimes changes: locals moved, parent links rewritten in place, added and removed, entities
// destroyed and made; and the pool against the serial update, bit for bit.
#include "scene/Scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "app/core/JobPool.h"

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

namespace {

// One large tree (big enough that the pool splits it below its top), many small ones, and children
// made before their parents; every frame moves some locals, and now and then links are rewritten,
// entities destroyed (their children left with a dead parent) and new ones made. Between those the
// shape stands still, so most frames go through the remembered walk.
class TwinForest {
 public:
  explicit TwinForest(unsigned seed) : m_random(seed) {
    for (int i = 0; i < 4000; ++i) Make(i == 0 ? qs::NullEntity : m_live[m_random() % m_live.size()]);
    const size_t bigTree = m_live.size();
    for (int t = 0; t < 300; ++t) {
      const size_t first = m_live.size();
      Make(qs::NullEntity);
      for (int k = 0; k < 4; ++k) Make(m_live[first + m_random() % (m_live.size() - first)]);
    }
    for (int k = 0; k < 40; ++k) {  // a parent made after its child
      const Entity late = Make(m_live[m_random() % bigTree]);
      const Entity child = m_live[bigTree + m_random() % (m_live.size() - 1 - bigTree)];
      if (qs::Parent* p = Link(child); p && !IsAncestor(m_scenes[0], child, late)) {
        for (Scene& s : m_scenes) s.registry.Get<qs::Parent>(child).parent = late;
      }
    }
  }

  void Frame(int frame) {
    const size_t moves = m_live.size() / 20;
    for (size_t k = 0; k < moves; ++k) {
      const Entity e = Pick();
      const qs::Transform t = Random(m_random);
      for (Scene& s : m_scenes) s.registry.Get<qs::Transform>(e) = t;
    }
    if (frame % 10 != 9) return;  // the shape stands still
    for (int k = 0; k < 5; ++k) {  // rewritten in place, never into a cycle
      const Entity e = Pick(), to = Pick();
      if (Link(e) && !IsAncestor(m_scenes[0], e, to))
        for (Scene& s : m_scenes) s.registry.Get<qs::Parent>(e).parent = to;
    }
    for (int k = 0; k < 3; ++k) {
      const size_t at = m_random() % m_live.size();
      for (Scene& s : m_scenes) s.registry.Destroy(m_live[at]);
      m_live.erase(m_live.begin() + static_cast<long>(at));
    }
    for (int k = 0; k < 3; ++k) Make(Pick());
  }

  void Update() {
    m_scenes[0].UpdateWorldTransforms(SerialPool());
    m_scenes[1].UpdateWorldTransforms(m_pool);
  }

  // Every record the same, bit for bit, in the same storage order.
  void ExpectSame(int frame) const {
    const auto& a = *m_scenes[0].registry.FindStorage<qs::WorldTransform>();
    const auto& b = *m_scenes[1].registry.FindStorage<qs::WorldTransform>();
    ASSERT_EQ(a.Size(), b.Size());
    for (size_t i = 0; i < a.Size(); ++i) {
      const qs::WorldTransform& x = a.Raw()[i];
      const qs::WorldTransform& y = b.Raw()[i];
      ASSERT_EQ(a.Data()[i], b.Data()[i]);
      ASSERT_EQ(std::memcmp(&x.world, &y.world, sizeof(glm::mat4)), 0) << "frame " << frame << " record " << i;
      ASSERT_EQ(std::memcmp(&x.cached_local, &y.cached_local, sizeof(qs::Transform)), 0) << "frame " << frame;
      ASSERT_EQ(x.visited_frame, y.visited_frame) << "frame " << frame;
      ASSERT_EQ(x.changed_frame, y.changed_frame) << "frame " << frame << " record " << i;
      ASSERT_EQ(x.cached_parent, y.cached_parent) << "frame " << frame;
    }
  }

  // The world of every live entity against its parent chain composed afresh.
  void ExpectChainsComposed(int frame) const {
    for (Entity e : m_live) {
      const glm::mat4 expected = m_scenes[1].WorldMatrix(e);
      const glm::mat4& got = m_scenes[1].registry.Get<qs::WorldTransform>(e).world;
      for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) ASSERT_NEAR(got[c][r], expected[c][r], 1e-2f) << "frame " << frame;
    }
  }

  size_t Deepest() const {
    size_t deepest = 0;
    for (Entity e : m_live) {
      size_t links = 0;
      for (const qs::Parent* p = m_scenes[0].registry.TryGet<qs::Parent>(e); p && m_scenes[0].registry.Valid(p->parent);
           p = m_scenes[0].registry.TryGet<qs::Parent>(p->parent))
        ++links;
      deepest = std::max(deepest, links);
    }
    return deepest;
  }

 private:
  Entity Make(Entity parent) {
    const qs::Transform t = Random(m_random);
    Entity made = qs::NullEntity;
    for (Scene& s : m_scenes) {
      made = s.CreateEntity("E", t);
      if (parent != qs::NullEntity) s.registry.Emplace<qs::Parent>(made, parent);
    }
    m_live.push_back(made);
    return made;
  }
  Entity Pick() { return m_live[m_random() % m_live.size()]; }
  qs::Parent* Link(Entity e) { return m_scenes[0].registry.TryGet<qs::Parent>(e); }

  std::mt19937 m_random;
  qs::JobPool m_pool{7, true};
  Scene m_scenes[2];  // updated serially, and through the pool
  std::vector<Entity> m_live;
};

TEST(TransformUpdateModel, ThePoolSplitsTreesYetGivesExactlyTheSerialWorlds) {
  for (unsigned seed : {11u, 12u}) {
    TwinForest forest(seed);
    ASSERT_LT(forest.Deepest(), 64u) << "the forest stays within the walk's depth limit";
    for (int frame = 0; frame < 45; ++frame) {
      forest.Frame(frame);
      forest.Update();
      forest.ExpectSame(frame);
      if (frame % 5 == 0) forest.ExpectChainsComposed(frame);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
