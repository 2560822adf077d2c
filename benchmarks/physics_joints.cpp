// A 200-link chain (cone links, a pin and reach joints) and 100 motor hinges for 600 steps: time
// per step with the joints kept by qs::Joints (made from components, the chain held at its length
// and measured after every step, pending joints looked for every frame) against the same Bullet
// constraints added to the same world by hand, to keep the joints' bookkeeping in sight.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include <btBulletDynamicsCommon.h>

#include "physics/JointConstraints.h"
#include "physics/Joints.h"
#include "physics/PhysicsComponents.h"
#include "scene/Scene.h"

namespace {

constexpr int kLinks = 200;
constexpr int kMotors = 100;
constexpr int kSteps = 600;
constexpr float kStep = 1.0f / 60.0f;
constexpr float kLink = 0.25f;
using Clock = std::chrono::steady_clock;

// The bodies both runs share: the chain's capsules along X, 50 m up, and the motors' wheels.
struct Bodies {
  btDefaultCollisionConfiguration config;
  btCollisionDispatcher dispatcher{&config};
  btDbvtBroadphase broadphase;
  btSequentialImpulseConstraintSolver solver;
  btDiscreteDynamicsWorld world{&dispatcher, &broadphase, &solver, &config};
  btCapsuleShape capsule{0.03f, kLink};
  btBoxShape wheel{btVector3(0.5f, 0.1f, 0.5f)};
  std::vector<std::unique_ptr<btRigidBody>> bodies;

  Bodies() {
    world.setGravity(btVector3(0, -9.81f, 0));
    btQuaternion alongX(btVector3(0, 0, 1), -SIMD_HALF_PI);  // capsules stand along Y
    for (int k = 0; k < kLinks; ++k) Add(&capsule, 0.1f, btTransform(alongX, btVector3((k + 0.5f) * kLink, 50, 0)));
    for (int m = 0; m < kMotors; ++m) Add(&wheel, 5.0f, btTransform::getIdentity() * btTransform(btQuaternion::getIdentity(), btVector3(-10.0f - 2.0f * (m % 10), 10, 2.0f * (m / 10))));
  }
  ~Bodies() {
    for (auto& b : bodies) world.removeRigidBody(b.get());
  }
  void Add(btCollisionShape* shape, float mass, const btTransform& at) {
    btVector3 inertia;
    shape->calculateLocalInertia(mass, inertia);
    btRigidBody::btRigidBodyConstructionInfo info(mass, nullptr, shape, inertia);
    info.m_startWorldTransform = at;
    bodies.push_back(std::make_unique<btRigidBody>(info));
    bodies.back()->setActivationState(DISABLE_DEACTIVATION);
    world.addRigidBody(bodies.back().get());
  }
};

// The joint records of the scene: link joints, the start pin, reach joints, then the motors.
std::vector<qs::Joint> JointRecords() {
  std::vector<qs::Joint> out;
  auto base = [](qs::JointType type, glm::vec3 at) {
    qs::Joint j;
    j.type = static_cast<uint32_t>(type);
    j.frame_from_entity = false;
    j.position = at;
    return j;
  };
  for (int k = 0; k + 1 < kLinks; ++k) {
    qs::Joint j = base(qs::JointType::Cone, glm::vec3((k + 1) * kLink, 50, 0));
    j.swing = 60.0f;
    j.twist = 170.0f;
    j.solver_steps = 12;
    j.chain_index = k;
    out.push_back(j);
  }
  qs::Joint pin = base(qs::JointType::Point, glm::vec3(0, 50, 0));
  pin.solver_steps = 12;
  pin.chain_index = -1;
  out.push_back(pin);
  for (int k = 0; k < kLinks; ++k) {
    qs::Joint reach = base(qs::JointType::Distance, glm::vec3(0, 50, 0));
    reach.linear_high = (k + 0.5f) * kLink * 1.02f;
    reach.reach = true;
    reach.collide = true;
    reach.chain_index = k;
    out.push_back(reach);
  }
  for (int m = 0; m < kMotors; ++m) {
    qs::Joint motor = base(qs::JointType::Motor, glm::vec3(-10.0f - 2.0f * (m % 10), 10, 2.0f * (m / 10)));
    motor.axis = glm::vec3(0, 1, 0);
    motor.normal = glm::vec3(1, 0, 0);
    motor.motor_target = 90.0f;
    motor.motor_max = 100.0f;
    out.push_back(motor);
  }
  return out;
}

// Body indices of joint i's two ends; -1 for the world.
std::pair<int, int> Ends(int i) {
  if (i < kLinks - 1) return {i, i + 1};
  if (i == kLinks - 1) return {0, -1};
  if (i < 2 * kLinks) return {i - kLinks, -1};
  return {kLinks + (i - 2 * kLinks), -1};
}

double RunOurs() {
  Bodies b;
  qs::Scene scene;
  std::vector<qs::Entity> bodyEntities;
  for (size_t i = 0; i < b.bodies.size(); ++i) bodyEntities.push_back(scene.CreateEntity("Body"));
  const qs::Entity rope = scene.CreateEntity("Chain");
  const std::vector<qs::Joint> records = JointRecords();
  for (size_t i = 0; i < records.size(); ++i) {
    qs::Joint j = records[i];
    if (i < static_cast<size_t>(2 * kLinks)) j.chain = rope;  // links, pin and reach joints, as a rope's
    const auto [a, other] = Ends(static_cast<int>(i));
    j.entity_a = bodyEntities[a];
    if (other >= 0) j.entity_b = bodyEntities[other];
    scene.registry.Emplace<qs::Joint>(scene.CreateEntity("Joint"), j);
  }
  // Entity indices are the body indices: the first entities made.
  qs::Joints joints(
      b.world, [](qs::Entity e) { return static_cast<qs::BodyId>(static_cast<uint32_t>(e) & qs::kEntityIndexMask); },
      [&b](qs::BodyId id) { return id < b.bodies.size() ? b.bodies[id].get() : nullptr; });
  joints.Collect(scene);
  joints.MakePending(scene);
  const auto start = Clock::now();
  for (int s = 0; s < kSteps; ++s) {
    b.world.stepSimulation(kStep, 0, kStep);
    joints.HoldChains();
    joints.CheckBreaks(scene);
    joints.MakePending(scene);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  joints.Clear();
  return seconds;
}

double RunDirect() {
  Bodies b;
  const std::vector<qs::Joint> records = JointRecords();
  std::vector<std::unique_ptr<btTypedConstraint>> made;
  for (size_t i = 0; i < records.size(); ++i) {
    const auto [a, other] = Ends(static_cast<int>(i));
    btRigidBody& ra = *b.bodies[a];
    btRigidBody& rb = other >= 0 ? *b.bodies[other] : btTypedConstraint::getFixedBody();
    made.push_back(qs::MakeJointConstraint(records[i], qs::OrthonormalFrame(records[i]), ra, rb, other < 0));
    if (records[i].solver_steps > 0) made.back()->setOverrideNumSolverIterations(records[i].solver_steps);
    qs::ApplyJointState(records[i], *made.back());
    b.world.addConstraint(made.back().get(), other >= 0 && !records[i].collide);
  }
  const auto start = Clock::now();
  for (int s = 0; s < kSteps; ++s) b.world.stepSimulation(kStep, 0, kStep);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& c : made) b.world.removeConstraint(c.get());
  return seconds;
}

// Both in turn within each iteration, so a busy machine slows both alike; each one's time per
// step and our overhead in percent.
void BM_JointsPairedOverhead(benchmark::State& state) {
  double ours = 0.0, direct = 0.0;
  for (auto _ : state) {
    direct += RunDirect();
    ours += RunOurs();
  }
  const double steps = static_cast<double>(kSteps) * state.iterations();
  state.counters["direct_us_per_step"] = direct / steps * 1e6;
  state.counters["ours_us_per_step"] = ours / steps * 1e6;
  state.counters["overhead_pct"] = (ours / direct - 1.0) * 100.0;
}

BENCHMARK(BM_JointsPairedOverhead)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
