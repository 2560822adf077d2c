// Brakes as torques on the wheels: cars and motorbikes parked on ramps with the hand brake or the
// foot brake, and stopping from speed on the flat, followed frame by frame.
#include <gtest/gtest.h>

#include <cmath>

#include "vehicle_fixture.h"

namespace qs::test {
namespace {

constexpr float kDeg = 0.017453292f;
constexpr float kDt = 1.0f / 60.0f;

enum class Facing { NoseUp, NoseDown, Across };

// The default 1,200 kg car (or a 200 kg motorbike) parked on a ramp of `degrees`, nose uphill,
// downhill or across the slope, its brakes set before the first step.
struct Parked {
  VehicleLevel level;
  Entity vehicle = NullEntity;
  glm::quat slope{1.0f, 0.0f, 0.0f, 0.0f};

  Parked(float degrees, Facing facing, float brake, float handbrake, bool bike = false) {
    // Turning about +X lifts -Z, the car's forward: a positive angle puts the nose uphill.
    // Turning about +Z lifts +X, its right side.
    slope = facing == Facing::Across ? glm::angleAxis(degrees * kDeg, glm::vec3(0.0f, 0.0f, 1.0f))
                                     : glm::angleAxis((facing == Facing::NoseUp ? degrees : -degrees) * kDeg,
                                                      glm::vec3(1.0f, 0.0f, 0.0f));
    level.AddBox("Ramp", glm::vec3(0.0f), glm::vec3(10.0f, 0.5f, 40.0f), BodyKind::Static, slope);
    if (bike) {
      Vehicle v;
      v.kind = 1;
      vehicle = level.AddChassis("Bike", slope * glm::vec3(0.0f, 0.5f + 0.7f, 0.0f), v, glm::vec3(0.2f, 0.3f, 1.0f), 200.0f);
      level.AddWheel(vehicle, "F", {0.0f, -0.4f, -0.8f});
      level.AddWheel(vehicle, "R", {0.0f, -0.4f, 0.8f});
    } else {
      vehicle = level.AddCar("Car", slope * glm::vec3(0.0f, 0.5f + 0.75f, 0.0f));
    }
    level.scene.registry.Get<Transform>(vehicle).rotation = slope;
    level.Controls(vehicle).brake = brake;
    level.Controls(vehicle).handbrake = handbrake;
    level.world.Build(level.scene);
  }
  glm::vec3 At() { return ToGlm(level.Body(vehicle)->getCenterOfMassPosition()); }
  // What the rear tyres can hold under the full hand brake, N: a locked tyre's sliding friction
  // (1.0, met with the ramp's 0.6 as their geometric mean) times 0.8, on the rear wheels' load.
  float RearHandbrakeGrip() {
    const PhysicsWorld::VehicleRecord* r = level.Record(vehicle);
    float load = 0.0f;
    for (size_t i = 2; i < r->constraint->WheelCount(); ++i) load += r->constraint->Wheel(i).suspensionImpulse;
    return 0.8f * std::sqrt(1.0f * 0.6f) * load / kDt;
  }
};

TEST(VehicleBrakeTest, AParkedCarOrMotorbikeHoldsItsRampOrSlidesAsItsRearGripSays) {
  using enum Facing;
  struct Case {
    float degrees;
    Facing facing;
    float brake, handbrake;
    bool holds;
    bool bike = false;
  };
  const Case cases[] = {
      {10.0f, NoseUp, 0.0f, 1.0f, true},   {10.0f, NoseDown, 0.0f, 1.0f, true}, {15.0f, NoseUp, 0.0f, 1.0f, true},
      {15.0f, NoseDown, 0.0f, 1.0f, false}, {20.0f, NoseUp, 1.0f, 0.0f, true},   {20.0f, NoseDown, 1.0f, 0.0f, true},
      {30.0f, NoseUp, 1.0f, 0.0f, true},   {30.0f, NoseDown, 1.0f, 0.0f, true}, {30.0f, NoseDown, 1.0f, 1.0f, true},
      {35.0f, NoseDown, 0.0f, 1.0f, false}, {15.0f, Across, 0.0f, 0.0f, true},   {20.0f, Across, 1.0f, 0.0f, true},
      {10.0f, NoseUp, 0.0f, 1.0f, true, true},  {10.0f, NoseDown, 0.0f, 1.0f, true, true},
      {20.0f, NoseUp, 1.0f, 0.0f, true, true},  {20.0f, NoseDown, 1.0f, 0.0f, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.degrees << " degrees, "
                                    << (c.facing == NoseUp ? "nose up" : c.facing == NoseDown ? "nose down" : "across")
                                    << ", brake " << c.brake << ", hand brake " << c.handbrake
                                    << (c.bike ? ", motorbike" : ""));
    Parked park(c.degrees, c.facing, c.brake, c.handbrake, c.bike);
    park.level.Frames(60);  // down onto its springs
    const glm::vec3 start = park.At();
    const glm::vec3 downhill = park.slope * glm::vec3(0.0f, 0.0f, c.facing == NoseUp ? 1.0f : -1.0f);
    if (c.holds) {
      float furthest = 0.0f;
      for (int i = 0; i < 10 * 60; ++i) {
        park.level.Frames(1);
        furthest = std::max(furthest, glm::length(park.At() - start));
        }
      EXPECT_LT(furthest, 0.1f) << "at most this far from where it came to rest, frame by frame";
      continue;
    }
    // Too steep for the hand brake: it slides down the path that gravity less the rear grip and
    // the body's own damping give, frame by frame.
    const float mass = 1200.0f, pull = mass * 9.81f * std::sin(c.degrees * kDeg);
    const float damping = -std::log(1.0f - park.level.Body(park.vehicle)->getLinearDamping());
    auto along = [&] { return glm::dot(park.At() - start, downhill); };
    float speed = glm::dot(ToGlm(park.level.Body(park.vehicle)->getLinearVelocity()), downhill), slid = 0.0f;
    for (int i = 0; i < 10 * 60 && along() < 30.0f; ++i) {  // while on the ramp
      speed += ((pull - park.RearHandbrakeGrip()) / mass - damping * speed) * kDt;
      slid += speed * kDt;
      park.level.Frames(1);
      EXPECT_NEAR(along(), slid, 0.1f * slid + 0.05f) << "frame " << i;
    }
    EXPECT_GT(along(), 1.0f) << "it slid";
  }
}

enum class Kind { Car, Motorbike, Tank };
const char* NameOf(Kind k) { return k == Kind::Car ? "car" : k == Kind::Motorbike ? "motorbike" : "tank"; }

// A vehicle on the flat, rolling straight at `kmh` with its wheels turning with the ground: the
// default 1,200 kg car, a 200 kg motorbike or a 3,000 kg tank on six wheels.
struct Rolling {
  VehicleLevel level;
  Entity e = NullEntity;

  Rolling(Kind kind, float kmh) {
    level.AddWideFloor();
    const glm::vec3 at(0.0f, 1.0f, 250.0f);
    Vehicle v;
    if (kind == Kind::Car) {
      e = level.AddCar("Car", at);
    } else if (kind == Kind::Motorbike) {
      v.kind = 1;
      e = level.AddChassis("Bike", at - glm::vec3(0.0f, 0.05f, 0.0f), v, glm::vec3(0.2f, 0.3f, 1.0f), 200.0f);
      level.AddWheel(e, "F", {0.0f, -0.4f, -0.8f});
      level.AddWheel(e, "R", {0.0f, -0.4f, 0.8f});
    } else {
      v.kind = 2;
      e = level.AddChassis("Tank", at, v, glm::vec3(1.2f, 0.4f, 2.2f), 3000.0f);
      for (float x : {-1.1f, 1.1f}) {
        for (float z : {-1.6f, 0.0f, 1.6f}) level.AddWheel(e, "W", {x, -0.5f, z});
      }
    }
    level.world.Build(level.scene);
    level.Frames(60);
    const float speed = kmh / 3.6f;
    level.SetVelocity(e, glm::vec3(0.0f, 0.0f, -speed));
    const PhysicsWorld::VehicleRecord* r = level.Record(e);
    for (size_t i = 0; i < r->constraint->WheelCount(); ++i) {
      VehicleWheel& w = r->constraint->Wheel(i);
      w.angularVelocity = speed / w.settings.radius;
    }
    // A tank's tracks take up the ground's speed in these frames.
    level.Frames(kind == Kind::Tank ? 10 : 1);
  }
  float Speed() { return glm::length(ToGlm(level.Body(e)->getLinearVelocity())); }
};

TEST(VehicleBrakeTest, FullBrakingStopsAtANearlySteadyDeceleration) {
  struct Case {
    Kind kind;
    float kmh;
    float withinSeconds;  // 0: no limit
  };
  for (const Case c : {Case{Kind::Car, 30.0f, 1.2f}, Case{Kind::Car, 60.0f, 0.0f}, Case{Kind::Motorbike, 30.0f, 0.0f},
                       Case{Kind::Motorbike, 60.0f, 0.0f}, Case{Kind::Tank, 30.0f, 0.0f}}) {
    SCOPED_TRACE(testing::Message() << NameOf(c.kind) << " from " << c.kmh << " km/h");
    Rolling roll(c.kind, c.kmh);
    ASSERT_NEAR(roll.Speed() * 3.6f, c.kmh, 2.0f);
    roll.level.Controls(roll.e).brake = 1.0f;
    std::vector<float> decel;
    float speed = roll.Speed();
    int frames = 0;
    while (speed > 0.05f && frames < 10 * 60) {
      roll.level.Frames(1);
      ++frames;
      const float now = roll.Speed();
      decel.push_back((speed - now) / kDt);
      speed = now;
    }
    const float seconds = frames * kDt;
    if (c.withinSeconds > 0.0f) EXPECT_LT(seconds, c.withinSeconds) << "stopped after " << seconds << " s";
    if (speed >= 0.05f) {
      ADD_FAILURE() << "still at " << speed * 3.6f << " km/h after " << seconds << " s";
      continue;
    }
    decel.pop_back();  // the last frame stops part of the way through
    float mean = 0.0f;
    for (float d : decel) mean += d;
    mean /= static_cast<float>(decel.size());
    EXPECT_GT(mean, 6.0f) << "a brake, not drag";
    for (size_t i = 0; i < decel.size(); ++i) EXPECT_GE(decel[i], 0.5f * mean) << "frame " << i << " of " << frames;
    EXPECT_LT(std::abs(roll.level.Position(roll.e).x), 0.3f) << "straight";
    const btVector3 up = roll.level.Body(roll.e)->getWorldTransform().getBasis() * btVector3(0, 1, 0);
    EXPECT_GT(up.y(), 0.95f) << "upright on its wheels";
  }
}

}  // namespace
}  // namespace qs::test
