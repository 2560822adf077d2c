// Riders on vehicles: which vehicle the player sits in, the steering wheel or handlebar turned
// with the steering, where a seated body sits and how it leans for each kind of vehicle, and the
// rider's arms and legs bent onto the wheel, bars, reins or pedals with gripping hands and curled
// fingers. One pose serves the local player and seated remote avatars. Main thread only.
//
//   UpdateVehicleParts(scene, steerOf);                 // after the physics step
//   scene.SeatPose(vehicle, 1.65f, position, rotation);  // the body root's place
//   scene.PoseRider(physics, vehicle, rig, moveBody);    // limbs onto the vehicle
#pragma once

#include <cstdint>
#include <functional>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "scene/Registry.h"

namespace qs {

class PhysicsWorld;
class Scene;
struct AvatarRig;

// Vehicle kinds as qs::Vehicle::kind stores them.
enum class VehicleKind : uint32_t { Car = 0, Motorbike = 1, Tracked = 2, Horse = 3, Plane = 4, Rocket = 5 };

// Moves a rider's whole body by a world-space offset.
using MoveRiderBody = std::function<void(glm::vec3 offset)>;

// The vehicle the player sits in: seat is not null, the character is seated and the entity lives
// with a Vehicle and a WorldTransform; else the null entity.
Entity SeatedVehicle(const Scene& scene, const PhysicsWorld& physics, Entity seat);

// Turns every vehicle's steering part by its steering angle (radians, from steeringAngle); the
// part is searched once per vehicle, the first time. True when a part was turned.
bool UpdateVehicleParts(Scene& scene, const std::function<float(Entity vehicle)>& steeringAngle);

// The rider's lean about the vehicle's X axis, radians (negative leans forward); 0 for an
// unknown kind.
float SeatLean(uint32_t kind);

// How far a steering wheel turns for the wheels' steering angle: -4 x steer, within +-2.6 rad.
float SteeringWheelAngle(float steer);

// The rider eye point of a vehicle in world space: its origin plus its rotation applied to the
// level's Z-up eye offset turned into engine axes.
glm::vec3 VehicleEyePoint(const Scene& scene, Entity vehicle);

// Scene::PoseRider with the steering angle given: for callers without a physics world's vehicle.
void PoseRiderSteered(Scene& scene, float steer, Entity vehicle, AvatarRig& rig, const MoveRiderBody& moveBody);

}  // namespace qs
