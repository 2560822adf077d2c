// 50 cars driving circles on a flat triangle-mesh floor for 600 steps: the world step with our
// vehicle constraints (cylinder sweeps, engine, gearbox, tyres) against the same chassis on
// Bullet's ray-cast vehicles with the same wheels, in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include <btBulletDynamicsCommon.h>

#include "physics/VehicleConstraint.h"
#include "support/BareBulletWorld.h"

namespace {

constexpr int kCars = 50;
constexpr int kSteps = 600;
constexpr float kStep = 1.0f / 60.0f;
constexpr float kRadius = 0.35f, kWidth = 0.25f, kTravel = 0.3f;
// Wheels 0 and 1 steer, 2 and 3 are driven. The settings, the differential and the ray-cast set-up
// all rely on this order.
const btVector3 kWheels[4] = {{-0.8f, -0.4f, -1.2f}, {0.8f, -0.4f, -1.2f}, {-0.8f, -0.4f, 1.3f}, {0.8f, -0.4f, 1.3f}};
using Clock = std::chrono::steady_clock;

// The floor (a 400 m grid of triangles) and the cars' chassis, 10 m apart.
struct Level : qs::test::BareBulletWorld {
  // The floor shape keeps a pointer to this mesh, and the compound one to the chassis box, so each
  // is declared before its user and outlives it.
  btTriangleMesh mesh;
  std::unique_ptr<btBvhTriangleMeshShape> floorShape;
  std::unique_ptr<btRigidBody> floor;
  btBoxShape chassis{btVector3(0.9f, 0.3f, 2.0f)};
  btCompoundShape lowered;
  std::vector<std::unique_ptr<btRigidBody>> cars;

  Level() {
    world.setGravity(btVector3(0, -9.81f, 0));
    constexpr int n = 40;
    constexpr float cell = 10.0f;
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        // Cells start at -200 and the last at 190, so the floor spans -200 to 200 m on both axes,
        // with 3,200 triangles.
        const float x = (i - n / 2) * cell, z = (j - n / 2) * cell;
        const btVector3 a(x, 0, z), b(x + cell, 0, z), c(x + cell, 0, z + cell), d(x, 0, z + cell);
        // Both triangles are wound so that their normals point up.
        mesh.addTriangle(a, d, c);
        mesh.addTriangle(a, c, b);
      }
    }
    // The constructor builds the shape's tree from the mesh, so all triangles must be in by now.
    floorShape = std::make_unique<btBvhTriangleMeshShape>(&mesh, true);
    floor = std::make_unique<btRigidBody>(0.0f, nullptr, floorShape.get());
    world.addRigidBody(floor.get());
    // The chassis' centre of mass sits 0.2 m under its middle, as the vehicles' bodies do.
    lowered.addChildShape(btTransform(btQuaternion::getIdentity(), btVector3(0, 0.2f, 0)), &chassis);
    for (int k = 0; k < kCars; ++k) {
      const float mass = 1200.0f;
      btVector3 inertia;
      lowered.calculateLocalInertia(mass, inertia);
      btRigidBody::btRigidBodyConstructionInfo info(mass, nullptr, &lowered, inertia);
      info.m_startWorldTransform.setIdentity();
      // Ten cars to a row, 12 m between centres: k = 37 is column 7, row 3, at (24, 0.8, 6).
      info.m_startWorldTransform.setOrigin(btVector3((k % 10) * 12.0f - 60.0f, 0.8f, (k / 10) * 12.0f - 30.0f));
      cars.push_back(std::make_unique<btRigidBody>(info));
      // A sleeping car would drop out of the simulation work and make the steps look cheaper.
      cars.back()->setActivationState(DISABLE_DEACTIVATION);
      world.addRigidBody(cars.back().get());
    }
  }
  // The world belongs to the base class and outlives these members, so the bodies must be taken
  // out before they are freed.
  ~Level() {
    for (auto& c : cars) world.removeRigidBody(c.get());
    world.removeRigidBody(floor.get());
  }
};

// Angles are in radians; 0.5235988 is 30 degrees.
qs::VehicleSettings CarSettings() {
  qs::VehicleSettings s;
  s.maxPitchRollAngle = 0.5235988f;
  for (int i = 0; i < 4; ++i) {
    qs::VehicleWheelSettings w;
    // Raises the wheel by 0.2 m for the lowered centre of mass and by half the travel: -0.4 + 0.2
    // + 0.15 = -0.05. With the suspension at half length the wheel centre is then back at -0.2,
    // the height kWheels asks for.
    w.position = kWheels[i] + btVector3(0, 0.2f + 0.5f * kTravel, 0);
    w.suspensionMinLength = 0.0f;
    w.suspensionMaxLength = kTravel;
    w.radius = kRadius;
    w.width = kWidth;
    w.maxSteerAngle = i < 2 ? 0.5235988f : 0.0f;
    // The hand brake acts on the rear pair only.
    w.maxHandBrakeTorque = i < 2 ? 0.0f : 4000.0f;
    s.wheels.push_back(w);
  }
  qs::VehicleDifferential d;
  d.leftWheel = 2;
  d.rightWheel = 3;
  s.differentials.push_back(d);
  // Each bar links the two wheels of one axle.
  s.antiRollBars = {{0, 1, 1000.0f}, {2, 3, 1000.0f}};
  return s;
}

double RunOurs() {
  Level level;
  // One tester serves all the cars.
  auto tester = std::make_shared<qs::VehicleCollisionTester>(btBroadphaseProxy::DefaultFilter,
                                                             btBroadphaseProxy::AllFilter, 0.1f);
  std::vector<std::unique_ptr<qs::VehicleConstraint>> vehicles;
  for (auto& car : level.cars) {
    vehicles.push_back(std::make_unique<qs::VehicleConstraint>(*car, CarSettings()));
    vehicles.back()->SetCollisionTester(tester);
    vehicles.back()->SetDriverInput(0.5f, 0.5f, 0.0f, 0.0f);
    // As an action the vehicle is updated inside stepSimulation, so its cost falls within the
    // timed loop.
    level.world.addAction(vehicles.back().get());
  }
  const auto start = Clock::now();
  for (int s = 0; s < kSteps; ++s) level.world.stepSimulation(kStep, 0, kStep);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The world holds plain pointers to its actions, so they are removed before the vehicles are
  // freed.
  for (auto& v : vehicles) level.world.removeAction(v.get());
  return seconds;
}

double RunDirect() {
  Level level;
  btDefaultVehicleRaycaster caster(&level.world);
  btRaycastVehicle::btVehicleTuning tuning;
  tuning.m_suspensionStiffness = 20.0f;
  tuning.m_suspensionDamping = 2.3f;
  tuning.m_suspensionCompression = 4.4f;
  tuning.m_frictionSlip = 1.2f;
  std::vector<std::unique_ptr<btRaycastVehicle>> vehicles;
  for (auto& car : level.cars) {
    auto v = std::make_unique<btRaycastVehicle>(tuning, car.get(), &caster);
    // Axis indices for right, up and forward: x, y and z.
    v->setCoordinateSystem(0, 1, 2);
    for (int i = 0; i < 4; ++i) {
      // The same attachment point as in CarSettings, with the ray pointing down and a rest length
      // of half the travel. The last argument marks the front wheels.
      v->addWheel(kWheels[i] + btVector3(0, 0.2f + 0.5f * kTravel, 0), btVector3(0, -1, 0), btVector3(-1, 0, 0),
                  0.5f * kTravel, kRadius, tuning, i < 2);
    }
    // Steering and engine force keep their values until set again, so one call before the loop
    // lasts the whole run.
    v->setSteeringValue(-0.25f, 0);
    v->setSteeringValue(-0.25f, 1);
    v->applyEngineForce(1500.0f, 2);
    v->applyEngineForce(1500.0f, 3);
    level.world.addAction(v.get());
    vehicles.push_back(std::move(v));
  }
  const auto start = Clock::now();
  for (int s = 0; s < kSteps; ++s) level.world.stepSimulation(kStep, 0, kStep);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& v : vehicles) level.world.removeAction(v.get());
  return seconds;
}

// Both in turn within each iteration, so a busy machine slows both alike.
void BM_VehiclesPaired(benchmark::State& state) {
  double ours = 0.0, direct = 0.0;
  for (auto _ : state) {
    // Each function returns only the seconds of its stepping loop; building the level is left out
    // of the counters.
    direct += RunDirect();
    ours += RunOurs();
  }
  const double steps = static_cast<double>(kSteps) * state.iterations();
  state.counters["raycast_ms_per_step"] = direct / steps * 1e3;
  state.counters["ours_ms_per_step"] = ours / steps * 1e3;
  // Above 1 our vehicles cost more: 3 s against 2 s gives 1.5.
  state.counters["ratio"] = ours / direct;
}

BENCHMARK(BM_VehiclesPaired)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
