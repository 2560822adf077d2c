// 100 characters walking circles over a floor with steps and crates for 600 steps: time per step
// of our virtual characters (sweeps, ground probe, floor sticking, stair walking, pushes, inner
// bodies) against Bullet's own btKinematicCharacterController walking the same paths in the same
// world. Both time the characters and the world's step together. To show both walked the same
// course, every second of the walk each side's feet are sampled: the report gives their mean
// height in millimetres (the floor is at 0, the steps at 200; the two sides rest their capsules
// a few centimetres apart, ours a padding above, Bullet's sunk into its margin), how far apart
// the two walks were along the ground, and how many samples found the two on different levels.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include <btBulletDynamicsCommon.h>
#include <BulletCollision/CollisionDispatch/btGhostObject.h>
#include <BulletDynamics/Character/btKinematicCharacterController.h>

#include "physics/CharacterVirtual.h"
#include "physics/PhysicsLayers.h"

namespace {

constexpr int kCharacters = 100;
constexpr int kSteps = 600;
constexpr float kStep = 1.0f / 60.0f;
constexpr float kSpeed = 3.0f;  // m/s along a circle of 2.5 m
constexpr float kRadius = 2.5f;
using Clock = std::chrono::steady_clock;

// The floor, a 0.2 m step across every other row of circles, and a crate beside every fourth circle.
struct Level {
  btDefaultCollisionConfiguration config;
  btCollisionDispatcher dispatcher{&config};
  btDbvtBroadphase broadphase;
  btGhostPairCallback ghostPairs;
  btSequentialImpulseConstraintSolver solver;
  btDiscreteDynamicsWorld world{&dispatcher, &broadphase, &solver, &config};
  btBoxShape floorShape{btVector3(60, 0.5f, 60)};
  btBoxShape stepShape{btVector3(60, 0.1f, 1.5f)};
  btBoxShape crateShape{btVector3(0.4f, 0.4f, 0.4f)};
  std::vector<std::unique_ptr<btRigidBody>> bodies;

  Level() {
    broadphase.getOverlappingPairCache()->setInternalGhostPairCallback(&ghostPairs);
    world.setGravity(btVector3(0, -9.81f, 0));
    AddStatic(&floorShape, btVector3(0, -0.5f, 0));
    for (int row = 0; row < 10; row += 2) AddStatic(&stepShape, btVector3(0, 0.1f, Centre(row * 10).z() + kRadius));
    btVector3 inertia;
    crateShape.calculateLocalInertia(5.0f, inertia);
    for (int i = 0; i < kCharacters; i += 4) {
      btRigidBody::btRigidBodyConstructionInfo info(5.0f, nullptr, &crateShape, inertia);
      // Just outside the circle (5 cm from a passing capsule), so both kinds of character walk the
      // same course: Bullet's controller cannot push a crate out of its way.
      info.m_startWorldTransform.setOrigin(Centre(i) + btVector3(kRadius + 0.75f, 0.4f, 0.0f));
      info.m_friction = 0.6f;
      bodies.push_back(std::make_unique<btRigidBody>(info));
      world.addRigidBody(bodies.back().get(), qs::CollisionGroupOf(qs::kLayerMoving), qs::CollisionMaskOf(qs::kLayerMoving));
    }
    broadphase.optimize();
  }
  ~Level() {
    for (auto& b : bodies) world.removeRigidBody(b.get());
  }
  void AddStatic(btCollisionShape* shape, btVector3 at) {
    btRigidBody::btRigidBodyConstructionInfo info(0.0f, nullptr, shape);
    info.m_startWorldTransform.setOrigin(at);
    bodies.push_back(std::make_unique<btRigidBody>(info));
    world.addRigidBody(bodies.back().get(), qs::CollisionGroupOf(qs::kLayerStatic), qs::CollisionMaskOf(qs::kLayerStatic));
  }
  // The centre of character i's circle: a 10 x 10 grid 8 m apart.
  static btVector3 Centre(int i) { return btVector3(-36.0f + 8.0f * (i % 10), 0.0f, -36.0f + 8.0f * (i / 10)); }
};

// The velocity along character i's circle at step s.
btVector3 Walk(int i, int s) {
  const float a = kSpeed / kRadius * kStep * static_cast<float>(s) + 0.1f * static_cast<float>(i);
  return btVector3(-std::sin(a), 0.0f, std::cos(a)) * kSpeed;
}
btVector3 Start(int i) { return Level::Centre(i) + btVector3(kRadius * std::cos(0.1f * i), 0.0f, kRadius * std::sin(0.1f * i)); }

constexpr int kSampleEvery = 60;

// Where the characters' feet were, every kSampleEvery steps and at the end: both must be walking
// on the level, not falling or riding on the steps' edges.
struct Run {
  double seconds = 0.0;
  std::vector<btVector3> feet;
  void Sample(const btVector3& f) { feet.push_back(f); }
  double MeanHeightMm() const {
    double sum = 0.0;
    for (const btVector3& f : feet) sum += f.y();
    return sum / static_cast<double>(feet.size()) * 1e3;
  }
};

// How far apart the two walks were along the ground, on average over the samples.
double MeanApartMm(const Run& a, const Run& b) {
  double sum = 0.0;
  for (size_t i = 0; i < a.feet.size(); ++i) {
    const btVector3 d = a.feet[i] - b.feet[i];
    sum += std::sqrt(d.x() * d.x() + d.z() * d.z()) / static_cast<double>(a.feet.size());
  }
  return sum * 1e3;
}

// Samples where one side stood on a step and the other on the floor (half a step apart or more).
int OnOtherLevels(const Run& a, const Run& b) {
  int n = 0;
  for (size_t i = 0; i < a.feet.size(); ++i) n += std::abs(a.feet[i].y() - b.feet[i].y()) > 0.1f ? 1 : 0;
  return n;
}

Run RunOurs() {
  Level level;
  btCapsuleShape capsule(0.3f, 1.2f);
  std::vector<std::unique_ptr<qs::CharacterVirtual>> characters;
  std::vector<std::unique_ptr<btRigidBody>> inner;
  for (int i = 0; i < kCharacters; ++i) {
    const btVector3 p = Start(i) + btVector3(0, 0.02f, 0);
    characters.push_back(std::make_unique<qs::CharacterVirtual>(qs::CharacterVirtual::Settings{}, level.world, &capsule,
                                                                0.9f, glm::vec3(p.x(), p.y(), p.z())));
    btRigidBody::btRigidBodyConstructionInfo info(0.0f, nullptr, &capsule);
    info.m_startWorldTransform.setOrigin(p + btVector3(0, 0.9f, 0));
    inner.push_back(std::make_unique<btRigidBody>(info));
    inner.back()->setCollisionFlags(inner.back()->getCollisionFlags() | btCollisionObject::CF_KINEMATIC_OBJECT);
    inner.back()->setActivationState(DISABLE_DEACTIVATION);
    level.world.addRigidBody(inner.back().get(), qs::CollisionGroupOf(qs::kLayerMoving),
                             qs::CollisionMaskOf(qs::kLayerMoving) & ~qs::CollisionGroupOf(qs::kLayerStatic));
  }
  const qs::CharacterVirtual::ExtendedSettings extended;
  Run run;
  run.feet.reserve(kCharacters * (kSteps / kSampleEvery));
  const glm::vec3 gravity(0.0f, -9.81f, 0.0f);
  const auto start = Clock::now();
  for (int s = 0; s < kSteps; ++s) {
    for (int i = 0; i < kCharacters; ++i) {
      qs::CharacterVirtual& c = *characters[i];
      c.UpdateGroundVelocity();
      const glm::vec3 cur = c.LinearVelocity();
      const bool onGround = c.Ground() == qs::CharacterVirtual::GroundState::OnGround;
      glm::vec3 base = onGround ? c.GroundVelocity() : glm::vec3(0.0f, cur.y, 0.0f);
      base += gravity * kStep;
      const btVector3 w = Walk(i, s);
      c.SetLinearVelocity(glm::vec3(w.x(), w.y(), w.z()) + base);
      qs::CharacterVirtual::Filter filter;
      filter.skipA = inner[i].get();
      c.ExtendedUpdate(kStep, gravity, extended, filter);
      const glm::vec3 p = c.Position();
      const btTransform t(btQuaternion::getIdentity(), btVector3(p.x, p.y + 0.9f, p.z));
      inner[i]->setWorldTransform(t);
      inner[i]->setInterpolationWorldTransform(t);
    }
    level.world.stepSimulation(kStep, 0, kStep);
    if ((s + 1) % kSampleEvery == 0) {
      for (auto& c : characters) run.Sample(btVector3(c->Position().x, c->Position().y, c->Position().z));
    }
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& b : inner) level.world.removeRigidBody(b.get());
  return run;
}

Run RunBullet() {
  Level level;
  // The controller turns its ghost from Z up to the up it is given: a capsule along Z stands.
  btCapsuleShapeZ capsule(0.3f, 1.2f);
  std::vector<std::unique_ptr<btPairCachingGhostObject>> ghosts;
  std::vector<std::unique_ptr<btKinematicCharacterController>> controllers;
  for (int i = 0; i < kCharacters; ++i) {
    ghosts.push_back(std::make_unique<btPairCachingGhostObject>());
    ghosts.back()->setWorldTransform(btTransform(btQuaternion::getIdentity(), Start(i) + btVector3(0, 0.92f, 0)));
    ghosts.back()->setCollisionShape(&capsule);
    ghosts.back()->setCollisionFlags(btCollisionObject::CF_CHARACTER_OBJECT);
    controllers.push_back(std::make_unique<btKinematicCharacterController>(ghosts.back().get(), &capsule, 0.45f,
                                                                           btVector3(0, 1, 0)));
    controllers.back()->setGravity(btVector3(0, -9.81f, 0));
    controllers.back()->setMaxSlope(btRadians(50.0f));
    // On the moving layer like ours, so both meet the same bodies.
    level.world.addCollisionObject(ghosts.back().get(), qs::CollisionGroupOf(qs::kLayerMoving),
                                   qs::CollisionMaskOf(qs::kLayerMoving));
    level.world.addAction(controllers.back().get());
  }
  Run run;
  run.feet.reserve(kCharacters * (kSteps / kSampleEvery));
  const auto start = Clock::now();
  for (int s = 0; s < kSteps; ++s) {
    for (int i = 0; i < kCharacters; ++i) controllers[i]->setWalkDirection(Walk(i, s) * kStep);
    level.world.stepSimulation(kStep, 0, kStep);
    if ((s + 1) % kSampleEvery == 0) {
      for (auto& g : ghosts) run.Sample(g->getWorldTransform().getOrigin() - btVector3(0, 0.9f, 0));
    }
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (int i = 0; i < kCharacters; ++i) {
    level.world.removeAction(controllers[i].get());
    level.world.removeCollisionObject(ghosts[i].get());
  }
  return run;
}

// Both in turn within each iteration, so a busy machine slows both alike.
void BM_CharactersPaired(benchmark::State& state) {
  double ours = 0.0, bullet = 0.0;
  for (auto _ : state) {
    const Run b = RunBullet();
    const Run o = RunOurs();
    bullet += b.seconds;
    ours += o.seconds;
    // Millimetres, not metres: the counters print values below 1 with a milli prefix, which read
    // as metres once made 1.1 mm of Bullet's feet look like 1.1 m.
    state.counters["bullet_kcc_mean_feet_mm"] = b.MeanHeightMm();
    state.counters["ours_mean_feet_mm"] = o.MeanHeightMm();
    state.counters["mean_mm_apart_xz"] = MeanApartMm(o, b);
    state.counters["samples_on_other_levels"] = OnOtherLevels(o, b);
    state.counters["samples"] = static_cast<double>(o.feet.size());
  }
  const double steps = static_cast<double>(kSteps) * state.iterations();
  state.counters["bullet_kcc_ms_per_step"] = bullet / steps * 1e3;
  state.counters["ours_ms_per_step"] = ours / steps * 1e3;
  state.counters["ratio"] = ours / bullet;
}


BENCHMARK(BM_CharactersPaired)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
