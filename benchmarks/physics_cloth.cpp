// A 64 x 64 cloth (4,096 vertices, 5 iterations, wind, its top edge pinned) for 600 fixed steps
// with a write-back each frame, through the physics world, against the same Bullet soft body
// (same nodes, masses, links, stiffnesses and iterations) stepped bare in a world of its own.
// The write-back alone is timed too; ours_per_bare is the figure to report.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include <BulletSoftBody/btSoftBodyRigidBodyCollisionConfiguration.h>
#include <BulletSoftBody/btSoftRigidDynamicsWorld.h>

#include "physics/cloth_fixture.h"

namespace {

constexpr int kSide = 64;
constexpr int kSteps = 600;

struct ClothBench {
  qs::test::ClothLevel level;
  qs::Entity entity = qs::NullEntity;

  ClothBench() {
    qs::Cloth settings;
    settings.iterations = 5;
    settings.wind = glm::vec3(0, 0, 5);
    entity = level.AddBanner("Bench", glm::vec3(0, 3, 0), kSide, 2.0f, 1.0f, settings);
    level.Start();
  }
  qs::ClothInstance& Cloth() { return *level.Instance(entity); }
};

// The same body as the built cloth's, rebuilt bare in its own world.
struct BareBench {
  btSoftBodyRigidBodyCollisionConfiguration config;
  btCollisionDispatcher dispatcher{&config};
  btDbvtBroadphase broadphase;
  btSequentialImpulseConstraintSolver solver;
  btSoftRigidDynamicsWorld world{&dispatcher, &broadphase, &solver, &config, nullptr};
  std::unique_ptr<btSoftBody> body;

  explicit BareBench(const btSoftBody& from) {
    world.setGravity(btVector3(0, -9.81f, 0));
    world.getWorldInfo().m_gravity = btVector3(0, -9.81f, 0);
    const int n = from.m_nodes.size();
    std::vector<btVector3> x(n);
    std::vector<btScalar> m(n);
    for (int i = 0; i < n; ++i) {
      x[i] = from.m_nodes[i].m_x;
      m[i] = from.m_nodes[i].m_im > 0 ? 1 / from.m_nodes[i].m_im : 0;
    }
    body = std::make_unique<btSoftBody>(&world.getWorldInfo(), n, x.data(), m.data());
    std::vector<btSoftBody::Material*> materials;
    for (int k = 0; k < from.m_materials.size(); ++k) {
      btSoftBody::Material* mat = k == 0 ? body->m_materials[0] : body->appendMaterial();
      mat->m_kLST = from.m_materials[k]->m_kLST;
      materials.push_back(mat);
    }
    auto materialOf = [&](const btSoftBody::Material* mat) {
      for (int k = 0; k < from.m_materials.size(); ++k)
        if (from.m_materials[k] == mat) return materials[k];
      return materials[0];
    };
    const btSoftBody::Node* base = &from.m_nodes[0];
    for (int i = 0; i < from.m_faces.size(); ++i) {
      const btSoftBody::Face& f = from.m_faces[i];
      body->appendFace(int(f.m_n[0] - base), int(f.m_n[1] - base), int(f.m_n[2] - base));
    }
    for (int i = 0; i < from.m_links.size(); ++i) {
      const btSoftBody::Link& l = from.m_links[i];
      body->appendLink(int(l.m_n[0] - base), int(l.m_n[1] - base), materialOf(l.m_material));
    }
    body->m_cfg.piterations = from.m_cfg.piterations;
    body->m_cfg.kDP = from.m_cfg.kDP;
    body->getCollisionShape()->setMargin(from.getCollisionShape()->getMargin());
    body->setActivationState(DISABLE_DEACTIVATION);
    world.addSoftBody(body.get());
  }
  ~BareBench() { world.removeSoftBody(body.get()); }
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Ours and bare in alternating rounds (the machine's load shifts between them alike); the best
// round of each counts.
void BM_ClothOursAgainstBare(benchmark::State& state) {
  double ours = 1e30, bare = 1e30;
  for (auto _ : state) {
    for (int round = 0; round < 4; ++round) {
      {
        ClothBench bench;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kSteps; ++i) bench.level.Frames(1);
        ours = std::min(ours, Seconds(start));
        benchmark::DoNotOptimize(bench.Cloth().meshes[0]->revision);
      }
      {
        ClothBench built;
        BareBench b(*built.Cloth().body);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kSteps; ++i) b.world.stepSimulation(1.0f / 60.0f, 0, 1.0f / 60.0f);
        bare = std::min(bare, Seconds(start));
        benchmark::DoNotOptimize(b.body->m_nodes[kSide * kSide - 1].m_x);
      }
    }
  }
  state.counters["ours_ms"] = ours * 1e3;
  state.counters["bare_ms"] = bare * 1e3;
  state.counters["ours_per_bare"] = ours / bare;
}
BENCHMARK(BM_ClothOursAgainstBare)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ClothWriteBack(benchmark::State& state) {
  ClothBench bench;
  bench.level.Frames(60);
  qs::SoftBodies::Impl& soft = bench.level.Soft();
  for (auto _ : state) soft.WriteCloth(bench.level.scene, bench.Cloth());
}
BENCHMARK(BM_ClothWriteBack)->Unit(benchmark::kMillisecond);

}  // namespace
