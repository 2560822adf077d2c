// The fluid coupling's costs beside the bare work: the field bake of a 2 m container at 0.02 m
// (about 200,000 samples) around a 20,000-triangle floor of rocks, against the bare nearest-point
// pass over the same sample-triangle pairs without the field's bookkeeping; and FluidColliders
// among 500 bodies, against Bullet's own broad-phase box query over the same box.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include <glm/glm.hpp>

#include "physics/FluidCoupling.h"
#include "physics/FluidField.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorld.h"
#include "physics/PhysicsWorldImpl.h"
#include "physics/ColliderGeometry.h"
#include "render/RenderComponents.h"
#include "scene/Scene.h"

namespace {

// A bumpy floor of 100 x 100 quads (20,000 triangles) over 2.4 m, rocks up to 0.15 m high.
std::vector<glm::vec3> RockFloor() {
  std::vector<glm::vec3> tris;
  const int n = 100;
  const float size = 2.4f, step = size / n;
  // Heights run from -1.05 to -0.75, so the surface crosses the container's bottom at -1 and
  // reaches a little way up inside it.
  auto h = [](float x, float z) { return -0.9f + 0.15f * std::sin(7.0f * x) * std::cos(5.0f * z); };
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const float x0 = -1.2f + i * step, z0 = -1.2f + j * step, x1 = x0 + step, z1 = z0 + step;
      const glm::vec3 a(x0, h(x0, z0), z0), b(x1, h(x1, z0), z0), c(x1, h(x1, z1), z1), d(x0, h(x0, z1), z1);
      // Both triangles are wound so that their normals point towards +y, and they share the edge
      // a-c.
      tris.insert(tris.end(), {a, d, c, a, c, b});
    }
  }
  return tris;
}

// Members initialise in the order declared: cell has to stand before low, high and band, which are
// computed from it.
struct BakeInputs {
  std::vector<glm::vec3> tris = RockFloor();
  float cell = qs::FluidFieldCell(glm::vec3(2.0f), 0.02f);
  glm::vec3 low = glm::vec3(-1.0f) - 2.0f * cell, high = glm::vec3(1.0f) + 2.0f * cell;
  // The band stays at 0.3 until a cell exceeds 0.075, after which four cells are wider.
  float band = std::max(0.3f, 4.0f * cell);
};

void BM_BakeFluidField(benchmark::State& state) {
  const BakeInputs in;
  for (auto _ : state) {
    qs::FluidField f = qs::BakeFluidField(in.tris, in.low, in.high, in.cell, in.band);
    benchmark::DoNotOptimize(f.distances.data());
  }
  state.counters["triangles"] = double(in.tris.size() / 3);
}
BENCHMARK(BM_BakeFluidField)->Unit(benchmark::kMillisecond);

// The bare nearest-point work over the same samples of each triangle's range.
void BM_BareNearestPoints(benchmark::State& state) {
  const BakeInputs in;
  // An axis of n cells has n + 1 samples, so an extent of 1.0 at cell 0.25 gives 5.
  const glm::ivec3 count = glm::max(glm::ivec3(2), glm::ivec3(glm::ceil((in.high - in.low) / in.cell)) + 1);
  for (auto _ : state) {
    float sum = 0.0f;
    for (size_t t = 0; t + 2 < in.tris.size(); t += 3) {
      const glm::vec3 p = in.tris[t], q = in.tris[t + 1], r = in.tris[t + 2];
      // Growing the triangle's box by the band takes in every sample within that distance, along
      // with some corner samples farther off.
      const glm::vec3 lo = glm::min(glm::min(p, q), r) - in.band, hi = glm::max(glm::max(p, q), r) + in.band;
      // The range rounds outward and is clamped to the grid. A triangle far enough off one side
      // leaves from above to, and the loops do nothing.
      const glm::ivec3 from = glm::max(glm::ivec3(0), glm::ivec3(glm::floor((lo - in.low) / in.cell)));
      const glm::ivec3 to = glm::min(count - 1, glm::ivec3(glm::ceil((hi - in.low) / in.cell)));
      for (int z = from.z; z <= to.z; ++z)
        for (int y = from.y; y <= to.y; ++y)
          for (int x = from.x; x <= to.x; ++x) {
            const glm::vec3 s = in.low + in.cell * glm::vec3(x, y, z);
            // Summing the distances gives the compiler a result it can't drop, without storing
            // anything per sample.
            sum += glm::length(s - qs::ClosestPointOnTriangle(s, p, q, r));
          }
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_BareNearestPoints)->Unit(benchmark::kMillisecond);

// The fixed seed gives both benchmarks the same 500 bodies, though each builds its own. The world
// is declared after the scene, so it is destroyed first.
struct ManyBodies {
  qs::Scene scene;
  qs::PhysicsWorld world;
  ManyBodies() {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-6.0f, 6.0f);
    for (int i = 0; i < 500; ++i) {
      qs::Transform t;
      // Centres spread over -6 to 6 in x and z and 0 to 6 in y, so the queried box should hold
      // about a quarter of them.
      t.position = glm::vec3(u(rng), 3.0f + u(rng) * 0.5f, u(rng));
      const qs::Entity e = scene.CreateEntity("Body", t);
      qs::PhysicsBody body;
      body.kind = static_cast<uint32_t>(qs::BodyKind::Dynamic);
      body.shape = static_cast<uint32_t>(i % 3 == 0 ? qs::ColliderShape::Sphere : qs::ColliderShape::Box);
      scene.registry.Emplace<qs::PhysicsBody>(e, body);
      qs::ColliderGeometry g;
      // The three low bits of k pick the sign on x, y and z: k = 5 gives (0.2, -0.2, 0.2).
      for (int k = 0; k < 8; ++k) g.points.push_back(glm::vec3(k & 1 ? 0.2f : -0.2f, k & 2 ? 0.2f : -0.2f, k & 4 ? 0.2f : -0.2f));
      scene.registry.Emplace<qs::ColliderGeometry>(e, g);
    }
    scene.UpdateWorldTransforms();
    world.Build(scene);
  }
};

void BM_FluidColliders(benchmark::State& state) {
  ManyBodies bodies;
  std::vector<qs::FluidCollider> out;
  for (auto _ : state) {
    // Clearing keeps the capacity, so later iterations don't pay for growing the vector again.
    out.clear();
    bodies.world.FluidColliders(glm::vec3(-3, 0, -3), glm::vec3(3, 6, 3), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["colliders"] = double(out.size());
}
BENCHMARK(BM_FluidColliders)->Unit(benchmark::kMicrosecond);

// Gathers each proxy's collision object, which Bullet keeps in m_clientObject, and returns true so
// that no hit asks to stop.
struct Collect : btBroadphaseAabbCallback {
  std::vector<const btCollisionObject*> found;
  bool process(const btBroadphaseProxy* proxy) override {
    found.push_back(static_cast<const btCollisionObject*>(proxy->m_clientObject));
    return true;
  }
};

void BM_BareBroadphaseBox(benchmark::State& state) {
  ManyBodies bodies;
  Collect collect;
  for (auto _ : state) {
    collect.found.clear();
    // This box must stay equal to the one in BM_FluidColliders for the two times to be comparable.
    bodies.world.System()->getBroadphase()->aabbTest(btVector3(-3, 0, -3), btVector3(3, 6, 3), collect);
    benchmark::DoNotOptimize(collect.found.data());
  }
}
BENCHMARK(BM_BareBroadphaseBox)->Unit(benchmark::kMicrosecond);

}  // namespace
