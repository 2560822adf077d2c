// The world's driving records: one per wheeled, motorbike or tracked vehicle (its constraint and
// wheel entities), one per horse and one per plane or rocket. Physics folder only.
#pragma once

#include <memory>
#include <vector>

#include <glm/vec3.hpp>

#include "physics/PhysicsWorld.h"
#include "physics/VehicleConstraint.h"

namespace qs {

// The vehicle kinds, by the number a vehicle record holds.
namespace vehicle_kind {
inline constexpr uint32_t kCar = 0, kMotorbike = 1, kTracked = 2, kHorse = 3, kPlane = 4, kRocket = 5;
}  // namespace vehicle_kind

struct PhysicsWorld::VehicleRecord {
  Entity entity = NullEntity;
  std::shared_ptr<VehicleConstraint> constraint;
  std::vector<Entity> wheelEntities;  // in the constraint's wheel order
  std::vector<glm::vec3> wheelScales;  // world scales when the vehicle was made
  std::shared_ptr<float> sharedHandbrake = std::make_shared<float>(0.0f);  // read by the tyre limits
  bool active = true;
  uint32_t kind = 0;
  float maxSteer = 0.0f;   // motorbikes: radians
  float steerLimit = 0.0f;  // motorbikes: wheelbase x 7.5 x grip
  float gearTimer = 1.0f;
};

struct PhysicsWorld::HorseRecord {
  Entity entity = NullEntity;
  float speed = 0.0f;
  float steer = 0.0f;
  float airTime = 0.0f;
  float jumpSpeed = 0.0f;
};

struct PhysicsWorld::FlyerRecord {
  Entity entity = NullEntity;
  float throttle = 0.0f;
  float fuel = -1.0f;  // -1 unlimited
  bool grounded = false;
  bool stalled = false;
};

// One fixed step of every vehicle's controls: wheeled and tracked, then horses, then flyers.
void StepVehicles(PhysicsWorld& world, PhysicsWorld::Impl& w, Scene& scene);
// Places the wheel entities of the active vehicles from their constraints; once a frame.
void PoseVehicleWheels(PhysicsWorld::Impl& w, Scene& scene);

}  // namespace qs
