// 1,000 boxes falling onto a floor for 600 steps: time per step through qs::PhysicsWorld against
// the same scene built directly on Bullet, to keep the layer's own cost in sight.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include <btBulletDynamicsCommon.h>
#include <BulletSoftBody/btSoftBodyRigidBodyCollisionConfiguration.h>
#include <BulletSoftBody/btSoftRigidDynamicsWorld.h>

#include "physics/ColliderGeometry.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"

namespace {

constexpr int kBoxes = 1000;
constexpr int kSteps = 600;
constexpr float kStep = 1.0f / 60.0f;
using Clock = std::chrono::steady_clock;

// One layer of 40 x 25 boxes 1.5 m apart, dropped from 1 to 3 m, so each lands on the floor alone
// and both worlds see the same motion.
glm::vec3 BoxPosition(int i) {
  return glm::vec3(-30.0f + 1.5f * (i % 40), 1.0f + 0.3f * (i % 7), -18.0f + 1.5f * (i / 40));
}

qs::ColliderGeometry BoxGeometry(glm::vec3 lo, glm::vec3 hi) {
  qs::ColliderGeometry g;
  for (int i = 0; i < 8; ++i) g.points.push_back(glm::vec3((i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y, (i & 4) ? hi.z : lo.z));
  g.indices = {0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6, 0, 1, 5, 0, 5, 4, 2, 6, 7, 2, 7, 3, 0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5};
  return g;
}

// Seconds spent in the 600 steps of our world.
double RunOurs() {
  auto scene = std::make_unique<qs::Scene>();
  auto world = std::make_unique<qs::PhysicsWorld>();
  auto add = [&](glm::vec3 p, qs::BodyKind kind, const qs::ColliderGeometry& g) {
    qs::Transform t;
    t.position = p;
    const qs::Entity e = scene->CreateEntity("Box", t);
    qs::PhysicsBody body;
    body.kind = static_cast<uint32_t>(kind);
    body.shape = static_cast<uint32_t>(qs::ColliderShape::Box);
    scene->registry.Emplace<qs::PhysicsBody>(e, body);
    scene->registry.Emplace<qs::ColliderGeometry>(e, g);
  };
  add(glm::vec3(0.0f), qs::BodyKind::Static, BoxGeometry(glm::vec3(-50, -1, -50), glm::vec3(50, 0, 50)));
  const qs::ColliderGeometry box = BoxGeometry(glm::vec3(-0.5f), glm::vec3(0.5f));
  for (int i = 0; i < kBoxes; ++i) add(BoxPosition(i), qs::BodyKind::Dynamic, box);
  world->Build(*scene);
  qs::PhysicsWorld::CharacterInput input;
  const auto start = Clock::now();
  for (int s = 0; s < kSteps; ++s) world->Step(kStep, *scene, input);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

btScalar GeometricMeanFriction(const btCollisionObject* a, const btCollisionObject* b) {
  return std::sqrt(a->getFriction() * b->getFriction());
}
btScalar LargerRestitution(const btCollisionObject* a, const btCollisionObject* b) {
  return std::max(a->getRestitution(), b->getRestitution());
}

// Seconds spent in the 600 steps of the same floor, boxes and settings on Bullet alone.
double RunDirect() {
  gCalculateCombinedFrictionCallback = &GeometricMeanFriction;
  gCalculateCombinedRestitutionCallback = &LargerRestitution;
  gDeactivationTime = 0.5f;
  btSoftBodyRigidBodyCollisionConfiguration config;
  btCollisionDispatcher dispatcher(&config);
  btDbvtBroadphase broadphase;
  btSequentialImpulseConstraintSolver solver;
  btSoftRigidDynamicsWorld world(&dispatcher, &broadphase, &solver, &config, nullptr);
  world.setGravity(btVector3(0, -9.81f, 0));
  world.getDispatchInfo().m_enableSatConvex = true;
  world.getSolverInfo().m_restitutionVelocityThreshold = 1.0f;
  btBoxShape floorShape(btVector3(50, 0.5f, 50));
  floorShape.setMargin(0.05f);
  floorShape.initializePolyhedralFeatures();
  btBoxShape boxShape(btVector3(0.5f, 0.5f, 0.5f));
  boxShape.setMargin(0.05f);
  boxShape.initializePolyhedralFeatures();
  std::vector<std::unique_ptr<btRigidBody>> bodies;
  btVector3 inertia;
  boxShape.calculateLocalInertia(1.0f, inertia);
  // Our build adds the level's bodies newest first; so does this.
  for (int i = kBoxes; i-- > 0;) {
    btRigidBody::btRigidBodyConstructionInfo info(1.0f, nullptr, &boxShape, inertia);
    const glm::vec3 p = BoxPosition(i);
    info.m_startWorldTransform.setOrigin(btVector3(p.x, p.y, p.z));
    info.m_friction = 0.6f;
    info.m_restitution = 0.1f;
    info.m_linearDamping = info.m_angularDamping = 0.0488f;
    bodies.push_back(std::make_unique<btRigidBody>(info));
    bodies.back()->setCcdMotionThreshold(0.5f);
    bodies.back()->setCcdSweptSphereRadius(0.25f);
    // The same sleep rule: no point of the box faster than 3 cm/s for half a second.
    bodies.back()->setSleepingThresholds(0.03f, 0.03f / std::sqrt(0.75f));
    world.addRigidBody(bodies.back().get(), 2, 3);
  }
  btRigidBody::btRigidBodyConstructionInfo floorInfo(0.0f, nullptr, &floorShape);
  floorInfo.m_startWorldTransform.setOrigin(btVector3(0, -0.5f, 0));
  floorInfo.m_friction = 0.6f;
  floorInfo.m_restitution = 0.1f;
  bodies.push_back(std::make_unique<btRigidBody>(floorInfo));
  world.addRigidBody(bodies.back().get(), 1, 2);
  broadphase.optimize();
  const auto start = Clock::now();
  for (int s = 0; s < kSteps; ++s) world.stepSimulation(kStep, 0, kStep);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& b : bodies) world.removeRigidBody(b.get());
  return seconds;
}

void PerStep(benchmark::State& state, double seconds) {
  state.counters["us_per_step"] = seconds / (static_cast<double>(kSteps) * state.iterations()) * 1e6;
}

void BM_BulletDirect(benchmark::State& state) {
  double total = 0.0;
  for (auto _ : state) {
    const double s = RunDirect();
    total += s;
    state.SetIterationTime(s);
  }
  PerStep(state, total);
}

void BM_OurWorld(benchmark::State& state) {
  double total = 0.0;
  for (auto _ : state) {
    const double s = RunOurs();
    total += s;
    state.SetIterationTime(s);
  }
  PerStep(state, total);
}

// Both worlds in turn within each iteration, so a busy machine slows both alike; reports each
// one's time per step and our overhead in percent, over all iterations and over each one's
// fastest (what a machine shared with other work disturbs least).
void BM_PairedOverhead(benchmark::State& state) {
  double ours = 0.0, direct = 0.0, oursBest = 1e30, directBest = 1e30;
  for (auto _ : state) {
    const double d = RunDirect();
    const double o = RunOurs();
    direct += d;
    ours += o;
    directBest = std::min(directBest, d);
    oursBest = std::min(oursBest, o);
  }
  const double steps = static_cast<double>(kSteps) * state.iterations();
  state.counters["direct_us_per_step"] = direct / steps * 1e6;
  state.counters["ours_us_per_step"] = ours / steps * 1e6;
  state.counters["overhead_pct"] = (ours / direct - 1.0) * 100.0;
  state.counters["fastest_overhead_pct"] = (oursBest / directBest - 1.0) * 100.0;
}

BENCHMARK(BM_BulletDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OurWorld)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PairedOverhead)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
