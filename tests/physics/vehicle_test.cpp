// Vehicles made from a chassis and its wheel children, and driven through their control inputs:
// wheel order and roles, per-kind settings and warnings, the car's engine and gearbox, tracks,
// motorbike steering, horses and flyers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "anim/AnimComponents.h"
#include "render/Mesh.h"
#include "support/LogCapture.h"
#include "vehicle_fixture.h"

namespace qs::test {
namespace {

// Checks vehicles by building a small level, stepping it and reading back what the world made of
// it. Wheels, rotations, body kinds and settings have to be in place before Build, which turns
// them into driving records; control inputs are written to the Vehicle component afterwards and
// take effect as frames are stepped, 60 to the second. Results come from GetVehicleInfo, from the
// record and its constraint, or from the physics body itself. A level belongs to a single test or
// loop pass, so no state carries over between cases. kDeg is the number of radians in one degree.
constexpr float kDeg = 0.017453292f;

// The kinds used below are 0 for a car, 1 for a motorbike, 2 for a tracked vehicle, 3 for a horse,
// 4 for a plane and 5 for a rocket. The other fields keep their defaults.
Vehicle Kind(uint32_t kind) {
  Vehicle v;
  v.kind = kind;
  return v;
}

std::string NameOf(VehicleLevel& level, Entity e) { return level.scene.registry.Get<NameComponent>(e).name; }

TEST(VehicleCreateTest, WheelsComeFrontAxleFirstLeftFirstWithTheirRoles) {
  VehicleLevel level;
  level.AddWideFloor();
  // AddCar creates its wheels in the order RL, FR, RR, FL, so the expected order can only come
  // from sorting by position, not from creation order.
  const Entity car = level.AddCar("Car", {0.0f, 1.0f, 0.0f});
  level.world.Build(level.scene);
  PhysicsWorld::VehicleRecord* r = level.Record(car);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->wheelEntities.size(), 4u);
  const char* order[] = {"FL", "FR", "RL", "RR"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(NameOf(level, r->wheelEntities[i]), order[i]);
  const VehicleSettings& s = r->constraint->Settings();
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(order[i]);
    // After sorting, indices 0 and 1 are the front axle at z = -1.2. Only that axle steers, and
    // only the rear one takes the handbrake.
    const bool front = i < 2;
    EXPECT_NEAR(s.wheels[i].maxSteerAngle, front ? 30.0f * kDeg : 0.0f, 1e-5f);
    EXPECT_FLOAT_EQ(s.wheels[i].maxHandBrakeTorque, front ? 0.0f : 4000.0f);
  }
  ASSERT_EQ(s.differentials.size(), 1u) << "two-wheel drive";
  // Differentials name wheels by their sorted index, so 2 and 3 are RL and RR: the car is
  // rear-wheel drive. A change to the wheel order would move the drive to other wheels.
  EXPECT_EQ(s.differentials[0].leftWheel, 2);
  EXPECT_EQ(s.differentials[0].rightWheel, 3);
  EXPECT_EQ(s.antiRollBars.size(), 2u);
  EXPECT_NEAR(s.maxPitchRollAngle, 30.0f * kDeg, 1e-5f);
}

TEST(VehicleCreateTest, WheelsWithinAFifthOfAMetreShareAnAxle) {
  struct Case {
    float secondZ;
    const char* order[3];
  } cases[] = {
      // 0.15 m apart: one axle, ordered left to right.
      {-1.35f, {"A", "B", "Back"}},
      // 0.25 m apart: two axles, front to back.
      {-1.45f, {"B", "A", "Back"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secondZ);
    VehicleLevel level;
    level.AddWideFloor();
    const Entity car = level.AddChassis("Car", {0.0f, 1.0f, 0.0f}, Vehicle{});
    // The rear wheel is created first, so creation order can't give the expected result in either
    // case.
    level.AddWheel(car, "Back", {0.0f, -0.4f, 1.3f});
    level.AddWheel(car, "A", {-0.8f, -0.4f, -1.2f});
    // B is further forward than A in both cases. At -1.35 the two share an axle and A leads
    // because it is on the left; at -1.45 they are separate axles and B leads because it is in
    // front.
    level.AddWheel(car, "B", {0.8f, -0.4f, c.secondZ});
    level.world.Build(level.scene);
    PhysicsWorld::VehicleRecord* r = level.Record(car);
    ASSERT_NE(r, nullptr);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(NameOf(level, r->wheelEntities[i]), c.order[i]);
  }
}

// Out-of-range steer angles are held to 0 to 80 degrees. Gearing divides a car's forward ratios,
// so 2.66 at gearing 2 becomes 1.33, while a motorbike keeps its 2.27.
TEST(VehicleCreateTest, SettingsFollowTheComponent) {
  struct Case {
    const char* what;
    uint32_t kind;
    float steerAngle;
    float gearing;
    float frontSteer;  // degrees
    float firstRatio;
  } cases[] = {
      {"steer 120 is 80", 0, 120.0f, 1.0f, 80.0f, 2.66f},
      {"steer -10 is 0", 0, -10.0f, 1.0f, 0.0f, 2.66f},
      {"gearing 2 halves a car's ratios", 0, 30.0f, 2.0f, 30.0f, 1.33f},
      {"gearing leaves a motorbike's alone", 1, 30.0f, 2.0f, 30.0f, 2.27f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VehicleLevel level;
    Vehicle v = Kind(c.kind);
    v.steer_angle = c.steerAngle;
    v.gearing = c.gearing;
    const Entity e = level.AddChassis("V", {0.0f, 1.0f, 0.0f}, v);
    level.AddWheel(e, "F", {0.0f, -0.4f, -1.2f});
    // The second front wheel makes three in all. The motorbike case rides on just two of them, but
    // wheel 0 is a front wheel either way, so the steering check holds for both kinds.
    level.AddWheel(e, "F2", {0.5f, -0.4f, -1.2f});
    level.AddWheel(e, "R", {0.0f, -0.4f, 1.3f});
    level.world.Build(level.scene);
    PhysicsWorld::VehicleRecord* r = level.Record(e);
    ASSERT_NE(r, nullptr);
    const VehicleSettings& s = r->constraint->Settings();
    EXPECT_NEAR(s.wheels[0].maxSteerAngle, c.frontSteer * kDeg, 1e-5f);
    EXPECT_NEAR(s.transmission.gearRatios[0], c.firstRatio, 1e-5f);
    // Reverse keeps the same ratio in the cases with gearing 2 as in those with gearing 1: -2.90
    // for a car, -4.0 for a motorbike.
    EXPECT_FLOAT_EQ(s.transmission.reverseGearRatios[0], c.kind == 1 ? -4.0f : -2.90f);
    const float reverseCar = -2.90f;
    if (c.kind == 0) EXPECT_FLOAT_EQ(s.transmission.reverseGearRatios[0], reverseCar) << "reverse is never geared";
  }
}

// Nothing is stepped here and there is no floor: the wheel sizes are already settled when Build
// returns.
TEST(VehicleCreateTest, AWheelMeshGivesTheWheelItsSizeTimesItsScale) {
  VehicleLevel level;
  const Entity car = level.AddChassis("Car", {0.0f, 1.0f, 0.0f}, Vehicle{});
  std::vector<Entity> wheels = level.AddFourWheels(car);
  // A 0.3 m wide, 0.7 m tall wheel mesh centred 0.1 m outwards, scaled by 2.
  auto mesh = std::make_shared<Mesh>(std::vector<Vertex>{}, std::vector<uint32_t>{});
  // Radius is half the height times the scale, 0.7 / 2 x 2 = 0.7 m. Width is the x extent times
  // the scale, (0.25 + 0.05) x 2 = 0.6 m, so the mesh being off centre doesn't matter.
  mesh->bounds_min = glm::vec3(-0.05f, -0.35f, -0.35f);
  mesh->bounds_max = glm::vec3(0.25f, 0.35f, 0.35f);
  level.scene.registry.Get<Transform>(wheels[0]).scale = glm::vec3(2.0f);
  MeshRenderer renderer;
  renderer.primitives.push_back({mesh, nullptr});
  level.scene.registry.Emplace<MeshRenderer>(wheels[0], renderer);
  level.world.Build(level.scene);
  PhysicsWorld::VehicleRecord* r = level.Record(car);
  ASSERT_NE(r, nullptr);
  // AddFourWheels returns creation order, where wheels[0] is RL, but the record holds sorted
  // order, where RL is third. The settings have to be looked up through the entity.
  size_t index = 0;
  for (size_t i = 0; i < r->wheelEntities.size(); ++i) {
    if (r->wheelEntities[i] == wheels[0]) index = i;
  }
  const VehicleWheelSettings& ws = r->constraint->Settings().wheels[index];
  EXPECT_NEAR(ws.radius, 0.7f, 1e-5f);
  EXPECT_NEAR(ws.width, 0.6f, 1e-5f);
  EXPECT_NEAR(r->wheelScales[index].x, 2.0f, 1e-5f);
  // Any other wheel will do: without a mesh it gets the default 0.35 m radius and 0.25 m width.
  const VehicleWheelSettings& plain = r->constraint->Settings().wheels[index == 0 ? 1 : 0];
  EXPECT_FLOAT_EQ(plain.radius, 0.35f);
  EXPECT_FLOAT_EQ(plain.width, 0.25f);
}

TEST(VehicleCreateTest, BadVehiclesWarnAndDriveAsPlainBodies) {
  // The capture has to exist before Build, which is what logs the warnings.
  LogCapture log;
  VehicleLevel level;
  level.AddWideFloor();
  Vehicle tracked = Kind(2);
  const Entity parked = level.AddCar("Parked", {10.0f, 1.0f, 0.0f});
  // AddChassis always makes a dynamic body, so the kind is changed on the component before Build
  // reads it.
  level.scene.registry.Get<PhysicsBody>(parked).kind = static_cast<uint32_t>(BodyKind::Static);
  const Entity solo = level.AddChassis("Solo", {20.0f, 1.0f, 0.0f}, Vehicle{});
  level.AddWheel(solo, "W", {0.0f, -0.4f, 0.0f});
  const Entity trike = level.AddChassis("Trike", {30.0f, 1.0f, 0.0f}, Kind(1));
  const Entity front = level.AddWheel(trike, "Front", {0.0f, -0.4f, -1.0f});
  const Entity middle = level.AddWheel(trike, "Middle", {0.0f, -0.4f, 0.0f});
  const Entity back = level.AddWheel(trike, "Back", {0.0f, -0.4f, 1.0f});
  // Both wheels are at x = 0.5, which leaves the left track empty.
  const Entity lopsided = level.AddChassis("Lopsided", {40.0f, 1.0f, 0.0f}, tracked);
  level.AddWheel(lopsided, "A", {0.5f, -0.4f, -1.0f});
  level.AddWheel(lopsided, "B", {0.5f, -0.4f, 1.0f});
  level.world.Build(level.scene);

  EXPECT_TRUE(log.Has("warn ", "Vehicle 'Parked' needs a Dynamic body"));
  EXPECT_TRUE(log.Has("warn ", "Vehicle 'Solo' has 1 wheels (tick Wheel on its wheel children)"));
  EXPECT_TRUE(log.Has("warn ", "Motorbike 'Trike' has 3 wheels: it rides on the front and back ones"));
  EXPECT_TRUE(log.Has("warn ", "Tracked vehicle 'Lopsided' has no wheels on one side"));
  // The five bodies are the floor and four chassis; wheels don't get bodies of their own. The one
  // vehicle is the motorbike, which is warned about but still built.
  EXPECT_TRUE(log.Has("info ", "Physics: 5 bodies, 1 vehicles"));
  EXPECT_EQ(level.Record(solo), nullptr);
  EXPECT_EQ(level.Record(lopsided), nullptr);
  PhysicsWorld::VehicleRecord* bike = level.Record(trike);
  ASSERT_NE(bike, nullptr);
  // The record lists just the wheels it rides on, front one first.
  EXPECT_EQ(bike->wheelEntities, (std::vector<Entity>{front, back}));
  const glm::vec3 middleBefore = level.Position(middle);
  level.Frames(30);
  // The comparison is exact, so even a tiny write to the wheel's pose during the 30 frames would
  // fail it.
  EXPECT_EQ(level.Position(middle), middleBefore) << "the middle wheel isn't driven or posed";
  EXPECT_FALSE(level.world.GetVehicleInfo(solo).present);
  // Its chassis started with its underside 0.7 m above the floor, and with no record there are no
  // springs to hold it there.
  EXPECT_LT(level.Position(solo).y, 1.0f) << "it falls as an ordinary body";
}

TEST(VehicleCreateTest, RemovingAndSwitchingVehicles) {
  VehicleLevel level;
  level.AddWideFloor();
  const Entity a = level.AddCar("A", {0.0f, 1.0f, 0.0f});
  const Entity b = level.AddCar("B", {5.0f, 1.0f, 0.0f});
  const Entity horse = level.AddChassis("Horse", {10.0f, 1.0f, 0.0f}, Kind(3));
  level.world.Build(level.scene);
  // VehicleCount covers constraints only. The horse is kept in a separate list, which is why it is
  // looked up with Horse rather than Record.
  EXPECT_EQ(level.world.VehicleCount(), 2u) << "horses have no constraint";
  ASSERT_NE(level.Horse(horse), nullptr);
  level.Frames(30);
  // Out of the system it neither drives nor holds the body up on its springs.
  level.world.SetVehicleActive(a, false);
  // Switching a vehicle off keeps its record, so it can be switched on again without another
  // Build.
  EXPECT_FALSE(level.Record(a)->active);
  level.Controls(a).throttle = 1.0f;
  level.Frames(60);
  EXPECT_LT(std::abs(level.Kmh(a)), 1.0f);
  level.world.SetVehicleActive(a, true);
  // Throttle is still 1 from before, so the car should pull away as soon as it is active again,
  // with no new input.
  level.Frames(60);
  EXPECT_GT(level.Kmh(a), 5.0f);
  level.world.RemoveEntity(a);
  EXPECT_EQ(level.Record(a), nullptr);
  EXPECT_EQ(level.world.VehicleCount(), 1u);
  // NullEntity stands for every vehicle here: it clears the remaining car and the horse as well.
  level.world.RemoveVehicle(NullEntity);
  EXPECT_EQ(level.world.VehicleCount(), 0u);
  EXPECT_EQ(level.Horse(horse), nullptr);
  EXPECT_NE(level.world.Internals().vehicleTester, nullptr) << "the shared tester stays with the world";
  EXPECT_FALSE(level.world.GetVehicleInfo(b).present);
  // With no record left the fuel reads -1, the same value an unlimited tank gives.
  EXPECT_FLOAT_EQ(level.world.GetVehicleInfo(horse).fuel, -1.0f);
}

TEST(VehicleDriveTest, ACarAcceleratesThroughTheGearsAndBrakes) {
  VehicleLevel level;
  level.AddWideFloor();
  // Forward is -Z, so starting at z = 280 leaves about 580 m of floor for ten seconds of full
  // throttle.
  const Entity car = level.AddCar("Car", {0.0f, 1.0f, 280.0f});
  level.world.Build(level.scene);
  level.Frames(60);  // settle on the springs
  const PhysicsWorld::VehicleInfo rest = level.world.GetVehicleInfo(car);
  EXPECT_EQ(rest.wheelsOnGround, 4);
  EXPECT_EQ(rest.wheels, 4);
  EXPECT_EQ(rest.gears, 5);
  // Wheel centres 0.4 m below the chassis centre plus a 0.35 m radius make 0.75 m, inside the
  // range allowed for spring travel.
  const float restHeight = level.Position(car).y;
  EXPECT_GT(restHeight, 0.5f);
  EXPECT_LT(restHeight, 1.0f);

  level.Controls(car).throttle = 1.0f;
  // -1 means the speed hasn't been reached, which keeps it apart from reaching it on frame 0.
  int topGear = 0, stepsTo60 = -1;
  for (int i = 0; i < 600; ++i) {
    level.Frames(1);
    const PhysicsWorld::VehicleInfo info = level.world.GetVehicleInfo(car);
    topGear = std::max(topGear, info.gear);
    EXPECT_LE(info.rpm, 6000.0f);
    // Speed is in m/s, hence the 3.6. The check on stepsTo60 keeps the first frame that qualifies
    // instead of the last.
    if (info.speed * 3.6f > 60.0f && stepsTo60 < 0) stepsTo60 = i;
  }
  EXPECT_GE(stepsTo60, 0) << "60 km/h within 10 s; reached " << level.Kmh(car);
  EXPECT_GE(topGear, 3);
  EXPECT_FALSE(level.world.GetVehicleInfo(car).manual);
  EXPECT_LT(std::abs(level.Position(car).x), 2.0f) << "it runs straight";

  level.Controls(car).throttle = 0.0f;
  level.Controls(car).brake = 1.0f;
  int stepsToStop = -1;
  // The loop ends as soon as the car is slow enough, so the brake isn't held on a car that has
  // already stopped.
  for (int i = 0; i < 300 && stepsToStop < 0; ++i) {
    level.Frames(1);
    if (level.Kmh(car) < 5.0f) stepsToStop = i;
  }
  EXPECT_GE(stepsToStop, 0) << "under 5 km/h within 5 s; at " << level.Kmh(car);
}

TEST(VehicleDriveTest, ACarSteersTheWayItIsTold) {
  for (float steer : {1.0f, -1.0f}) {
    SCOPED_TRACE(steer);
    VehicleLevel level;
    level.AddWideFloor();
    const Entity car = level.AddCar("Car", {0.0f, 1.0f, 0.0f});
    level.world.Build(level.scene);
    level.Frames(30);
    level.Controls(car).throttle = 0.6f;
    level.Controls(car).steer = steer;
    level.Frames(120);
    const PhysicsWorld::VehicleInfo info = level.world.GetVehicleInfo(car);
    EXPECT_NEAR(info.steerAngle, -steer * 30.0f * kDeg, 1e-4f) << "right input, negative angle";
    // Forward is -Z, so a right turn moves the car towards +X.
    EXPECT_GT(level.Position(car).x * steer, 1.0f);
  }
}

TEST(VehicleDriveTest, AManualGearHoldsAndItsClutchOpensAndCloses) {
  VehicleLevel level;
  level.AddWideFloor();
  const Entity car = level.AddCar("Car", {0.0f, 1.0f, 0.0f});
  level.world.Build(level.scene);
  level.Frames(20);
  // This refers to the constraint's own gearbox, so it shows each new state without being fetched
  // again. It must not be used after the vehicle is removed.
  VehicleTransmission& gearbox = level.Record(car)->constraint->Transmission();
  struct Phase {
    int gear;
    int steps;
    float clutch;
  } phases[] = {{2, 1, 0.0f}, {2, 8, 0.0f}, {2, 9, 1.0f}, {3, 1, 0.0f}, {3, 17, 1.0f}};
  int lastGear = 0;
  for (const Phase& p : phases) {
    // The gear is written only when it changes, so later phases of the same gear watch one shift
    // run its course.
    if (p.gear != lastGear) level.Controls(car).gear = p.gear;
    lastGear = p.gear;
    level.Frames(p.steps);
    SCOPED_TRACE(p.gear);
    EXPECT_EQ(gearbox.currentGear, p.gear);
    EXPECT_EQ(gearbox.mode, TransmissionMode::Manual);
    EXPECT_NEAR(gearbox.clutchFriction, p.clutch, 1e-4f) << "after " << level.Record(car)->gearTimer << " s";
  }
  level.Controls(car).throttle = 1.0f;
  // Four seconds at full throttle is long enough that an automatic gearbox could be expected to
  // change up.
  level.Frames(240);
  EXPECT_EQ(level.world.GetVehicleInfo(car).gear, 3) << "a manual gear never shifts itself";
  EXPECT_TRUE(level.world.GetVehicleInfo(car).manual);
  level.Controls(car).gear = 150;
  level.Frames(1);
  EXPECT_EQ(gearbox.currentGear, 5) << "held to the gears there are";
  // Writing kAutomaticGear hands shifting back to the gearbox; any other gear written in this test
  // leaves it in manual mode.
  level.Controls(car).gear = kAutomaticGear;
  level.Frames(1);
  EXPECT_EQ(gearbox.mode, TransmissionMode::Auto);
}

TEST(VehicleDriveTest, ASleepingCarStaysAsleepUntilAnInputWakesIt) {
  VehicleLevel level;
  level.AddWideFloor();
  const Entity car = level.AddCar("Car", {0.0f, 1.0f, 0.0f});
  level.world.Build(level.scene);
  level.Frames(240);
  btRigidBody* body = level.Body(car);
  ASSERT_FALSE(body->isActive()) << "it came to rest";
  // A car without input must not be activated by the vehicle update, or parked cars would never
  // stay asleep.
  level.Frames(60);
  EXPECT_FALSE(body->isActive());
  // The handbrake alone is enough, without any throttle; each input that can change the car's
  // motion has to wake it, since a sleeping body isn't simulated.
  level.Controls(car).handbrake = 0.5f;
  level.Frames(1);
  EXPECT_TRUE(body->isActive());
}

TEST(VehicleDriveTest, NonFiniteInputsCountAsZero) {
  VehicleLevel level;
  level.AddWideFloor();
  const Entity car = level.AddCar("Car", {0.0f, 1.0f, 0.0f});
  level.world.Build(level.scene);
  level.Frames(30);
  Vehicle& v = level.Controls(car);
  v.throttle = std::numeric_limits<float>::quiet_NaN();
  v.steer = std::numeric_limits<float>::infinity();
  // The three inputs cover NaN and both infinities. A plain clamp would turn an infinity into full
  // input rather than zero.
  v.brake = -std::numeric_limits<float>::infinity();
  level.Frames(60);
  const VehicleConstraint& c = *level.Record(car)->constraint;
  EXPECT_EQ(c.ForwardInput(), 0.0f);
  EXPECT_EQ(c.RightInput(), 0.0f);
  // One non-finite force would spread through the body's velocity into its position and stay
  // there.
  EXPECT_TRUE(Finite(level.Position(car)));
  EXPECT_LT(std::abs(level.world.GetVehicleInfo(car).speed), 0.1f);
}

// Builds a tracked vehicle with three wheels on each side. The sign of a wheel's x decides its
// track, so both sides need wheels or Build makes no vehicle.
Entity AddTank(VehicleLevel& level, glm::vec3 position) {
  const Entity tank = level.AddChassis("Tank", position, Kind(2), glm::vec3(1.2f, 0.4f, 2.2f), 3000.0f);
  for (float x : {-1.1f, 1.1f}) {
    for (float z : {-1.6f, 0.0f, 1.6f}) level.AddWheel(tank, "W", {x, -0.5f, z});
  }
  return tank;
}

TEST(VehicleDriveTest, ATankPivotsStandingAndSlowsOneTrackWhenMoving) {
  VehicleLevel level;
  level.AddWideFloor();
  const Entity tank = AddTank(level, {0.0f, 1.0f, 0.0f});
  level.world.Build(level.scene);
  PhysicsWorld::VehicleRecord* r = level.Record(tank);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->constraint->Track(0).wheels.size(), 3u);
  EXPECT_EQ(r->constraint->Track(0).drivenWheel, 2) << "the rearmost wheel drives its track";
  level.Frames(30);
  level.Controls(tank).steer = 1.0f;
  level.Frames(1);
  const VehicleConstraint& c = *r->constraint;
  // Steering alone supplies drive while the tank stands still: 0.6 forward with the tracks running
  // in opposite directions, although the throttle is 0.
  EXPECT_NEAR(c.ForwardInput(), 0.6f, 1e-5f);
  EXPECT_FLOAT_EQ(c.LeftTrackRatio(), 1.0f);
  EXPECT_FLOAT_EQ(c.RightTrackRatio(), -1.0f);
  const glm::vec3 start = level.Position(tank);
  const glm::quat q0 = level.scene.registry.Get<Transform>(tank).rotation;
  level.Frames(180);
  const glm::quat q1 = level.scene.registry.Get<Transform>(tank).rotation;
  // The angle between two rotations is 2 acos |q0 . q1|. The absolute value is needed because q
  // and -q are the same rotation, and the min keeps rounding from pushing acos past 1, which would
  // give NaN.
  const float turned = 2.0f * std::acos(std::min(1.0f, std::abs(glm::dot(q0, q1)))) / kDeg;
  // 180 frames are 3 s, about 60 degrees at that rate, so 55 leaves room for getting started.
  EXPECT_GT(turned, 55.0f) << "on the spot, about 20 degrees a second";
  EXPECT_LT(glm::length(level.Position(tank) - start), 1.5f);

  // Moving at 2 m/s the same input only slows the right track.
  level.Controls(tank).steer = 0.0f;
  level.Frames(60);
  // The tank has turned by now, so its own forward axis is used. A velocity along world -Z would
  // push it partly sideways.
  const glm::vec3 forward = level.scene.registry.Get<Transform>(tank).rotation * glm::vec3(0.0f, 0.0f, -2.0f);
  level.SetVelocity(tank, forward);
  // Leftover spin from the pivot is cleared, so the next frame starts from straight travel.
  level.Body(tank)->setAngularVelocity(btVector3(0, 0, 0));
  level.Controls(tank).steer = 1.0f;
  level.Frames(1);
  // At speed steering adds no drive of its own, and the inner track drops to 0.3 of the drive
  // instead of reversing.
  EXPECT_NEAR(c.ForwardInput(), 0.0f, 1e-5f);
  EXPECT_NEAR(c.RightTrackRatio(), 0.3f, 1e-5f);
}

TEST(VehicleDriveTest, AMotorbikeSteersLessAtSpeed) {
  VehicleLevel level;
  level.AddWideFloor();
  Vehicle bike = Kind(1);
  // steer_angle is in degrees, so 0.5 rad is written as about 28.6 and comes back as maxSteer in
  // radians.
  bike.steer_angle = 0.5f / kDeg;  // 0.5 rad
  const Entity e = level.AddChassis("Bike", {0.0f, 1.0f, 0.0f}, bike, glm::vec3(0.2f, 0.3f, 1.0f), 200.0f);
  level.AddWheel(e, "F", {0.0f, -0.4f, -0.8f});
  level.AddWheel(e, "R", {0.0f, -0.4f, 0.8f});
  level.world.Build(level.scene);
  PhysicsWorld::VehicleRecord* r = level.Record(e);
  ASSERT_NE(r, nullptr);
  EXPECT_NEAR(r->steerLimit, 12.0f, 1e-4f) << "1.6 m wheelbase x 7.5 x grip";
  EXPECT_NEAR(r->maxSteer, 0.5f, 1e-5f);
  level.Frames(30);
  level.SetVelocity(e, glm::vec3(0.0f, 0.0f, -20.0f));
  level.Controls(e).steer = 1.0f;
  level.world.Step(1.0f / 60.0f, level.scene, level.input);
  // The allowed angle is atan(steerLimit / speed²): 12 / 20² = 0.03 rad. As a share of the 0.5 rad
  // maximum that is 0.06, though the input asked for full lock.
  EXPECT_NEAR(r->constraint->RightInput(), std::atan(12.0f / 400.0f) / 0.5f, 2e-3f);
  EXPECT_NEAR(r->constraint->RightInput(), 0.06f, 3e-3f);
}

// A two-wheeled motorbike standing on its wheels on a wide floor: 200 kg, wheels 1.6 m apart, set
// down turned by `tilt` degrees about its forward axis.
struct BikeRide {
  VehicleLevel level;
  Entity bike = NullEntity;

  // The rotation is set before Build, so the body starts out tilted and the wheels, as children,
  // tilt with it. A positive tilt leans the bike to its right, the same sign Roll uses.
  explicit BikeRide(float tilt = 0.0f) {
    level.AddWideFloor();
    Vehicle v = Kind(1);
    bike = level.AddChassis("Bike", {0.0f, 0.95f, 0.0f}, v, glm::vec3(0.2f, 0.3f, 1.0f), 200.0f);
    level.scene.registry.Get<Transform>(bike).rotation = glm::angleAxis(tilt * kDeg, glm::vec3(0.0f, 0.0f, -1.0f));
    level.AddWheel(bike, "F", {0.0f, -0.4f, -0.8f});
    level.AddWheel(bike, "R", {0.0f, -0.4f, 0.8f});
    level.world.Build(level.scene);
  }
  // Its roll: its up axis's angle from the vertical about its forward axis, degrees.
  float Roll() {
    // Read from the physics body rather than the Transform component, so it is the simulated
    // attitude.
    const glm::quat q = ToGlm(level.Body(bike)->getWorldTransform().getRotation());
    const glm::vec3 forward = q * glm::vec3(0.0f, 0.0f, -1.0f);
    const glm::vec3 up = q * glm::vec3(0.0f, 1.0f, 0.0f);
    // Forward crossed with world up gives a level right vector, so heading doesn't affect the
    // result. Leaning 10 degrees right gives 10, leaning left gives -10. It needs a forward axis
    // that isn't vertical.
    const glm::vec3 right = glm::normalize(glm::cross(forward, glm::vec3(0.0f, 1.0f, 0.0f)));
    return std::atan2(glm::dot(up, right), up.y) / kDeg;
  }
  // One frame with the throttle holding the bike near a speed.
  void Ride(float kmh) {
    // Throttle is 0.2 for each km/h still missing: full at 5 or more below the target, 0.4 at 2
    // below, none at or above it. It never brakes, so an overshoot just coasts off.
    level.Controls(bike).throttle = std::clamp((kmh - level.Kmh(bike)) * 0.2f, 0.0f, 1.0f);
    level.Frames(1);
  }
};

TEST(VehicleDriveTest, AMotorbikeRidesUprightAtFiftyKilometresAnHour) {
  BikeRide ride(1.0f);  // set down a degree off upright, as any rider leaves it
  ride.level.Frames(30);
  float worst = 0.0f;
  // Twenty seconds is the limit for getting up to speed. The loop stops at 49 because the throttle
  // fades to nothing as the target of 50 comes near.
  for (int i = 0; i < 20 * 60 && ride.level.Kmh(ride.bike) < 49.0f; ++i) {
    ride.Ride(50.0f);
    // The largest roll is kept over all these frames, so a wobble that recovers before the end
    // still counts.
    worst = std::max(worst, std::abs(ride.Roll()));
  }
  ASSERT_GE(ride.level.Kmh(ride.bike), 49.0f) << "it got up to speed";
  float slowest = 1e9f;
  for (int i = 0; i < 10 * 60; ++i) {
    ride.Ride(50.0f);
    worst = std::max(worst, std::abs(ride.Roll()));
    slowest = std::min(slowest, ride.level.Kmh(ride.bike));
  }
  EXPECT_LT(worst, 5.0f) << "its roll, frame by frame from the start";
  EXPECT_GT(slowest, 45.0f) << "ten seconds at speed";
  EXPECT_EQ(ride.level.world.GetVehicleInfo(ride.bike).wheelsOnGround, 2);
}

TEST(VehicleDriveTest, AMotorbikeLeansIntoATurnAndStaysOnItsWheels) {
  for (const float steer : {0.5f, -0.5f}) {
    SCOPED_TRACE(steer);
    BikeRide ride;
    ride.level.Frames(30);
    for (int i = 0; i < 4 * 60; ++i) ride.Ride(30.0f);
    ride.level.Controls(ride.bike).steer = steer;
    // These two seconds let the lean build up and are left unmeasured, since the roll passes
    // through small angles on the way in.
    for (int i = 0; i < 2 * 60; ++i) ride.Ride(30.0f);
    float least = 90.0f, most = 0.0f;
    for (int i = 0; i < 2 * 60; ++i) {
      ride.Ride(30.0f);
      // Roll is positive to the right, so the sign is flipped for a left turn and leaning into the
      // turn is positive either way.
      const float into = ride.Roll() * (steer > 0.0f ? 1.0f : -1.0f);
      least = std::min(least, into);
      most = std::max(most, into);
    }
    EXPECT_GT(least, 5.0f) << "leaning into the turn";
    EXPECT_LT(most, 45.0f) << "no further than its largest lean";
    EXPECT_EQ(ride.level.world.GetVehicleInfo(ride.bike).wheelsOnGround, 2);
  }
}

TEST(VehicleDriveTest, AParkedMotorbikeTiltedTwoDegreesRightsItself) {
  for (const float degrees : {2.0f, -2.0f}) {
    SCOPED_TRACE(degrees);
    BikeRide ride(degrees);
    float worst = 0.0f;
    for (int i = 0; i < 5 * 60; ++i) {
      // There is no settling time here: the drop onto the wheels is part of what must not tip the
      // bike further.
      ride.level.Frames(1);
      worst = std::max(worst, std::abs(ride.Roll()));
    }
    EXPECT_LT(std::abs(ride.Roll()), 1.0f) << "back upright after five seconds";
    EXPECT_LT(worst, 4.0f) << "never tipping further on the way";
  }
}

TEST(VehicleDriveTest, AMotorbikeCoastingThroughAFullLockTurnNeverGainsSpeed) {
  for (const float kmh : {10.0f, 20.0f}) {
    for (const float steer : {1.0f, -1.0f}) {
      SCOPED_TRACE(testing::Message() << kmh << " km/h, steer " << steer);
      BikeRide ride;
      ride.level.Frames(30);
      // The target is 1 km/h above the speed wanted, so there is still 0.2 throttle on arrival and
      // the bike doesn't creep up to it.
      for (int i = 0; i < 20 * 60 && ride.level.Kmh(ride.bike) < kmh; ++i) ride.Ride(kmh + 1.0f);
      ride.level.Controls(ride.bike).throttle = 0.0f;
      ride.level.Frames(60);  // coasting straight, its back wheel rolling with the ground again
      auto speed = [&] {
        const btVector3 v = ride.level.Body(ride.bike)->getLinearVelocity();
        // Horizontal speed of the body in any direction, so sideways sliding counts and bouncing
        // on the springs doesn't.
        return std::sqrt(v.x() * v.x() + v.z() * v.z()) * 3.6f;
      };
      const float start = speed();
      // Up to 1.5 km/h may be lost while coasting; the comparison below uses the measured speed,
      // not the nominal one.
      ASSERT_GE(start, kmh - 1.5f);
      ride.level.Controls(ride.bike).steer = steer;
      float fastest = 0.0f, leanest = 0.0f;
      for (int i = 0; i < 6 * 60; ++i) {
        ride.level.Frames(1);
        fastest = std::max(fastest, speed());
        leanest = std::max(leanest, std::abs(ride.Roll()));
      }
      // With the throttle closed nothing should add energy, so a gain would have to come from the
      // steering or balancing forces. Half a km/h is allowed for noise.
      EXPECT_LE(fastest, start + 0.5f) << "frame by frame, from " << start << " km/h";
      // Without this, a bike that ignored the steering would pass the speed check.
      EXPECT_GT(leanest, 3.0f) << "it did lean into the turn";
    }
  }
}

Entity AddHorse(VehicleLevel& level, glm::vec3 position) {
  Vehicle v = Kind(3);
  // Four gaits from 1.5 to 9 m/s; the fastest one sets the horse's top speed.
  for (float s : {1.5f, 3.5f, 6.0f, 9.0f}) v.gaits.push_back({"g", s, s});
  const Entity horse = level.AddChassis("Horse", position, v, glm::vec3(0.4f, 0.8f, 1.1f), 500.0f);
  level.scene.registry.Emplace<GaitAnimation>(horse);
  return horse;
}

TEST(VehicleHorseTest, AHorseSpeedsUpStopsBacksAndLeaps) {
  VehicleLevel level;
  level.AddWideFloor();
  const Entity horse = AddHorse(level, {0.0f, 0.85f, 0.0f});
  level.world.Build(level.scene);
  level.Frames(30);
  PhysicsWorld::HorseRecord* h = level.Horse(horse);
  ASSERT_NE(h, nullptr);
  level.Controls(horse).throttle = 1.0f;
  level.Frames(60);
  EXPECT_NEAR(h->speed, 3.0f, 0.15f) << "3 m/s^2";
  // Four seconds at 3 m/s² would make 12 m/s, so this also shows that the speed is capped.
  level.Frames(180);
  EXPECT_NEAR(h->speed, 9.0f, 0.05f) << "its fastest gait";
  EXPECT_NEAR(level.scene.registry.Get<GaitAnimation>(horse).driven_speed, 9.0f, 0.2f);

  level.Controls(horse).jump = 5.0f;  // held to 2.5 m
  level.Frames(1);
  // The take-off speed comes from the height, v = sqrt(2 g h): about 7.0 m/s for 2.5 m.
  EXPECT_NEAR(h->jumpSpeed, std::sqrt(2.0f * 9.81f * 2.5f), 1e-3f);
  // The request is cleared once taken; if it stayed set, the horse would leap again after landing.
  EXPECT_EQ(level.Controls(horse).jump, 0.0f) << "consumed";
  EXPECT_GT(h->airTime, 0.0f);
  EXPECT_TRUE(level.world.GetVehicleInfo(horse).airborne);
  // A 7 m/s leap lasts about 2 x 7 / 9.81 = 1.4 s, well within these 2.5 s.
  level.Frames(150);
  EXPECT_EQ(h->airTime, 0.0f) << "landed";
  level.Controls(horse).jump = 1.0f;
  level.Frames(1);
  EXPECT_NEAR(h->jumpSpeed, 4.43f, 0.01f);
  level.Frames(120);

  level.Controls(horse).throttle = 0.0f;
  level.Controls(horse).brake = 1.0f;
  const float before = h->speed;
  level.Frames(30);
  // 7 x 1.5 = 10.5 m/s², over half a second 5.25 m/s, so the horse drops from 9 to about 3.75.
  EXPECT_NEAR(before - h->speed, 10.5f * 0.5f, 0.2f) << "7 x 1.5 m/s^2 while braking";
  // Another second of braking brings it to a stop, so the backing that follows starts from rest.
  level.Frames(60);
  level.Controls(horse).brake = 0.0f;
  level.Controls(horse).throttle = -1.0f;
  level.Frames(120);
  EXPECT_NEAR(h->speed, -1.2f, 0.05f) << "backing up";
}

Entity AddFlyer(VehicleLevel& level, const std::string& name, glm::vec3 position, Vehicle v) {
  return level.AddChassis(name, position, v, glm::vec3(1.0f, 0.5f, 2.0f), 800.0f);
}

TEST(VehicleFlyerTest, FuelRunsDryAndARefillBringsItBack) {
  VehicleLevel level;
  level.AddWideFloor();
  Vehicle v = Kind(4);
  v.fuel = 2.0f;
  const Entity plane = AddFlyer(level, "Plane", {0.0f, 0.6f, 0.0f}, v);
  // Fuel is left at its default here, which means unlimited and is reported as -1.
  Vehicle unlimited = Kind(4);
  const Entity free = AddFlyer(level, "Free", {20.0f, 0.6f, 0.0f}, unlimited);
  level.world.Build(level.scene);
  EXPECT_FLOAT_EQ(level.world.GetVehicleInfo(free).fuel, -1.0f);
  EXPECT_FLOAT_EQ(level.world.GetVehicleInfo(plane).fuel, 2.0f);
  level.Controls(plane).throttle = 1.0f;
  level.Frames(60);
  // Fuel counts seconds at full throttle: 60 frames use 1 of the 2 units.
  EXPECT_NEAR(level.world.GetVehicleInfo(plane).fuel, 1.0f, 0.02f);
  // That makes 130 frames where 120 empty the tank, so the extra ones check that fuel stops at 0.
  level.Frames(70);
  EXPECT_FLOAT_EQ(level.world.GetVehicleInfo(plane).fuel, 0.0f);
  EXPECT_FLOAT_EQ(level.world.GetVehicleInfo(plane).throttle, 0.0f) << "dry: no throttle whatever the input";
  // A request of 0 means a full tank, the 2 units given at the start, while -1 means no request.
  level.Controls(plane).fuelRequest = 0.0f;
  level.Frames(1);
  // The throttle is still fully open, so the refilled tank already pays for this one frame.
  EXPECT_NEAR(level.world.GetVehicleInfo(plane).fuel, 2.0f - 1.0f / 60.0f, 1e-4f);
  EXPECT_FLOAT_EQ(level.Controls(plane).fuelRequest, -1.0f) << "consumed";
  // A positive request sets that amount. With the throttle closed nothing is burned, so exactly
  // 0.5 is left.
  level.Controls(plane).fuelRequest = 0.5f;
  level.Controls(plane).throttle = 0.0f;
  level.Frames(1);
  EXPECT_FLOAT_EQ(level.world.GetVehicleInfo(plane).fuel, 0.5f);
}

TEST(VehicleFlyerTest, APlaneRollsLiftsOffAndClimbs) {
  VehicleLevel level;
  level.AddWideFloor();
  Vehicle v = Kind(4);
  v.takeoff_speed = 100.0f;
  const Entity plane = AddFlyer(level, "Plane", {0.0f, 0.6f, 250.0f}, v);
  level.world.Build(level.scene);
  level.Frames(30);
  EXPECT_FALSE(level.world.GetVehicleInfo(plane).airborne);
  level.Controls(plane).throttle = 1.0f;
  bool above = false;
  for (int i = 0; i < 1200 && !above; ++i) {
    // The nose comes up only past 110 km/h, above the take-off speed of 100; until then the plane
    // just rolls along the floor.
    if (level.Kmh(plane) > 110.0f) level.Controls(plane).pitch = 0.5f;
    level.Frames(1);
    above = level.Position(plane).y > 5.0f;
  }
  EXPECT_TRUE(above) << "at " << level.Position(plane).y << " m, " << level.Kmh(plane) << " km/h";
  EXPECT_TRUE(level.world.GetVehicleInfo(plane).airborne);
}

TEST(VehicleFlyerTest, AGroundedRocketTurnsOnlyAboveIdleThrottle) {
  for (float throttle : {0.05f, 0.5f}) {
    SCOPED_TRACE(throttle);
    VehicleLevel level;
    level.AddWideFloor();
    Vehicle v = Kind(5);
    // Staying on the ground matters because the rule under test is for a grounded rocket, as the
    // last check confirms.
    v.thrust = 0.2f;  // too weak to lift it off
    const Entity rocket = AddFlyer(level, "Rocket", {0.0f, 0.6f, 0.0f}, v);
    level.world.Build(level.scene);
    level.Frames(30);
    level.Controls(rocket).throttle = throttle;
    level.Controls(rocket).yaw = 1.0f;
    level.Frames(10);
    const float spin = std::abs(level.world.GetSpin(rocket).y);
    // At 0.05 the throttle still counts as idle, so full yaw input must leave the rocket still.
    if (throttle <= 0.05f) {
      EXPECT_LT(spin, 1e-3f);
    } else {
      EXPECT_GT(spin, 0.03f);
    }
    EXPECT_TRUE(level.Flyer(rocket)->grounded);
  }
}

}  // namespace
}  // namespace qs::test
