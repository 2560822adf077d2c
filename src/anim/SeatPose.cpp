// Where a rider sits: the vehicle the player is seated in, the seat or eye point, the lean per kind
// of vehicle, and the steering part that turns with the wheels.
#include "anim/VehicleRider.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "anim/AnimationInternal.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"

namespace qs {

namespace {

const glm::vec3 kUp(0.0f, 1.0f, 0.0f);
constexpr float kPi = 3.14159265f;
constexpr float kBehindEye = 0.22f;  // the body root sits this far behind the eye

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, and a plain char can be negative
  // for non-ASCII bytes, hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The first entity (Parent storage from its last entity) below the vehicle named like a steering
// wheel or handlebar; null when none.
Entity FindSteeringPart(const Scene& scene, Entity vehicle, bool& wheel) {
  const Storage<Parent>* parents = scene.registry.FindStorage<Parent>();
  if (!parents) return NullEntity;
  const std::vector<Entity>& entities = parents->Entities();
  for (size_t i = entities.size(); i-- > 0;) {
    const Entity e = entities[i];
    const NameComponent* name = scene.registry.TryGet<NameComponent>(e);
    if (!name || !scene.registry.Valid(e)) continue;
    const std::string lower = Lower(name->name);
    const bool steering = lower.find("steering") != std::string::npos;
    if (!steering && lower.find("handlebar") == std::string::npos) continue;
    const Entity parent = scene.ParentOf(e);
    // The ancestor test starts at the parent, so the vehicle itself never matches, even if its own
    // name contains "steering".
    if (parent == NullEntity || !scene.IsAncestorOrSelf(vehicle, parent)) continue;
    wheel = steering;
    return e;
  }
  return NullEntity;
}

}  // namespace

// Returns the seat only when it has both Vehicle and WorldTransform. VehicleEyePoint and
// Scene::SeatPose fetch these with Get and no check of their own, so their callers must ensure the
// same.
Entity SeatedVehicle(const Scene& scene, const PhysicsWorld& physics, Entity seat) {
  if (seat == NullEntity || !physics.IsSeated() || !scene.registry.Valid(seat)) return NullEntity;
  if (!scene.registry.AllOf<Vehicle>(seat) || !scene.registry.AllOf<WorldTransform>(seat)) return NullEntity;
  return seat;
}

bool UpdateVehicleParts(Scene& scene, const std::function<float(Entity vehicle)>& steeringAngle) {
  bool turned = false;
  scene.registry.View<Vehicle>().Each([&](Entity e, Vehicle& vehicle) {
    if (!vehicle.steering_searched) {
      // Set before the search and whatever it finds, so a vehicle without a steering part isn't
      // searched again every frame. A part added later is therefore not picked up while the flag
      // stays set.
      vehicle.steering_searched = true;
      bool wheel = false;
      vehicle.steering_part = FindSteeringPart(scene, e, wheel);
      if (const Transform* t = scene.registry.TryGet<Transform>(vehicle.steering_part)) {
        vehicle.steering_rest = t->rotation;
        // A steering wheel turns four times as far as the steering angle, a handlebar exactly as
        // far: 0.3 rad of steer gives 1.2 rad and 0.3 rad.
        vehicle.steering_factor = wheel ? 4.0f : 1.0f;
      } else {
        vehicle.steering_part = NullEntity;
      }
    }
    if (vehicle.steering_part == NullEntity || !scene.registry.Valid(vehicle.steering_part)) return;
    Transform* part = scene.registry.TryGet<Transform>(vehicle.steering_part);
    if (!part) return;
    const float steer = steeringAngle ? steeringAngle(e) : 0.0f;
    // Built from the stored rest rotation each time, so turns never add up over frames. The turn
    // is on the right, which makes it go about the part's own Y axis however the part is tilted.
    part->rotation = vehicle.steering_rest * glm::angleAxis(steer * vehicle.steering_factor, kUp);
    turned = true;
  });
  return turned;
}

// Radians about the rider's X axis. With forward along -Z, a negative angle leans forward, as on
// the motorbike, and a positive one leans back, as in a car or plane.
float SeatLean(uint32_t kind) {
  switch (static_cast<VehicleKind>(kind)) {
    case VehicleKind::Motorbike: return -30.0f * kPi / 180.0f;
    case VehicleKind::Horse: return -6.0f * kPi / 180.0f;
    case VehicleKind::Car:
    case VehicleKind::Plane: return 8.0f * kPi / 180.0f;
    default: return 0.0f;
  }
}

// The limit is reached at a steer of 0.65 either way: 0.5 gives -2.0, while 1.0 gives -2.6 rather
// than -4.0.
float SteeringWheelAngle(float steer) { return std::clamp(-4.0f * steer, -2.6f, 2.6f); }

glm::vec3 VehicleEyePoint(const Scene& scene, Entity vehicle) {
  const glm::mat4& world = scene.registry.Get<WorldTransform>(vehicle).world;
  const glm::vec3 eye = scene.registry.Get<Vehicle>(vehicle).driver_eye;  // level axes, Z up
  // Swaps the axes from Z up to Y up, so +Y in driver_eye becomes forward (-Z): (0, 0.5, 1.2)
  // turns into (0, 1.2, -0.5). Only the rotation is applied to the offset, so the vehicle's scale
  // doesn't stretch it.
  return glm::vec3(world[3]) + RotationOf(world) * glm::vec3(eye.x, eye.z, -eye.y);
}

void Scene::SeatPose(Entity vehicle, float eyeHeight, glm::vec3& position, glm::quat& rotation) const {
  const Vehicle& v = registry.Get<Vehicle>(vehicle);
  glm::vec3 seatPoint = VehicleEyePoint(*this, vehicle);
  // A seat entity that has a world transform overrides the driver's eye point.
  if (registry.Valid(v.seat))
    if (const WorldTransform* seat = registry.TryGet<WorldTransform>(v.seat)) seatPoint = glm::vec3(seat->world[3]);
  const glm::quat lean = glm::angleAxis(SeatLean(v.kind), glm::vec3(1.0f, 0.0f, 0.0f));
  rotation = RotationOf(registry.Get<WorldTransform>(vehicle).world) * lean;
  // Solves for the root position that puts the eye on seatPoint. Without rotation and with
  // eyeHeight 1.6, the root lies 1.6 below the point and 0.22 behind it. As rotation already holds
  // the lean, the body tilts about the eye, and the view point stays put.
  position = seatPoint - rotation * glm::vec3(0.0f, eyeHeight, -kBehindEye);
}

}  // namespace qs
